#pragma once

// PtyManager: the table of terminal sessions, shared by the commands, the page-load handler and
// the exit sequence. Each session is a task on the runtime that waits on the terminal's
// controlling side and on the child's pidfd (no thread and no timer per session while it idles),
// forwards the terminal's output to the page's onData channel as whole UTF-8 text, paced by the
// channel's room, and ends with exactly one exit message, after every byte the child wrote.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "pty/pty_messages.h"
#include "runtime/unique_fd.h"
#include "stream/output_pump.h"
#include "updates/update_safety.h"

namespace vantorix::pty {

inline constexpr std::string_view SESSION_STOPPED = "PTY session stopped";
inline constexpr std::string_view PAGE_REPLACED = "Desktop page was replaced before this terminal started";
inline constexpr std::size_t READ_BUFFER_BYTES = 4096;
// After the child exits, its last output is read for at most this long.
inline constexpr std::chrono::seconds DRAIN_WAIT { 2 };
// Between the hangup of a session's processes and SIGKILL to those still there.
inline constexpr std::chrono::milliseconds HANGUP_GRACE { 250 };

// A session's stop flag. Setting it is the only way other threads ask a session to end; the
// session's task and its writers wait on the event descriptor, which stays readable once set.
class StopFlag {
public:
    StopFlag();
    bool valid() const { return static_cast<bool>(m_event); }
    void set();
    bool is_set() const { return m_set.load(std::memory_order_acquire); }
    int event_fd() const { return m_event.get(); }

private:
    std::atomic<bool> m_set { false };
    runtime::UniqueFd m_event;
};

// Input to a session: its own non-blocking descriptor of the controlling side, one writer at a
// time, and a stop flag that fails a write at once or wakes one waiting for the terminal's room.
class CancellableWriter {
public:
    CancellableWriter(runtime::UniqueFd fd, std::shared_ptr<StopFlag> stop)
        : m_fd(std::move(fd))
        , m_stop(std::move(stop))
    {
    }
    // Writes every byte, waiting (blocking the calling thread) while the terminal is full. Errors
    // are the page's text: "Failed to write to PTY: " and the cause ("PTY session stopped" for a
    // stopped session).
    std::expected<void, std::string> write_all(std::string_view data);

private:
    std::mutex m_mutex;
    runtime::UniqueFd m_fd;
    std::shared_ptr<StopFlag> m_stop;
};

// One live session in the table.
struct PtySession {
    std::string id;
    std::uint64_t page_generation = 0;
    // Held from creation until the entry is removed, so no update installs under a terminal.
    std::optional<update_safety::Operation> operation;
    // The controlling side, used to resize; closed when the entry is removed.
    runtime::UniqueFd master;
    std::shared_ptr<CancellableWriter> writer;
    std::shared_ptr<StopFlag> stop;
    std::optional<std::uint32_t> pid;
};

class PtyManager {
public:
    explicit PtyManager(update_safety::UpdateGate& gate = update_safety::UPDATE_GATE);
    PtyManager(const PtyManager&) = delete;
    PtyManager& operator=(const PtyManager&) = delete;

    // Starts a session whose task runs on executor and whose output goes to sink. page_generation
    // is the generation current when the page asked (page_generation()); a page replaced since
    // then gets no session.
    std::expected<PtyCreateResult, std::string> create(PtyCreateMessage message, std::unique_ptr<stream_lifecycle::EventSink> sink,
        const asio::any_io_executor& executor, std::uint64_t page_generation);
    // The session's writer, or "Session '{id}' not found".
    std::expected<std::shared_ptr<CancellableWriter>, std::string> writer(const std::string& id) const;
    std::expected<void, std::string> resize(const PtyResizeMessage& message);
    // Sets the session's stop flag; an unknown id is not an error.
    void kill(const std::string& id);
    // Sets every session's stop flag; answers how many.
    std::size_t kill_all();
    // Waits (on a condition, without polling) until the table is empty or limit has passed.
    bool wait_until_empty(std::chrono::milliseconds limit);
    std::size_t size() const;

    // The page's document is tied to a generation; a new document (a load, a crashed web process)
    // advances it and ends the sessions of older ones at once. Answers how many were stopped.
    std::uint64_t page_generation() const;
    std::size_t end_previous_page_sessions();

    struct Table;

private:
    update_safety::UpdateGate& m_gate;
    std::shared_ptr<Table> m_table;
};

} // namespace vantorix::pty
