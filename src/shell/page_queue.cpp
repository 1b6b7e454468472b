#include "shell/page_queue.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <glib.h>

#include "shell/shell_log.h"

namespace vantorix::shell {

namespace {

constexpr std::string_view SCRIPT_GUARD = "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.";

// How much of the new measurement the rate estimate takes in.
constexpr double RATE_WEIGHT = 0.3;

std::size_t bytes_for(double rate, std::chrono::microseconds time, std::size_t least, std::size_t most)
{
    double bytes = rate * std::chrono::duration<double>(time).count();
    return std::clamp(static_cast<std::size_t>(std::max(bytes, 0.0)), least, most);
}

// The length of the valid UTF-8 sequence at text[at], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F; // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

// Whether JSON text can go into a script as it is: nested at most LITERAL_DEPTH levels (deeper
// literals are what the engine's parser cannot take), valid UTF-8 without control characters.
// Text that passes but is still not a valid literal fails the whole script, which is then sent
// again entry by entry, so it still fails alone.
constexpr std::size_t LITERAL_DEPTH = 32;

// Skips the plain characters of a string (printable ASCII other than quote and backslash) eight
// bytes at a time: the bulk of a value is usually the text of one string, and this scan runs on
// every byte a streamed command sends.
std::size_t skip_plain(std::string_view text, std::size_t at)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    while (at + 8 <= text.size()) {
        std::uint64_t v;
        std::memcpy(&v, text.data() + at, 8);
        if ((v & HIGHS) || ((v - ONES * 0x20) & ~v & HIGHS) || has_zero(v ^ (ONES * '"')) || has_zero(v ^ (ONES * '\\')))
            break;
        at += 8;
    }
    return at;
}

bool fits_a_literal(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (in_string && !escaped) {
            at = skip_plain(text, at);
            if (at >= text.size())
                break;
        }
        auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            auto length = utf8_sequence(text, at);
            if (!length)
                return false;
            at += length;
            escaped = false;
            continue;
        }
        ++at;
        if (c < 0x20)
            return false;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if ((c == '[' || c == '{') && ++depth > LITERAL_DEPTH)
            return false;
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return !in_string && !text.empty();
}

// Appends an entry's kind and its value: the JSON text as it is when it fits a literal (the
// cheapest for the page), or as a string the page parses by itself.
void append_kind_and_value(std::string& entry, int literal_kind, int text_kind, std::string_view head, std::string_view json_text)
{
    bool literal = fits_a_literal(json_text);
    entry += '[';
    entry += std::to_string(literal ? literal_kind : text_kind);
    entry += head;
    if (literal)
        entry += json_text;
    else
        append_js_string(entry, json_text);
    entry += ']';
}

} // namespace

void append_js_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 16);
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t at = 0;
    while (at < text.size()) {
        at = skip_plain(text, at);
        if (at >= text.size())
            break;
        auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        if (c >= 0x80) {
            if (auto length = utf8_sequence(text, at)) {
                at += length;
                continue;
            }
        }
        out.append(text.data() + run, at - run);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += "\\ufffd";
        }
        run = ++at;
    }
    out.append(text.data() + run, at - run);
    out += '"';
}

std::string PageCall::text_function() const { return std::string(function) + "Text"; }

std::string PageCall::script() const
{
    std::string script;
    script.reserve(entries.size() + 96);
    script += SCRIPT_GUARD;
    script += function;
    script += '(';
    script += std::to_string(sequence);
    script += ',';
    script += entries;
    script += ");";
    return script;
}

PageQueue::PageQueue(Evaluate evaluate, std::function<Clock::time_point()> now)
    : m_evaluate(std::move(evaluate))
    , m_now(std::move(now))
{
}

