#include "shell/page_queue.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <glib.h>

namespace vantorix::shell {

PageQueue::PageQueue(Evaluate evaluate)
    : m_evaluate(std::move(evaluate))
{
}

std::uint64_t PageQueue::epoch() const
{
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

bool PageQueue::push(std::uint64_t epoch, std::string entry)
{
    std::unique_lock lock(m_mutex);
    if (m_closed || epoch != m_epoch)
        return false;
    if (m_bytes >= HIGH_WATER_BYTES && !g_main_context_is_owner(g_main_context_default())) {
        // Wait for the page to catch up; give up only when the main loop makes no progress at
        // all for a while (it is blocked, for example in the exit sequence).
        for (;;) {
            auto flushes = m_flushes;
            m_drained.wait_for(lock, std::chrono::seconds(2),
                [&] { return m_closed || epoch != m_epoch || m_bytes < HIGH_WATER_BYTES / 2 || m_flushes != flushes; });
            if (m_closed || epoch != m_epoch)
                return false;
            if (m_bytes < HIGH_WATER_BYTES / 2)
                break;
            if (m_flushes == flushes)
                return false;
        }
    }
    m_bytes += entry.size() + 1;
    m_entries.push_back(std::move(entry));
    schedule_locked();
    return true;
}

void PageQueue::schedule_locked()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    // The idle source keeps the queue alive until it has run.
    auto* holder = new std::shared_ptr<PageQueue>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<PageQueue>*>(data))->flush();
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::shared_ptr<PageQueue>*>(data); });
}

std::vector<std::function<void()>> PageQueue::take_room_waiters_locked(bool all)
{
    std::vector<std::function<void()>> ready;
    if (all || m_bytes < ROOM_BYTES / 2)
        ready.swap(m_room_waiters);
    return ready;
}

void PageQueue::when_room(std::uint64_t epoch, std::function<void()> ready)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed && epoch == m_epoch && m_bytes >= ROOM_BYTES) {
            m_room_waiters.push_back(std::move(ready));
            return;
        }
    }
    ready();
}

bool PageQueue::has_room(std::uint64_t epoch) const
{
    std::lock_guard lock(m_mutex);
    return m_closed || epoch != m_epoch || m_bytes < ROOM_BYTES;
}

void PageQueue::advance_epoch()
{
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(m_mutex);
        ++m_epoch;
        ++m_batch_generation;
        m_in_flight = 0;
        m_entries.clear();
        m_bytes = 0;
        m_drained.notify_all();
        waiters = take_room_waiters_locked(true);
    }
    for (auto& waiter : waiters)
        waiter();
}

void PageQueue::close()
{
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        ++m_batch_generation;
        m_in_flight = 0;
        m_entries.clear();
        m_bytes = 0;
        m_drained.notify_all();
        waiters = take_room_waiters_locked(true);
    }
    for (auto& waiter : waiters)
        waiter();
}

void PageQueue::flush()
{
    std::string script;
    std::vector<std::function<void()>> waiters;
    std::uint64_t batch_generation = 0;
    {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
        if (m_entries.empty() || m_closed || m_in_flight >= MAX_IN_FLIGHT)
            return; // batch_done schedules the next flush
        std::size_t taken = 0;
        std::size_t size = 0;
        while (taken < m_entries.size() && (taken == 0 || size + m_entries[taken].size() < MAX_BATCH_BYTES)) {
            size += m_entries[taken].size() + 1;
            ++taken;
        }
        script.reserve(size + 64);
        script += "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.deliver([";
        for (std::size_t i = 0; i < taken; ++i) {
            if (i)
                script += ',';
            script += m_entries[i];
        }
        script += "]);";
        m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(taken));
        m_bytes -= std::min(m_bytes, size);
        ++m_in_flight;
        batch_generation = m_batch_generation;
        if (!m_entries.empty() && m_in_flight < MAX_IN_FLIGHT)
            schedule_locked();
        waiters = take_room_waiters_locked(false);
    }
    auto self = shared_from_this();
    m_evaluate(script, [self, batch_generation] { self->batch_done(batch_generation); });
    for (auto& waiter : waiters)
        waiter();
}

void PageQueue::batch_done(std::uint64_t batch_generation)
{
    std::lock_guard lock(m_mutex);
    if (batch_generation != m_batch_generation)
        return;
    if (m_in_flight > 0)
        --m_in_flight;
    ++m_flushes;
    m_drained.notify_all();
    if (!m_entries.empty() && !m_closed)
        schedule_locked();
}

bool QueueChannel::send_serialized(std::string json_text)
{
    std::string entry;
    entry.reserve(json_text.size() + 32);
    entry += "[1,";
    entry += std::to_string(m_id);
    entry += ',';
    entry += json_text;
    entry += ']';
    return m_queue->push(m_epoch, std::move(entry));
}

namespace {

// Where an answer may be cut: not inside a UTF-8 sequence, so each part is valid text.
std::size_t part_end(const std::string& text, std::size_t from)
{
    std::size_t end = std::min(text.size(), from + PageQueue::ANSWER_PART_BYTES);
    while (end < text.size() && end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

// A large answer goes as a series of parts the page joins before parsing: each part is a string
// entry of its own, so no single script evaluation carries the whole answer, and a producer off the
// GTK thread is paced by the page like any other entry.
void push_answer_in_parts(PageQueue& queue, std::uint64_t epoch, std::uint64_t invoke_id, bool ok, const std::string& json_text)
{
    std::size_t at = 0;
    while (at < json_text.size()) {
        std::size_t end = part_end(json_text, at);
        bool last = end == json_text.size();
        std::string part = to_json_text(json(json_text.substr(at, end - at)));
        std::string entry;
        entry.reserve(part.size() + 40);
        entry += last ? "[4," : "[3,";
        entry += std::to_string(invoke_id);
        if (last)
            entry += ok ? ",true," : ",false,";
        else
            entry += ',';
        entry += part;
        entry += ']';
        if (!queue.push(epoch, std::move(entry)))
            return; // the document is gone
        at = end;
    }
}

} // namespace

Invocation::Responder queue_responder(std::shared_ptr<PageQueue> queue, std::uint64_t epoch, std::uint64_t invoke_id)
{
    return [queue = std::move(queue), epoch, invoke_id](bool ok, std::string json_text) {
        if (json_text.size() > PageQueue::ANSWER_PART_BYTES) {
            push_answer_in_parts(*queue, epoch, invoke_id, ok, json_text);
            return;
        }
        std::string entry;
        entry.reserve(json_text.size() + 32);
        entry += "[0,";
        entry += std::to_string(invoke_id);
        entry += ok ? ",true," : ",false,";
        entry += json_text;
        entry += ']';
        queue->push(epoch, std::move(entry));
    };
}

std::string event_entry(const std::string& event, const json& payload)
{
    return "[2," + to_json_text(json(event)) + "," + to_json_text(payload) + "]";
}

} // namespace vantorix::shell
