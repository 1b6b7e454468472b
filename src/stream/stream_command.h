#pragma once

// execute_authorized_stream_command: the page runs an authorized shell command and watches its
// output arrive on its onEvent channel.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "authorization/authorization_client.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "stream/output_pump.h"

namespace vantorix::stream_lifecycle {
class StreamLifecycle;
}

namespace vantorix::activity {
class ActivityLog;
}

namespace vantorix::stream_command {

inline constexpr std::string_view COMMAND = "execute_authorized_stream_command";

// What is taken from the invocation before any work starts; parsed synchronously at dispatch.
struct AuthorizedStreamRequest {
    std::shared_ptr<stream_lifecycle::StreamLifecycle> lifecycle;
    std::shared_ptr<shell::Webview> window;
    std::string authorization_id;
    nlohmann::json message;
    std::shared_ptr<shell::Channel> event_channel;
    nlohmann::json arguments; // the flags, evaluated later
    // The diagnostic channels, bound now to the document that invoked the command.
    authorization_client::Observers observers;
    std::uint64_t page_generation = 0;
    // The calling page's origin, for the activity log.
    std::string origin;
};

// Fails with the shell's argument error (missing or mistyped keys, onEvent not a channel) or
// when the registry is unavailable.
std::expected<AuthorizedStreamRequest, std::string> parse_request(std::shared_ptr<stream_lifecycle::StreamLifecycle> lifecycle,
    const shell::Invocation& invocation);

// Everything the run needs from the application around it.
struct Facilities {
    // Runs once when the redemption is approved (the keep-awake touch); may be empty.
    std::function<void()> on_approved;
    // Takes a keep-awake activity for the run, when a controller exists; the guard is released
    // when the returned value is destroyed.
    std::function<std::shared_ptr<void>()> keep_awake_activity;
    // Where the run is recorded when it ends (or is refused); none when absent.
    std::shared_ptr<activity::ActivityLog> activity;
};

// The whole run in its order. Answers null when the run started (whatever its outcome, which
// the events carry) or was cancelled before starting; otherwise the error value.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> respond_authorized_stream_command(AuthorizedStreamRequest request,
    Facilities facilities);

// The event sink of a page channel: waits for room in the web view's delivery queue so a fast
// child is paced by the page.
class ChannelSink final : public stream_lifecycle::EventSink {
public:
    explicit ChannelSink(std::shared_ptr<shell::Channel> channel)
        : m_channel(std::move(channel))
    {
    }
    bool send(std::string json_text) override { return m_channel->send_serialized(std::move(json_text)); }
    bool has_room() override { return m_channel->has_room(); }
    asio::awaitable<void> wait_for_room() override;

private:
    std::shared_ptr<shell::Channel> m_channel;
};

} // namespace vantorix::stream_command

namespace vantorix::stream_command::command {

// execute_authorized_stream_command: the request is read at dispatch, so the run carries the page
// generation current when it was invoked; the run is the task.
std::expected<shell::CommandTask, nlohmann::json> execute_authorized_stream_command(shell::CommandContext&,
    const std::shared_ptr<shell::Invocation>&);
// cancel_stream_command: stops a running command by its id; answers whether it is confirmed gone.
std::expected<shell::CommandTask, nlohmann::json> cancel_stream_command(shell::CommandContext&, const std::shared_ptr<shell::Invocation>&);
// get_command_stdin_support: streamed commands accept stdin.
shell::CommandResult get_command_stdin_support(shell::CommandContext&, const shell::Invocation&);

} // namespace vantorix::stream_command::command
