#pragma once

// The ordered native-to-page queue of one web view. Answers, channel messages and events are
// appended from any thread and flushed on the GTK main loop in batches, one script evaluation per
// batch. Everything belongs to a document epoch: when a new load starts the epoch advances and
// entries of older epochs are refused.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace vantorix::shell {

class PageQueue : public std::enable_shared_from_this<PageQueue> {
public:
    // evaluate runs one script in the page (main thread) and calls done (main thread) once the page
    // has run it, or at once when it cannot be run.
    using Evaluate = std::function<void(const std::string& script, std::function<void()> done)>;
    explicit PageQueue(Evaluate evaluate);

    // Appends one entry (already-serialised JSON array text). False when the epoch is stale.
    bool push(std::uint64_t epoch, std::string entry);
    std::uint64_t epoch() const;
    // A new document starts loading: later pushes for the old epoch are refused. Main thread.
    void advance_epoch();
    // Stops accepting entries for good (the web view is gone).
    void close();
    // Main thread: evaluates queued entries, at most MAX_BATCH_BYTES per script and at most
    // MAX_IN_FLIGHT scripts the page has not finished yet. Waiting for the page, not only for the
    // GTK loop, is what lets a slow page push back on the producers; otherwise the backlog piles
    // up inside the web engine and an answer waits behind all of it.
    void flush();

    static constexpr std::size_t MAX_BATCH_BYTES = 1024 * 1024;
    static constexpr std::size_t MAX_IN_FLIGHT = 2;
    // Producers off the main thread wait while this much is queued, so a fast producer is paced
    // by the page instead of filling memory.
    static constexpr std::size_t HIGH_WATER_BYTES = 16 * 1024 * 1024;
    // when_room answers at once below this many queued bytes; otherwise once a flush brings the
    // queue under half of it.
    static constexpr std::size_t ROOM_BYTES = 2 * 1024 * 1024;
    // Answers longer than this travel in parts of at most this many bytes that the page joins.
    static constexpr std::size_t ANSWER_PART_BYTES = 512 * 1024;

    // Calls ready (without the queue's lock held) once there is room, see ROOM_BYTES; at once
    // when the epoch is stale or the queue is closed.
    void when_room(std::uint64_t epoch, std::function<void()> ready);
    bool has_room(std::uint64_t epoch) const;

private:
    void schedule_locked();
    void batch_done(std::uint64_t batch_generation);
    std::vector<std::function<void()>> take_room_waiters_locked(bool all);

    Evaluate m_evaluate;
    mutable std::mutex m_mutex;
    std::condition_variable m_drained;
    std::vector<std::string> m_entries;
    std::vector<std::function<void()>> m_room_waiters;
    std::size_t m_bytes = 0;
    std::uint64_t m_epoch = 1;
    std::uint64_t m_flushes = 0;
    std::size_t m_in_flight = 0;
    // Advanced with the epoch, so completions of scripts sent to an old document are ignored.
    std::uint64_t m_batch_generation = 0;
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

// The responder of one invocation: its answer joins the same queue.
Invocation::Responder queue_responder(std::shared_ptr<PageQueue> queue, std::uint64_t epoch, std::uint64_t invoke_id);
// The entry of one event.
std::string event_entry(const std::string& event, const json& payload);

} // namespace vantorix::shell
