/*
 * Reads typed values out of a command's JSON arguments and returns either the value or an error
 * text naming the command and the key. Every getter goes through find. find treats a non-object
 * argument value as having no keys, so any getter on it reports a missing key. The optional
 * getters differ only in turning an absent or null key into nullopt before the same type checks.
 * describe_json_type supplies the found value's kind for wrong_type messages.
 */
#include "shell/args.h"

#include <fmt/format.h>

namespace vantorix::shell {

// Booleans and numbers quote their value: true gives "boolean `true`" and 3 gives "integer `3`".
// Strings, arrays and objects give only their kind.
std::string describe_json_type(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
        return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
        return "a sequence";
    case json::value_t::object:
        return "a map";
    // Reached by JSON kinds that have no case above, such as binary values.
    default:
        return "an unsupported value";
    }
}

const json* Args::find(std::string_view key) const
{
    if (!m_args.is_object())
        return nullptr;
    auto it = m_args.find(key);
    return it == m_args.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const { return fmt::format("command {} missing required key {}", m_command, key); }

std::string Args::wrong_type(std::string_view key, std::string_view expected) const
{
    const json* value = find(key);
    // An absent key is described as "nothing", e.g. "invalid args `rows` for command `resize`:
    // invalid type: nothing, expected an integer".
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, m_command,
        value ? describe_json_type(*value) : std::string("nothing"), expected);
}

std::expected<std::string, std::string> Args::string(std::string_view key) const
{
    const json* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_string())
        return std::unexpected(wrong_type(key, "a string"));
    return value->get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const
{
    const json* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_boolean())
        return std::unexpected(wrong_type(key, "a boolean"));
    return value->get<bool>();
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key) const
{
    const json* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    // Non-negative integers may be stored as unsigned. Those up to INT64_MAX are accepted, so 5
    // yields 5, while 18446744073709551615 falls through to the error below.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    // is_number_integer is also true for unsigned values, so the second test rejects the unsigned
    // ones too large for int64. Floats such as 2.0 and all non-numbers fail here as well.
    if (!value->is_number_integer() || value->is_number_unsigned())
        return std::unexpected(wrong_type(key, "an integer"));
    return value->get<std::int64_t>();
}

std::expected<json, std::string> Args::value(std::string_view key) const
{
    const json* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    // The value is returned by value, so the result stays usable after the Args and its JSON are
    // gone.
    return *value;
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const
{
    const json* value = find(key);
    // Null counts as absent here, whereas string() reports a null value as the wrong type.
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected(wrong_type(key, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<std::optional<bool>, std::string> Args::optional_boolean(std::string_view key) const
{
    const json* value = find(key);
    if (!value || value->is_null())
        return std::optional<bool>();
    if (!value->is_boolean())
        return std::unexpected(wrong_type(key, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

std::expected<std::optional<std::int64_t>, std::string> Args::optional_integer(std::string_view key) const
{
    const json* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::int64_t>();
    // Delegates to integer so the unsigned range rule is the same. Its missing-key branch cannot
    // fire, because the key was just found and is not null.
    auto result = integer(key);
    if (!result)
        return std::unexpected(result.error());
    return std::optional<std::int64_t>(*result);
}

} // namespace vantorix::shell
