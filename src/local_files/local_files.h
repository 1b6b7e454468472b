#pragma once

// The files the user picked in the native open dialog. The user's choice is the grant: the page
// may read a file's metadata and content only when its canonical path is in the set, and the set
// only grows until the process ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorix::local_files {

inline constexpr std::string_view NOT_A_FILE = "Selected path is not a file";
inline constexpr std::string_view NO_LONGER_AVAILABLE = "File is no longer available";
inline constexpr std::string_view NOT_SELECTED = "Select this file in the Desktop picker first";
inline constexpr std::string_view PREVIEW_TOO_LARGE = "File exceeds preview limit";
inline constexpr std::string_view PREVIEW_READ_FAILED = "Could not read file";
inline constexpr std::string_view PATH_HAS_NUL = "Invalid path: it contains a NUL character";
inline constexpr std::string_view PICKER_UNAVAILABLE = "Desktop file picker is unavailable";

inline constexpr std::uint64_t PREVIEW_LIMIT_BYTES = 10'485'760;
// The largest file a full read delivers. Its base64 form is one string in the page: beyond 1536 MiB
// that string is longer than the web engine's longest, and from about 1 GiB on the window stops
// answering promptly while the answer is delivered (measured: 768 MiB arrives whole with the window
// answering within 15 ms; 1 GiB and 1400 MiB arrive but hold it up to 80 and 140 ms). Larger files
// get a clear error instead.
inline constexpr std::uint64_t FULL_READ_LIMIT_BYTES = 768ull * 1024 * 1024;
std::string full_read_too_large_message();

// The process-wide set of granted canonical paths (bytes as the file system has them).
class SelectedLocalFiles {
public:
    bool contains(const std::string& canonical) const;
    void insert(std::string canonical);
    std::size_t size() const;

    // For a pick: the set stays locked for the whole insertion loop.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_mutex); }
    void insert_locked(std::string canonical) { m_paths.insert(std::move(canonical)); }

private:
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_paths;
};

struct LocalFileMetadata {
    std::string path;
    std::string name;
    std::string media_type;
    std::uint64_t size = 0;
    std::uint64_t last_modified = 0;
};

// Keys in the page's order: path, name, mediaType, size, lastModified.
nlohmann::ordered_json to_json(const LocalFileMetadata& metadata);

// "{system text} (os error {n})" for an errno value.
std::string os_error_text(int error);

// The media type of a path's extension (valid UTF-8, ASCII case-insensitive, at most 8 characters).
std::string_view media_type_for(const std::filesystem::path& path);
// Final component of a path; "file" when there is none or it is not valid UTF-8.
std::string display_name(const std::filesystem::path& path);
// Milliseconds since 1970, truncated; 0 for times before 1970.
std::uint64_t unix_millis(std::int64_t seconds, std::int64_t nanoseconds);

// Records the picked entries: canonical path of each (following links) must be a regular file.
// Answers the entries as the dialog gave them (invalid UTF-8 replaced). A failure stops at that
// entry; the entries before it stay granted.
std::expected<std::vector<std::string>, std::string> grant_picked_files(SelectedLocalFiles& grants, const std::vector<std::string>& entries);

// The canonical path of a granted file, or the refusal.
std::expected<std::filesystem::path, std::string> selected_file_path(const SelectedLocalFiles& grants, std::string_view path);

// Metadata of the canonical path (links followed); path is the page's text.
std::expected<LocalFileMetadata, std::string> local_file_metadata(std::string_view path, const std::filesystem::path& canonical);

// The JSON text of the file data record (metadata keys, then base64), built in place so a large
// file costs one copy of its base64 form.
std::expected<std::string, std::string> read_local_file_data(std::string_view path, bool preview, const SelectedLocalFiles& grants);

} // namespace vantorix::local_files
