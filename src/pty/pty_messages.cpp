/*
 * Reads the page's terminal messages into typed structs and writes the create answer and the exit
 * message. Each member reader shares an ok flag that it clears on a wrong type. Each parser
 * therefore reads all of its members first, then rejects the whole message with one fixed text
 * when ok is false or a required member is missing.
 */
#include "pty/pty_messages.h"

#include <limits>

#include "shell/shell.h"

namespace vantorix::pty {

using json = nlohmann::json;

namespace {

// A member that is absent or null counts as not given.
const json* member(const json& message, std::string_view key)
{
    // For a message that is not an object, every member is absent, so the required members then
    // fail.
    if (!message.is_object())
        return nullptr;
    auto it = message.find(key);
    if (it == message.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Absent or null gives nullopt with ok untouched; a non-string gives nullopt and clears ok, so a
// missing optional member is not an error.
std::optional<std::string> string_member(const json& message, std::string_view key, bool& ok)
{
    const json* value = member(message, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return value->get<std::string>();
}

// An unsigned 16-bit size: an integer in 0..65535 (a fraction, a negative or a larger value is
// not a size).
std::optional<std::uint16_t> size_member(const json& message, std::string_view key, bool& ok)
{
    const json* value = member(message, key);
    if (!value)
        return std::nullopt;
    // A parsed non-negative integer is unsigned, e.g. 120 is accepted and 70000 clears ok; a float
    // such as 80.0 matches neither branch and is rejected.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max())
        return static_cast<std::uint16_t>(value->get<std::uint64_t>());
    // Also accepts a non-negative value stored as signed, e.g. one built in code from an int.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        auto number = value->get<std::int64_t>();
        if (number >= 0 && number <= std::numeric_limits<std::uint16_t>::max())
            return static_cast<std::uint16_t>(number);
    }
    ok = false;
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> env_member(const json& message, std::string_view key, bool& ok)
{
    const json* value = member(message, key);
    if (!value)
        return std::nullopt;
    if (!value->is_object()) {
        ok = false;
        return std::nullopt;
    }
    std::map<std::string, std::string> env;
    // A single non-string value rejects the whole map, e.g. {"A":"1","B":2}.
    for (const auto& [name, entry] : value->items()) {
        if (!entry.is_string()) {
            ok = false;
            return std::nullopt;
        }
        env.emplace(name, entry.get<std::string>());
    }
    return env;
}

std::unexpected<std::string> invalid(std::string_view text) { return std::unexpected(std::string(text)); }

} // namespace

std::expected<PtyCreateMessage, std::string> parse_create_message(const json& message)
{
    bool ok = true;
    PtyCreateMessage parsed;
    auto session_id = string_member(message, "sessionId", ok);
    auto command = string_member(message, "command", ok);
    auto cols = size_member(message, "cols", ok);
    auto rows = size_member(message, "rows", ok);
    parsed.cwd = string_member(message, "cwd", ok);
    parsed.env = env_member(message, "env", ok);
    // cwd and env may be missing; session id and command are required, though an empty command
    // string passes.
    if (!ok || !session_id || !command)
        return invalid(INVALID_CREATE);
    parsed.session_id = std::move(*session_id);
    parsed.command = std::move(*command);
    // Absent sizes become 80 by 24, while an explicit 0 is kept.
    parsed.cols = cols.value_or(DEFAULT_COLS);
    parsed.rows = rows.value_or(DEFAULT_ROWS);
    return parsed;
}

std::expected<PtyInputMessage, std::string> parse_input_message(const json& message)
{
    bool ok = true;
    auto session_id = string_member(message, "sessionId", ok);
    auto data = string_member(message, "data", ok);
    if (!ok || !session_id || !data)
        return invalid(INVALID_INPUT);
    return PtyInputMessage { std::move(*session_id), std::move(*data) };
}

std::expected<PtyResizeMessage, std::string> parse_resize_message(const json& message)
{
    bool ok = true;
    auto session_id = string_member(message, "sessionId", ok);
    auto cols = size_member(message, "cols", ok);
    auto rows = size_member(message, "rows", ok);
    // Resize has no defaults: both sizes must be present and valid.
    if (!ok || !session_id || !cols || !rows)
        return invalid(INVALID_RESIZE);
    return PtyResizeMessage { std::move(*session_id), *cols, *rows };
}

std::expected<PtyKillMessage, std::string> parse_kill_message(const json& message)
{
    bool ok = true;
    auto session_id = string_member(message, "sessionId", ok);
    if (!ok || !session_id)
        return invalid(INVALID_KILL);
    return PtyKillMessage { std::move(*session_id) };
}

nlohmann::ordered_json to_json(const PtyCreateResult& result)
{
    nlohmann::ordered_json answer;
    // A missing pid is written as null rather than left out.
    answer["pid"] = result.pid ? nlohmann::ordered_json(*result.pid) : nlohmann::ordered_json(nullptr);
    answer["session_id"] = result.session_id;
    return answer;
}

std::string exit_message_text(std::int32_t exit_code, std::string_view session_id)
{
    // ordered_json keeps insertion order, so the text is always exitCode, sessionId, type.
    nlohmann::ordered_json message;
    message["exitCode"] = exit_code;
    message["sessionId"] = std::string(session_id);
    message["type"] = "exit";
    return shell::to_json_text(message);
}

} // namespace vantorix::pty
