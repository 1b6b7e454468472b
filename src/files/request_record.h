#pragma once

// Reading the bridge's request records from their JSON text. Unknown keys are ignored; a
// missing required key or a value of the wrong JSON type fails with a parser message, which the
// handlers answer as "Invalid JSON: {message}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorix::project_files::record {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view INVALID_JSON_PREFIX = "Invalid JSON: ";

// A JSON object, or the parser's message.
std::expected<ordered_json, std::string> parse_object(std::string_view text);

std::expected<std::string, std::string> required_string(const ordered_json& record, std::string_view key);
// Absent or null: nullopt.
std::expected<std::optional<std::string>, std::string> optional_string(const ordered_json& record, std::string_view key);
std::expected<std::optional<bool>, std::string> optional_bool(const ordered_json& record, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const ordered_json& record, std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const ordered_json& record, std::string_view key);

} // namespace vantorix::project_files::record
