#pragma once

// Authorized operation messages: the canonical JSON form and its SHA-256 digest (a wire contract
// with the server, which computes the same digest over the message it issued), the operation-type
// check every authorized command applies after approval, and the streamed-command message record.
// Everything here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorix::authorization_client {

using json = nlohmann::json;

// Top-level members that never take part in the digest and never reach the operation.
inline constexpr std::string_view RESERVED_AUTHORIZATION_ID = "authorizationId";
inline constexpr std::string_view RESERVED_OPERATION_CHANNEL = "operationChannel";

inline constexpr std::string_view INVALID_OPERATION = "Invalid Desktop operation";
inline constexpr std::string_view OPERATION_TYPE_MISSING = "Desktop operation type is missing";
inline constexpr std::string_view OPERATION_TYPE_NOT_ALLOWED = "Desktop operation type is not allowed here";
inline constexpr std::string_view INVALID_AUTHORIZED_COMMAND = "Invalid authorized command";

// True for a string of exactly 64 ASCII hexadecimal digits, in either case.
bool is_authorization_id(const json& value);

// Removes the reserved members from the top level of an object; deeper members of the same names stay.
void remove_reserved_members(json& message);

// The canonical serialisation: compact, object members sorted by the bytes of their UTF-8 names at
// every level, minimal string escaping, integers in decimal and every other number as the
// shortest round-trip double. Fails with "Invalid Desktop operation" for values that have no
// canonical form (non-finite numbers, binary values, strings that are not UTF-8).
std::expected<std::string, std::string> canonical_json(const json& value);

// SHA-256 of the canonical serialisation as 64 lowercase hexadecimal characters. Digests the value
// as given: the caller removes the reserved members first.
std::expected<std::string, std::string> authorized_message_digest(const json& message);

// The message's `type` when it is a string equal to one of allowed (exact, case-sensitive);
// otherwise "Desktop operation type is missing" or "Desktop operation type is not allowed here".
std::expected<std::string, std::string> authorized_operation_type(const json& message, std::span<const std::string_view> allowed);
std::expected<std::string, std::string> authorized_operation_type(const json& message, std::initializer_list<std::string_view> allowed);

// The operation message of type "command".
struct AuthorizedCommandMessage {
    std::string command_id;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> stdin_text;
    std::optional<std::string> stdin_encoding;
    // Milliseconds; nullopt selects the caller's default.
    std::optional<std::uint64_t> timeout;
};

// Reads the record from an approved message. Any missing required member or member of the wrong
// JSON type (a negative or fractional timeout, a non-string env value) fails with
// "Invalid authorized command". Unlisted members are ignored.
std::expected<AuthorizedCommandMessage, std::string> parse_authorized_command_message(const json& message);

} // namespace vantorix::authorization_client
