#pragma once

// The output pump of a streamed command: writes the child's standard input, reads its standard
// output and standard error, decodes them to text and forwards them as events, then waits for the
// child's exit status. One task serves all three, so events leave in the order reads complete.

#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "stream/child.h"
#include "stream/stream_events.h"

namespace vantorix::stream_lifecycle {

// Where the events of one run go (the page's onEvent channel behind the web view's delivery
// queue). Used from one task at a time.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends one serialised event, in order. False once the receiver no longer listens.
    virtual bool send(std::string json_text) = 0;
    // Whether the receiver takes more output now. The pump asks before every read, so a slow
    // receiver holds the reads back and the full pipe holds the child back: memory stays bounded
    // and nothing is dropped.
    virtual bool has_room() = 0;
    // Completes once there is room again, or once the receiver is gone (the next send then
    // fails). Must honour asio cancellation, since the pump may be abandoned while waiting.
    virtual asio::awaitable<void> wait_for_room() = 0;
};

// Serialises event and sends it; false when the receiver is gone.
bool send_event(EventSink& sink, const StreamEvent& event);

struct PumpExited {
    ExitStatus status;
};
// The stdin writer failed, an output pipe was missing, or waiting for the child failed.
struct PumpProcessError {
    std::string message;
};
// Sending an output event failed: the page or its channel is gone.
struct PumpDeliveryFailed { };
using PumpResult = std::variant<PumpExited, PumpProcessError, PumpDeliveryFailed>;

inline constexpr std::size_t READ_BUFFER_BYTES = 4096;

// Runs the pump until the child's output has ended on both streams, its input has been written
// and the child has been reaped. Takes the child's pipes (they are closed when the pump ends or is
// abandoned); never signals the child. Cancellable through asio cancellation (for example as the
// loser of an || race), after which it throws asio::system_error(operation_aborted).
asio::awaitable<PumpResult> stream_until_exit(OwnedChild& child, std::optional<std::string> stdin_payload, EventSink& sink);

} // namespace vantorix::stream_lifecycle