std::uint64_t PageQueue::epoch() const
{
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

double PageQueue::rate() const
{
    std::lock_guard lock(m_mutex);
    return m_rate;
}

std::size_t PageQueue::batch_bytes_locked() const { return bytes_for(m_rate, BATCH_TIME, MIN_BATCH_BYTES, MAX_BATCH_BYTES); }

std::size_t PageQueue::room_bytes_locked() const { return bytes_for(m_rate, ROOM_TIME, MIN_ROOM_BYTES, MAX_ROOM_BYTES); }

std::size_t PageQueue::batch_bytes() const
{
    std::lock_guard lock(m_mutex);
    return batch_bytes_locked();
}

std::size_t PageQueue::room_bytes() const
{
    std::lock_guard lock(m_mutex);
    return room_bytes_locked();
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
    if (all || m_bytes < room_bytes_locked() / 2)
        ready.swap(m_room_waiters);
    return ready;
}

void PageQueue::when_room(std::uint64_t epoch, std::function<void()> ready)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed && epoch == m_epoch && m_bytes >= room_bytes_locked()) {
            m_room_waiters.push_back(std::move(ready));
            return;
        }
    }
    ready();
}

bool PageQueue::has_room(std::uint64_t epoch) const
{
    std::lock_guard lock(m_mutex);
    return m_closed || epoch != m_epoch || m_bytes < room_bytes_locked();
}

void PageQueue::advance_epoch()
{
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(m_mutex);
        ++m_epoch;
        m_in_flight.clear();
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
        m_in_flight.clear();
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
    PageCall call { "deliver" };
    std::vector<std::function<void()>> waiters;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
        if (m_entries.empty() || m_closed || m_in_flight.size() >= MAX_IN_FLIGHT)
            return; // batch_done schedules the next flush
        std::size_t limit = batch_bytes_locked();
        std::size_t taken = 0;
        std::size_t size = 0;
        while (taken < m_entries.size() && (taken == 0 || size + m_entries[taken].size() < limit)) {
            size += m_entries[taken].size() + 1;
            ++taken;
        }
        sequence = ++m_sequence;
        call.sequence = sequence;
        InFlight batch;
        batch.sequence = sequence;
        batch.bytes = size;
        batch.entries = taken;
        batch.spans.reserve(taken);
        auto text = std::make_shared<std::string>();
        text->reserve(size + 2);
        *text += '[';
        for (std::size_t i = 0; i < taken; ++i) {
            if (i)
                *text += ',';
            batch.spans.emplace_back(text->size(), m_entries[i].size());
            *text += m_entries[i];
        }
        *text += ']';
        batch.entries_text = text;
        call.entries = *text;
        m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(taken));
        m_bytes -= std::min(m_bytes, size);
        batch.sent = m_now();
        m_in_flight.push_back(std::move(batch));
        if (!m_entries.empty() && m_in_flight.size() < MAX_IN_FLIGHT)
            schedule_locked();
        waiters = take_room_waiters_locked(false);
    }
    auto self = shared_from_this();
    // The batch's text stays alive in its in-flight record while the call is made.
    m_evaluate(call, [self, sequence](ScriptOutcome outcome) { self->batch_done(sequence, std::move(outcome)); });
    for (auto& waiter : waiters)
        waiter();
}

