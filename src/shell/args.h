#pragma once

// Argument extraction for command bodies: a missing key or a value of the wrong JSON type
// rejects the invocation before the body runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorix::shell {

using json = nlohmann::json;

class Args {
public:
    Args(std::string_view command, const json& args)
        : m_command(command)
        , m_args(args)
    {
    }
    std::string_view command() const { return m_command; }

    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::int64_t, std::string> integer(std::string_view key) const;
    std::expected<json, std::string> value(std::string_view key) const;
    // Absent or null gives nullopt; a present value of the wrong type is still an error.
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key) const;

    std::string missing(std::string_view key) const;
    std::string wrong_type(std::string_view key, std::string_view expected) const;

private:
    const json* find(std::string_view key) const;
    std::string_view m_command;
    const json& m_args;
};

// A JSON value's kind as it appears in conversion errors ("a string", "null", ...).
std::string describe_json_type(const json& value);

} // namespace vantorix::shell
