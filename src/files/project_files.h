#pragma once

// The project file operations of the desktop bridge: one dispatcher over six handlers. Each
// handler takes its request record as JSON text and answers JSON text or an error string; the
// dispatcher parses the answer back into the value the command returns. Everything here blocks
// on the file system and runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorix::project_files {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::uint64_t DEFAULT_MAX_FULL_BYTES = 1024 * 1024;
inline constexpr std::uint64_t DEFAULT_MAX_RESULT_BYTES = 1024 * 1024;

std::expected<ordered_json, std::string> dispatch_desktop_file_request(const ordered_json& request);

std::expected<std::string, std::string> handle_file_read(std::string_view request_json);
std::expected<std::string, std::string> handle_file_list(std::string_view request_json);
std::expected<std::string, std::string> handle_file_remove(std::string_view request_json);
std::expected<std::string, std::string> handle_file_stat(std::string_view request_json);

// Newline bytes in the file, plus one when its last byte is not a newline. A size of 0 counts 0
// without opening the file.
std::expected<std::uint64_t, std::string> count_file_lines(const std::string& path, std::uint64_t size);

// Removes a directory tree through directory handles, never by path names below the top, so a
// symbolic link (even one swapped in while the tree is removed) is removed, never followed.
// Returns 0 or the errno of the first failure.
int remove_tree(const std::string& path);

} // namespace vantorix::project_files
