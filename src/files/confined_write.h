#pragma once

// Writes and appends of project files, optionally confined beneath the project folder.
//
// A write never destroys the file it replaces when it fails part-way: the new content goes to a
// temporary file in the same directory, is flushed to stable storage, and is renamed over the
// target with the target's permission bits. It is written in place only where a rename would
// change what the file is: a file with more than one hard link (a rename would split it from its
// other names), a file of another owner, something that is not a regular file, or a directory
// we may not create files in. Appends are always in place.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::project_files {

inline constexpr std::string_view ABSOLUTE_PATHS_REQUIRED = "Desktop project file mutations require absolute paths";
inline constexpr std::string_view OUTSIDE_PREFIX = "Path is outside the allowed project folder: ";

// The write path of the file bridge: parses a FileWriteRequest (path, content, allowed_root,
// is_base64) from its JSON text, decodes base64 content, writes. Answers the text {"ok":true}.
std::expected<std::string, std::string> handle_file_write(std::string_view request_json, bool append);

// Holds an update-gate operation for its whole run. root: the project folder; absent or only
// white space means the path is used as given.
std::expected<void, std::string> write_desktop_file(const std::string& path, const std::optional<std::string>& root,
    std::string_view data, bool append);

// Whether text is empty or only white space (the Unicode White_Space characters).
bool is_blank(std::string_view text);

} // namespace vantorix::project_files
