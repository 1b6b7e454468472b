#pragma once

// The operation messages of terminal sessions, read from an approved message, and the texts a
// session sends: the create answer and the exit message.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorix::pty {

inline constexpr std::uint16_t DEFAULT_COLS = 80;
inline constexpr std::uint16_t DEFAULT_ROWS = 24;

inline constexpr std::string_view INVALID_CREATE = "Invalid authorized PTY";
inline constexpr std::string_view INVALID_INPUT = "Invalid authorized PTY input";
inline constexpr std::string_view INVALID_RESIZE = "Invalid authorized PTY resize";
inline constexpr std::string_view INVALID_KILL = "Invalid authorized PTY kill";

// "pty_create": an empty command starts an interactive shell.
struct PtyCreateMessage {
    std::string session_id;
    std::string command;
    std::uint16_t cols = DEFAULT_COLS;
    std::uint16_t rows = DEFAULT_ROWS;
    std::optional<std::string> cwd;
    std::optional<std::map<std::string, std::string>> env;
};

// "pty_input": text written to the terminal as UTF-8 bytes.
struct PtyInputMessage {
    std::string session_id;
    std::string data;
};

// "pty_resize": both sizes are required.
struct PtyResizeMessage {
    std::string session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// "pty_kill".
struct PtyKillMessage {
    std::string session_id;
};

// Each reader fails with its own "Invalid authorized PTY…" text on a missing required member or a
// member of the wrong type. Optional members may be absent or null; other members are ignored.
std::expected<PtyCreateMessage, std::string> parse_create_message(const nlohmann::json& message);
std::expected<PtyInputMessage, std::string> parse_input_message(const nlohmann::json& message);
std::expected<PtyResizeMessage, std::string> parse_resize_message(const nlohmann::json& message);
std::expected<PtyKillMessage, std::string> parse_kill_message(const nlohmann::json& message);

// The answer of a successful create: {"pid":4242,"session_id":"t1"}, in that order; pid is null
// when unknown.
struct PtyCreateResult {
    std::optional<std::uint32_t> pid;
    std::string session_id;
};
nlohmann::ordered_json to_json(const PtyCreateResult& result);

// The compact JSON text {"exitCode":n,"sessionId":"id","type":"exit"}; the page receives it as a
// string on its onData channel.
std::string exit_message_text(std::int32_t exit_code, std::string_view session_id);

} // namespace vantorix::pty
