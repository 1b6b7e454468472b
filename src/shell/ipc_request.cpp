#include "shell/ipc_request.h"

#include <charconv>

#include <fmt/format.h>

namespace vantorix::shell {

std::optional<std::uint64_t> parse_invocation_id(std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

std::size_t json_nesting_depth(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::expected<nlohmann::json, std::string> parse_invocation_body(std::string_view command, std::string_view body)
{
    if (body.size() > MAX_INVOCATION_BODY_BYTES)
        return std::unexpected(fmt::format("Invalid invocation of {}: the arguments are larger than {} bytes", command, MAX_INVOCATION_BODY_BYTES));
    // The JSON reader takes a NUL byte for the end of the text and would accept "{}\0anything" as {};
    // JSON.stringify never writes one unescaped.
    if (body.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("Invalid invocation of {}: the arguments are not JSON", command));
    if (json_nesting_depth(body, MAX_INVOCATION_DEPTH) > MAX_INVOCATION_DEPTH)
        return std::unexpected(fmt::format("Invalid invocation of {}: the arguments nest deeper than {} levels", command, MAX_INVOCATION_DEPTH));
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& error) {
        // JSON.stringify writes a lone UTF-16 surrogate as an escape that no Unicode text can hold.
        if (std::string_view(error.what()).find("surrogate") != std::string_view::npos)
            return std::unexpected(fmt::format("Invalid invocation of {}: the arguments hold a lone UTF-16 surrogate, which is not Unicode text", command));
        return std::unexpected(fmt::format("Invalid invocation of {}: the arguments are not JSON", command));
    } catch (const nlohmann::json::exception&) {
        // The text is JSON, but a number in it is beyond what a double holds (1e999, which no
        // JSON.stringify writes). Escaping here would end the program.
        return std::unexpected(fmt::format("Invalid invocation of {}: the arguments hold a number out of range", command));
    }
    if (!args.is_object())
        return std::unexpected(fmt::format("Invalid invocation of {}: the arguments must be a JSON object", command));
    return args;
}

} // namespace vantorix::shell