void PageQueue::batch_done(std::uint64_t sequence, ScriptOutcome outcome)
{
    std::optional<InFlight> failed;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_in_flight.begin(), m_in_flight.end(), [&](const InFlight& batch) { return batch.sequence == sequence; });
        if (it == m_in_flight.end())
            return; // sent to a document that is gone
        auto now = m_now();
        // A full batch that waited in the page behind the one before it measures the page alone,
        // from that one's end to its own: the round trips to the page and a producer that could
        // not fill it say nothing about how fast the page reads.
        bool waited = m_last_done > it->sent;
        auto busy = now - std::max(it->sent, m_last_done);
        m_last_done = now;
        if (outcome.ran && waited && busy > Clock::duration::zero() && it->bytes >= batch_bytes_locked() / 2) {
            double sample = static_cast<double>(it->bytes) / std::chrono::duration<double>(busy).count();
            m_rate = (1 - RATE_WEIGHT) * m_rate + RATE_WEIGHT * sample;
        }
        if (!outcome.ran)
            failed = std::move(*it);
        m_in_flight.erase(it);
        ++m_flushes;
        m_drained.notify_all();
        if (!m_entries.empty() && !m_closed)
            schedule_locked();
    }
    if (failed) {
        shell_log::logger()->warn("Desktop bridge: the page could not run a batch of {} entries ({}); sending them one by one",
            failed->entries, outcome.message);
        resend_entries(*failed);
        return;
    }
    if (!outcome.message.empty()) {
        std::string_view report = outcome.message;
        while (!report.empty()) {
            auto end = report.find('\n');
            shell_log::logger()->warn("Desktop bridge: the page could not run {}; it was dropped", report.substr(0, end));
            report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
        }
    }
}

// A batch the page did not run: each entry goes again in a script of its own, so whichever the page
// cannot run fails alone, and then a closing script lets the page go on to the batches after it,
// which it holds meanwhile so that nothing overtakes these entries.
void PageQueue::resend_entries(const InFlight& batch)
{
    for (auto [start, length] : batch.spans) {
        std::string entries;
        entries.reserve(length + 2);
        entries += '[';
        entries.append(*batch.entries_text, start, length);
        entries += ']';
        PageCall call { "retry", batch.sequence, entries };
        std::string entry_head = batch.entries_text->substr(start, std::min<std::size_t>(length, 60));
        m_evaluate(call, [entry_head](ScriptOutcome outcome) {
            if (!outcome.ran)
                shell_log::logger()->warn("Desktop bridge: the page could not run the entry {}… ({}); it was dropped", entry_head, outcome.message);
            else if (!outcome.message.empty())
                shell_log::logger()->warn("Desktop bridge: the page could not run {}; it was dropped", outcome.message);
        });
    }
    m_evaluate(PageCall { "retry", batch.sequence, "null" }, [](ScriptOutcome outcome) {
        if (!outcome.ran)
            shell_log::logger()->warn("Desktop bridge: the page could not take up the batches after a failed one ({})", outcome.message);
        else if (!outcome.message.empty())
            shell_log::logger()->warn("Desktop bridge: the page could not run {}; it was dropped", outcome.message);
    });
}

bool QueueChannel::send_serialized(std::string json_text)
{
    std::string entry;
    entry.reserve(json_text.size() + 48);
    append_kind_and_value(entry, 1, 6, "," + std::to_string(m_id) + ",", json_text);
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

// A large answer goes as a series of parts the page joins before parsing: each part is an entry of
// its own, so no single script evaluation carries the whole answer, and a producer off the GTK
// thread is paced by the page like any other entry.
void push_answer_in_parts(PageQueue& queue, std::uint64_t epoch, std::uint64_t invoke_id, bool ok, const std::string& json_text)
{
    std::size_t at = 0;
    while (at < json_text.size()) {
        std::size_t end = part_end(json_text, at);
        bool last = end == json_text.size();
        std::string entry;
        entry.reserve(end - at + 48);
        entry += last ? "[4," : "[3,";
        entry += std::to_string(invoke_id);
        if (last)
            entry += ok ? ",true," : ",false,";
        else
            entry += ',';
        append_js_string(entry, std::string_view(json_text).substr(at, end - at));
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
        entry.reserve(json_text.size() + 48);
        append_kind_and_value(entry, 0, 5, "," + std::to_string(invoke_id) + (ok ? ",true," : ",false,"), json_text);
        queue->push(epoch, std::move(entry));
    };
}

std::string event_entry(const std::string& event, const json& payload)
{
    std::string head = ",";
    append_js_string(head, event);
    head += ',';
    std::string entry;
    append_kind_and_value(entry, 2, 7, head, to_json_text(payload));
    return entry;
}

} // namespace vantorix::shell
