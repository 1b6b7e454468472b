#pragma once

// Environment identity: a version-4 UUID created once in "environment-id", atomically, so that
// two processes starting at the same moment agree on one id.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorix::environment_identity {

inline constexpr std::string_view ID_FILE_NAME = "environment-id";

// Reads and validates the id file; answers the id in canonical hyphenated lower-case form.
std::expected<std::string, std::string> read_id(const std::filesystem::path& path);

// get_environment_id body for a resolved data directory: creates the directory and the id file
// when missing (exclusive temporary ".environment-id-<id>" plus a hard link), then reads it back.
std::expected<std::string, std::string> get_or_create_id(const std::filesystem::path& data_dir);

} // namespace vantorix::environment_identity
