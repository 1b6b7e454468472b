/*
 * Runs a pump coroutine from a blocking test thread and records every event the pump sends.
 * run_async spawns the coroutine on the runtime and waits on its future. RecordingSink keeps each
 * accepted text and counts send attempts. With a nonzero high water, a consumer thread removes one
 * queued event per pause, and has_room and wait_for_room hold the pump back until the queued bytes
 * fall below the mark.
 */
#pragma once

// Running coroutines on a real runtime from a test, and an event sink that records what the
// pump sends, optionally draining slowly to exercise backpressure.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "stream/child.h"
#include "stream/output_pump.h"

namespace vantorix::testing {

using namespace std::chrono_literals;

// Runs a coroutine on the runtime and waits for its result; a hang fails the test instead of
// hanging the run.
template <class T>
T run_async(runtime::Runtime& runtime, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30))
{
    // With use_future, co_spawn returns a std::future, and get rethrows any exception the
    // coroutine ended with.
    auto future = asio::co_spawn(runtime.io(), std::move(task), asio::use_future);
    // On timeout only the wait is abandoned; the coroutine itself keeps running on the runtime.
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("the coroutine did not finish in time");
    return future.get();
}

// Parses every text as JSON. A text that is not valid JSON throws from nlohmann::json::parse and
// fails the test.
inline std::vector<nlohmann::json> parse_all(const std::vector<std::string>& texts)
{
    std::vector<nlohmann::json> events;
    for (const auto& text : texts)
        events.push_back(nlohmann::json::parse(text));
    return events;
}

class RecordingSink final : public stream_lifecycle::EventSink {
public:
    // high_water 0: always room. Otherwise a consumer thread takes one event every drain_pause,
    // and the sink has room while fewer than high_water bytes wait.
    explicit RecordingSink(std::size_t high_water = 0, std::chrono::microseconds drain_pause = 0us)
        : m_high_water(high_water)
        , m_drain_pause(drain_pause)
    {
        // The consumer thread exists only when there is a high water. Without one, every send
        // counts as taken at once.
        if (m_high_water)
            m_consumer = std::thread([this] { consume(); });
    }
    // m_stopping is set under the lock so the consumer cannot miss it between its checks. The
    // consumer is then woken and joined, and any events still waiting are dropped.
    ~RecordingSink() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_consumer.joinable())
            m_consumer.join();
    }

    bool send(std::string json_text) override
    {
        std::lock_guard lock(m_mutex);
        // Refused sends are counted too, so a test can tell how many sends the pump tried after
        // the sink was closed.
        ++m_attempts;
        if (m_closed)
            return false;
        // m_queued holds the bytes sent but not yet taken. Without a high water it drops back to 0
        // below, so m_max_queued then equals the largest single event.
        m_queued += json_text.size();
        m_max_queued = std::max(m_max_queued, m_queued);
        m_max_event = std::max(m_max_event, json_text.size());
        if (m_high_water)
            m_waiting.push_back(json_text);
        m_texts.push_back(std::move(json_text));
        if (!m_high_water)
            m_queued = 0;
        m_changed.notify_all();
        return true;
    }
    // A closed sink reports room, so a waiting pump goes on to a send that fails instead of
    // waiting for ever.
    bool has_room() override
    {
        std::lock_guard lock(m_mutex);
        return m_closed || !m_high_water || m_queued < m_high_water;
    }
    // Polls has_room every millisecond on the pump's own executor. m_room_waits counts calls, not
    // polls, and is atomic because it changes outside the mutex.
    asio::awaitable<void> wait_for_room() override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        ++m_room_waits;
        while (!has_room()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Waits until the consumer has taken everything.
    void drain()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_waiting.empty(); });
    }

    std::vector<std::string> texts() const
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    std::vector<nlohmann::json> events() const { return parse_all(texts()); }
    // The concatenated "data" of one stream's events.
    std::string data_of(std::string_view type) const
    {
        std::string data;
        for (const auto& event : events())
            if (event["type"] == type)
                data += event["data"].get<std::string>();
        return data;
    }
    std::size_t attempts() const
    {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }
    std::size_t max_queued() const
    {
        std::lock_guard lock(m_mutex);
        return m_max_queued;
    }
    std::size_t max_event() const
    {
        std::lock_guard lock(m_mutex);
        return m_max_event;
    }
    std::size_t room_waits() const { return m_room_waits.load(); }

private:
    // Waits for a queued event, then pauses m_drain_pause before removing it, with the lock
    // released so send can add more meanwhile. wait_for returns true only if a stop came during
    // the pause, so either wait ends the thread as soon as a stop arrives. For example, with 20 us
    // and 64 KiB the queue drains only one event per pause.
    void consume()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping || m_changed.wait_for(lock, m_drain_pause, [&] { return m_stopping; }))
                return;
            m_queued -= m_waiting.front().size();
            m_waiting.pop_front();
            // Wakes drain, which waits for the deque to empty.
            m_changed.notify_all();
        }
    }

    std::size_t m_high_water;
    std::chrono::microseconds m_drain_pause;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Every accepted text in send order; the consumer never removes from it, so the checks see all
    // output.
    std::vector<std::string> m_texts;
    // Copies of the texts not yet taken by the consumer; it stays empty when there is no high
    // water.
    std::deque<std::string> m_waiting;
    std::size_t m_queued = 0;
    std::size_t m_max_queued = 0;
    std::size_t m_max_event = 0;
    std::size_t m_attempts = 0;
    std::atomic<std::size_t> m_room_waits = 0;
    bool m_closed = false;
    bool m_stopping = false;
    std::thread m_consumer;
};

} // namespace vantorix::testing
