/*
 * Reads request records from JSON text: parse_object accepts only a JSON object, and each field
 * reader looks its key up with find and checks the value's JSON type. Optional readers answer
 * nullopt for an absent or null key, and every wrong-typed value fails with a message built by
 * invalid_type.
 */
#include "files/request_record.h"

#include <fmt/format.h>

#include "shell/args.h"

namespace vantorix::project_files::record {

namespace {

std::string invalid_type(const ordered_json& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", shell::describe_json_type(nlohmann::json(value)), expected);
}

const ordered_json* find(const ordered_json& record, std::string_view key)
{
    auto it = record.find(key);
    // A null pointer means the key is absent; callers treat that as nullopt or as a missing field.
    return it == record.end() ? nullptr : &*it;
}

} // namespace

std::expected<ordered_json, std::string> parse_object(std::string_view text)
{
    ordered_json value;
    try {
        value = ordered_json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // Parse errors come back as the parser's message instead of escaping as exceptions.
        return std::unexpected(std::string(error.what()));
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "a request object"));
    return value;
}

std::expected<std::string, std::string> required_string(const ordered_json& record, std::string_view key)
{
    const ordered_json* value = find(record, key);
    if (!value)
        return std::unexpected(fmt::format("missing field `{}`", key));
    // A null value here counts as the wrong type, not as a missing field.
    if (!value->is_string())
        return std::unexpected(invalid_type(*value, "a string"));
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const ordered_json& record, std::string_view key)
{
    const ordered_json* value = find(record, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(invalid_type(*value, "a string"));
    return value->get<std::string>();
}

std::expected<std::optional<bool>, std::string> optional_bool(const ordered_json& record, std::string_view key)
{
    const ordered_json* value = find(record, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_boolean())
        return std::unexpected(invalid_type(*value, "a boolean"));
    return value->get<bool>();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const ordered_json& record, std::string_view key)
{
    const ordered_json* value = find(record, key);
    if (!value || value->is_null())
        return std::nullopt;
    // The parser keeps non-negative integers as unsigned, so this covers 0 up to UINT64_MAX.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // A negative integer such as -1 reaches this line and fails as "invalid value: integer `-1`,
    // expected u64". A float such as 1.5 fails through invalid_type instead.
    if (value->is_number_integer())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", value->dump()));
    return std::unexpected(invalid_type(*value, "u64"));
}

std::expected<std::optional<std::int64_t>, std::string> optional_i64(const ordered_json& record, std::string_view key)
{
    const ordered_json* value = find(record, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        // An unsigned value above INT64_MAX, e.g. 9223372036854775808, cannot fit and is rejected.
        if (number > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", number));
        return static_cast<std::int64_t>(number);
    }
    // Negative integers are stored as signed, so they are taken as they are.
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::unexpected(invalid_type(*value, "i64"));
}

} // namespace vantorix::project_files::record
