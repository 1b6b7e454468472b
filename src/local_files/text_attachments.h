#pragma once

// Pasted text kept as a file under the application data folder, so the page can attach it like a
// picked file: <data dir>/generated-text-attachments/<attachment>/<file name>.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vantorix::local_files {

inline constexpr std::string_view ATTACHMENTS_DIR = "generated-text-attachments";
inline constexpr std::string_view DEFAULT_ATTACHMENT_ID = "attachment";
inline constexpr std::string_view DEFAULT_ATTACHMENT_FILE = "pasted_content.txt";
inline constexpr std::string_view ATTACHMENT_TEMP_PREFIX = ".vantorix-attachment-";

// Keeps ASCII letters, digits, '-', '.' and '_'; every other character (not byte) becomes one '_';
// leading and trailing dots are trimmed; an empty result is fallback.
std::string sanitize_generated_text_segment(std::string_view value, std::string_view fallback);

std::expected<std::filesystem::path, std::string> generated_text_attachment_path(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name, bool create_directory);

// The written file's metadata record (its path is the absolute file path).
std::expected<nlohmann::ordered_json, std::string> write_generated_text_attachment(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name, std::string_view content);
// The metadata keys, then "content".
std::expected<nlohmann::ordered_json, std::string> read_generated_text_attachment(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name);
// A missing file counts as removed.
std::expected<void, std::string> remove_generated_text_attachment(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name);

} // namespace vantorix::local_files
