#pragma once

// Saving a report: the user picks the destination in a native save dialog that opens in the
// Downloads folder with a suggested name, and the file is written atomically. An update-gate
// operation is held from before the dialog opens until the write ends.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace vantorix::runtime {
class Runtime;
}

namespace vantorix::local_files {

inline constexpr std::string_view REPORT_TOO_LARGE = "Report is too large";
inline constexpr std::string_view INVALID_REPORT_ENCODING = "Invalid report encoding";
inline constexpr std::string_view INVALID_FILENAME = "Invalid filename";
inline constexpr std::string_view NO_DIRECTORY = "Destination has no directory";
inline constexpr std::string_view DESKTOP_CLOSING = "Desktop is closing";
inline constexpr std::size_t MAX_REPORT_BASE64_CHARS = 25'165'824;
inline constexpr std::string_view SAVE_TEMP_PREFIX = ".vantorix-save-";

// The final component of filename, as a dialog's suggested name; nullopt when there is none (empty,
// ending in "..", only separators) or it is not valid UTF-8 or holds a NUL.
std::optional<std::string> suggested_file_name(std::string_view filename);

// Strict standard base64 with padding, at most MAX_REPORT_BASE64_CHARS characters.
std::expected<std::string, std::string> decode_report_base64(std::string_view text);

// Writes bytes over destination atomically (".vantorix-save-<uuid>.tmp", 0600). Answers the
// destination as text (invalid UTF-8 replaced), or the system's error text alone.
std::expected<std::string, std::string> write_saved_report(const std::filesystem::path& destination, std::string_view bytes);

// The destination path, nullopt when the user cancelled, or an error message.
using SaveResult = std::expected<std::optional<std::string>, std::string>;

struct SaveRequest {
    std::shared_ptr<shell::Webview> parent; // the calling window
    std::string filename;
    // The bytes to write and whatever keeps them alive until the save ends.
    std::string_view bytes;
    std::shared_ptr<const void> bytes_owner;
};

// Called off the GTK thread. Takes the update-gate operation, checks the name, opens the dialog on
// the GTK thread (nothing waits while the user chooses) and writes on the blocking pool. done is
// called exactly once, from any thread.
void save_report_with_dialog(shell::AppHandle& app, runtime::Runtime& runtime, SaveRequest request, std::function<void(SaveResult)> done);

} // namespace vantorix::local_files
