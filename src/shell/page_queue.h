#pragma once

// The ordered native-to-page queue of one web view. Answers, channel messages and events are
// appended from any thread and flushed on the GTK main loop in batches, one call into the page per
// batch. Everything belongs to a document epoch: when a new load starts the epoch advances and
// entries of older epochs are refused.
//
// Each entry reaches the page as a flat array. Its value is a literal when it is shallow and valid
// text, and otherwise JSON text in a string that the page parses by itself, so that nothing in an
// entry stops the batch's script from compiling; an entry the page cannot run fails alone (an
// answer is rejected, a message or event is dropped) and is reported back here to be logged. A
// script that does not run at all is sent again entry by entry.
//
// What waits for the page is bounded by time, not by a fixed byte count: the queue measures how
// fast the page consumes its batches and sizes batches and the producers' room to a few
// milliseconds of that, so an answer never waits long behind channel data, while a fast page
// still gets large batches.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace vantorix::shell {

// What became of one script in the page.
struct ScriptOutcome {
    // False when the script as a whole did not run (message: the engine's error).
    bool ran = true;
    // The script's own report when it ran (the entries the page could not run, one per line), or
    // the engine's error.
    std::string message;
};

// One call of the page's bridge: a numbered batch to deliver, or one entry of a batch sent again
// (retry; entries "null" closes the retry). The entries are a JSON array text, so the engine can
// take them as an argument of a call whose own text never changes, instead of compiling a fresh
// script for every batch.
struct PageCall {
    std::string_view function; // "deliver" or "retry"
    std::uint64_t sequence = 0;
    // Valid for the evaluate call only: the engine copies what it keeps.
    std::string_view entries;
    // The bridge function's name with "Text": it parses the entries itself.
    std::string text_function() const;
    // The same call as one script, for when a call cannot carry the entries as an argument.
    std::string script() const;
};

class PageQueue : public std::enable_shared_from_this<PageQueue> {
public:
    using Clock = std::chrono::steady_clock;
    // evaluate makes one call in the page (main thread) and calls done (main thread) once the page
    // has run it, or at once when it cannot be run.
    using Evaluate = std::function<void(const PageCall& call, std::function<void(ScriptOutcome)> done)>;
    explicit PageQueue(Evaluate evaluate, std::function<Clock::time_point()> now = &Clock::now);

    // Appends one entry (already-serialised JSON array text, see the entry helpers below). False
    // when the epoch is stale.
    bool push(std::uint64_t epoch, std::string entry);
    std::uint64_t epoch() const;
    // A new document starts loading: later pushes for the old epoch are refused. Main thread.
    void advance_epoch();
    // Stops accepting entries for good (the web view is gone).
    void close();
    // Main thread: evaluates queued entries, at most batch_bytes() per script and at most
    // MAX_IN_FLIGHT scripts the page has not finished yet. Waiting for the page, not only for the
    // GTK loop, is what lets a slow page push back on the producers; otherwise the backlog piles
    // up inside the web engine and an answer waits behind all of it.
    void flush();

    static constexpr std::size_t MAX_IN_FLIGHT = 2;
    // A batch holds about this much of the page's time, between these sizes.
    static constexpr std::chrono::microseconds BATCH_TIME { 4000 };
    static constexpr std::size_t MIN_BATCH_BYTES = 16 * 1024;
    static constexpr std::size_t MAX_BATCH_BYTES = 1024 * 1024;
    // Producers that wait for room (when_room) are held while the queue holds this much of the
    // page's time, between these sizes. With the batches in the page this bounds what an answer
    // waits behind to about BATCH_TIME * MAX_IN_FLIGHT + ROOM_TIME.
    static constexpr std::chrono::microseconds ROOM_TIME { 4000 };
    static constexpr std::size_t MIN_ROOM_BYTES = 32 * 1024;
    static constexpr std::size_t MAX_ROOM_BYTES = 2 * 1024 * 1024;
    // The consumption rate assumed until the page has been measured, bytes per second.
    static constexpr double INITIAL_RATE = 100e6;
    // Producers off the main thread that do not wait for room wait in push while this much is
    // queued, so a fast producer is paced by the page instead of filling memory.
    static constexpr std::size_t HIGH_WATER_BYTES = 16 * 1024 * 1024;
    // Answers longer than this travel in parts of at most this many bytes that the page joins.
    static constexpr std::size_t ANSWER_PART_BYTES = 512 * 1024;

    // Calls ready (without the queue's lock held) once there is room; at once when the epoch is
    // stale or the queue is closed.
    void when_room(std::uint64_t epoch, std::function<void()> ready);
    bool has_room(std::uint64_t epoch) const;

    // The page's measured consumption rate (bytes per second) and the sizes derived from it.
    double rate() const;
    std::size_t batch_bytes() const;
    std::size_t room_bytes() const;

private:
    struct InFlight {
        std::uint64_t sequence = 0;
        Clock::time_point sent;
        std::size_t bytes = 0;
        std::size_t entries = 0;
        // Where each entry starts and ends in the batch's entries text, to send them one by one if
        // the batch as a whole does not run.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::shared_ptr<const std::string> entries_text;
    };

    void schedule_locked();
    void batch_done(std::uint64_t sequence, ScriptOutcome outcome);
    void resend_entries(const InFlight& batch);
    std::vector<std::function<void()>> take_room_waiters_locked(bool all);
    std::size_t batch_bytes_locked() const;
    std::size_t room_bytes_locked() const;

    Evaluate m_evaluate;
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    std::condition_variable m_drained;
    std::vector<std::string> m_entries;
    std::vector<std::function<void()>> m_room_waiters;
    std::deque<InFlight> m_in_flight;
    std::size_t m_bytes = 0;
    std::uint64_t m_epoch = 1;
    std::uint64_t m_flushes = 0;
    // Numbers the scripts for the page, which runs them in this order (see bridge.js); never
    // restarts, so a new document takes up from the first number it sees.
    std::uint64_t m_sequence = 0;
    double m_rate = INITIAL_RATE;
    Clock::time_point m_last_done {};
    bool m_scheduled = false;
    bool m_closed = false;
};

// A channel of one document.
class QueueChannel final : public Channel {
public:
    QueueChannel(std::shared_ptr<PageQueue> queue, std::uint64_t epoch, std::uint64_t id)
        : m_queue(std::move(queue))
        , m_epoch(epoch)
        , m_id(id)
    {
    }
    bool send(const json& message) override { return send_serialized(to_json_text(message)); }
    bool send_serialized(std::string json_text) override;
    std::uint64_t id() const override { return m_id; }
    void when_ready(std::function<void()> ready) override { m_queue->when_room(m_epoch, std::move(ready)); }
    bool has_room() const override { return m_queue->has_room(m_epoch); }

private:
    std::shared_ptr<PageQueue> m_queue;
    std::uint64_t m_epoch;
    std::uint64_t m_id;
};

// Appends text as a JavaScript string literal: quotes and backslashes escaped, control characters
// as \u escapes, and every byte that is not part of valid UTF-8 as U+FFFD, because the engine
// refuses a whole script that is not valid UTF-8.
void append_js_string(std::string& out, std::string_view text);

// The responder of one invocation: its answer joins the same queue.
Invocation::Responder queue_responder(std::shared_ptr<PageQueue> queue, std::uint64_t epoch, std::uint64_t invoke_id);
// The entry of one event.
std::string event_entry(const std::string& event, const json& payload);

} // namespace vantorix::shell
