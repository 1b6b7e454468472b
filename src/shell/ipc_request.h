#pragma once

// The gate's reading of one ipc request: its invocation id and its JSON body, with the limits
// that keep a hostile page from crashing, freezing or starving the bridge. Pure: no GTK.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorix::shell {

// The largest body accepted. The largest legitimate one is a binary save of 18 MiB as Base64
// (25,165,824 characters) with its few other members; anything larger is refused before parsing.
inline constexpr std::size_t MAX_INVOCATION_BODY_BYTES = 32u * 1024u * 1024u;
// The deepest nesting of arrays and objects accepted. Real messages nest a handful of levels;
// every operation on a page-supplied value (copy, serialisation, canonical form) is safe at this
// depth on the smallest stack that runs one.
inline constexpr std::size_t MAX_INVOCATION_DEPTH = 1000;

// A decimal id of 1 to 20 digits without sign, blanks or anything after it, not zero.
std::optional<std::uint64_t> parse_invocation_id(std::string_view text);

// The deepest nesting of arrays and objects in JSON text, counted outside strings; stops counting
// once it exceeds limit (answers limit + 1 then). Malformed text is left to the parser.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Reads the arguments of an invocation of command: a JSON object within the size and depth
// limits. The error is the refusal the page sees.
std::expected<nlohmann::json, std::string> parse_invocation_body(std::string_view command, std::string_view body);

} // namespace vantorix::shell
