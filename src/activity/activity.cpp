/*
 * Records operations as JSON lines in a log file that is rotated by size and written by one
 * background thread. It also keeps a bounded in-memory tail and pushes each new line to subscribed
 * listeners. record queues an Entry under the mutex, dropping it when the queue is full, and wakes
 * the writer. The writer takes the whole queue, then writes each line, appends it to the tail and
 * calls the listeners; after that it raises the written count that flush waits on. At start the
 * writer first reloads the end of the existing file, so the tail also holds earlier lines.
 * Destruction drains the queue and then joins the thread.
 */
#include "activity/activity.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "activity/activity_log.h"
#include "shell/shell.h"
#include "trust/url.h"

namespace vantorix::activity {

using ordered_json = nlohmann::ordered_json;

std::string utc_timestamp(std::chrono::system_clock::time_point time)
{
    auto since = time.time_since_epoch();
    // floor keeps the millisecond part non-negative. For example, 1234.567 s since the epoch gives
    // 1234 whole seconds and millis 567, printed as .567Z.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts {};
    ::gmtime_r(&whole, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
        parts.tm_min, parts.tm_sec, millis);
}

ordered_json to_json(const Entry& entry)
{
    // Key order is time, origin, operation, then the detail keys, then the optional fields. A
    // detail key equal to a later field is overwritten by that field.
    ordered_json line;
    line["time"] = utc_timestamp(entry.time);
    line["origin"] = entry.origin;
    line["operation"] = entry.operation;
    if (entry.details.is_object())
        for (const auto& [key, value] : entry.details.items())
            line[key] = value;
    if (entry.authorization_id)
        line["authorizationId"] = *entry.authorization_id;
    // An empty digest is left out, the same as a missing one.
    if (entry.digest && !entry.digest->empty())
        line["digest"] = *entry.digest;
    line["outcome"] = entry.outcome;
    if (entry.message)
        line["message"] = *entry.message;
    if (entry.exit_code)
        line["exitCode"] = *entry.exit_code;
    return line;
}

std::string summary(const ordered_json& line)
{
    auto text = [&](std::string_view key) -> std::string {
        auto it = line.find(key);
        return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
        auto it = line.find(key);
        return it != line.end() && it->is_number_integer() ? std::optional(it->get<std::int64_t>()) : std::nullopt;
    };
    // The first non-empty value of command, path or fileName leads; strings that are not present
    // count as empty. For example, command ls, cwd /tmp, cols 80 and rows 24 give "ls (in /tmp)
    // 80×24". Size is added only when both cols and rows are integers.
    std::string result;
    if (auto command = text("command"); !command.empty())
        result = command;
    else if (auto path = text("path"); !path.empty())
        result = path;
    else if (auto name = text("fileName"); !name.empty())
        result = name;
    if (auto cwd = text("cwd"); !cwd.empty())
        result += " (in " + cwd + ")";
    if (auto session = text("sessionId"); !session.empty())
        result += (result.empty() ? "" : " ") + std::string("session ") + session;
    if (auto cols = number("cols"), rows = number("rows"); cols && rows)
        result += fmt::format(" {}\u00d7{}", *cols, *rows);
    if (auto bytes = number("inputBytes"))
        result += fmt::format(" {} byte(s) typed", *bytes);
    return result;
}

void set_outcome(Entry& entry, const nlohmann::json* error, bool approved)
{
    // No error means approved. With an error, an approved operation counts as failed and a refused
    // one as refused. A non-string error is stored as its compact JSON dump.
    if (!error) {
        entry.outcome = std::string(APPROVED);
        return;
    }
    entry.outcome = std::string(approved ? FAILED : REFUSED);
    entry.message = error->is_string() ? error->get<std::string>() : error->dump();
}

ordered_json pick(const nlohmann::json& message, std::initializer_list<std::string_view> keys)
{
    ordered_json details = ordered_json::object();
    if (!message.is_object())
        return details;
    // Only listed keys whose values are strings or integers are copied. Floats, booleans, arrays
    // and objects are dropped, and a non-object message gives an empty object.
    for (auto key : keys)
        if (auto it = message.find(key); it != message.end() && (it->is_string() || it->is_number_integer()))
            details[std::string(key)] = *it;
    return details;
}

std::string page_origin(const shell::Webview* webview)
{
    // Returns an empty string when there is no webview, no current URL, or a URL that cannot be
    // parsed.
    if (!webview)
        return {};
    auto url = webview->current_url();
    if (!url)
        return {};
    auto parsed = trust::parse_url(*url);
    return parsed ? parsed->origin() : std::string();
}

std::optional<std::filesystem::path> state_directory(std::string_view identifier)
{
    // XDG_STATE_HOME counts only when it is absolute, as the XDG base directory rules require.
    // Otherwise HOME must be absolute too, or there is no directory.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::filesystem::path(state) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || *home != '/')
        return std::nullopt;
    return std::filesystem::path(home) / ".local" / "state" / identifier;
}

// --- the writer ---

struct ActivityLog::Impl {
    Settings settings;
    std::filesystem::path path;
    std::filesystem::path older_path;

    // The queue and its counters.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable written_cv;
    std::deque<Entry> queue;
    // flush compares these two counters. queued counts only accepted entries; dropped ones go to
    // dropped instead.
    std::uint64_t queued = 0;  // entries ever accepted
    std::uint64_t written = 0; // entries handled by the writer
    std::uint64_t dropped = 0; // since the last warning
    bool stopping = false;
    // Bounded by recent_limit, oldest first. It holds lines loaded at start plus lines written
    // since.
    std::deque<ordered_json> recent;

    // Lock order is always listeners_mutex before mutex, in load_recent, run and subscribe. Taking
    // them the other way round could deadlock.
    std::mutex listeners_mutex;
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_listener = 0;

    // Writer thread only.
    int fd = -1;
    std::uint64_t size = 0;
    bool failing = false;
    bool rotation_failed = false;
    std::thread thread;

    // failing stays set until open_file succeeds. A run of failures therefore logs one warning,
    // and recovery logs one info line.
    void warn_once(const std::string& text)
    {
        if (!failing)
            activity_log::logger()->warn("Activity log: {}", text);
        failing = true;
    }

    bool open_file()
    {
        if (fd >= 0)
            return true;
        std::error_code ignored;
        // A failure of the parent creation is ignored here because mkdir below reports it. An
        // existing directory is accepted whatever its mode.
        std::filesystem::create_directories(settings.directory.parent_path(), ignored);
        if (::mkdir(settings.directory.c_str(), 0700) != 0 && errno != EEXIST) {
            warn_once(fmt::format("cannot create {}: {}", settings.directory.string(), std::strerror(errno)));
            return false;
        }
        // O_NOFOLLOW makes the open fail if the log path is a symlink. O_APPEND puts each write at
        // the current end of the file.
        int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (opened < 0) {
            warn_once(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
            return false;
        }
        struct stat status { };
        if (::fstat(opened, &status) == 0) {
            // Starts from the existing file size, so rotation counts lines written before this
            // start.
            size = static_cast<std::uint64_t>(status.st_size);
            // The log is the user's alone, whatever an older copy or the umask left.
            if ((status.st_mode & 07777) != 0600)
                (void)::fchmod(opened, 0600);
        }
        fd = opened;
        if (failing)
            activity_log::logger()->info("Activity log: writing {} again", path.string());
        failing = false;
        return true;
    }

    void close_file()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void rotate()
    {
        close_file();
        // rename replaces any existing older file. If it fails, the next open_file reopens the
        // same path, so every later line retries the rotation; rotation_failed keeps the warning
        // to one.
        if (::rename(path.c_str(), older_path.c_str()) == 0) {
            rotation_failed = false;
            return;
        }
        // The log keeps growing rather than losing lines; said once, not per line.
        if (!rotation_failed)
            activity_log::logger()->warn("Activity log: cannot rotate {}: {}", path.string(), std::strerror(errno));
        rotation_failed = true;
    }

    void write_line(const std::string& line)
    {
        if (!open_file())
            return;
        // size > 0 means a single line longer than rotate_at goes into a fresh file instead of
        // rotating again. For example, with rotate_at 1000, size 950 and an 80-byte line, the file
        // rotates first.
        if (size > 0 && size + line.size() > settings.rotate_at) {
            rotate();
            if (!open_file())
                return;
        }
        // One write per line: with O_APPEND the line lands whole at the end of the file.
        ssize_t done = ::write(fd, line.data(), line.size());
        // An interrupted write is retried once.
        if (done < 0 && errno == EINTR)
            done = ::write(fd, line.data(), line.size());
        if (done == static_cast<ssize_t>(line.size())) {
            size += line.size();
            return;
        }
        warn_once(done < 0 ? fmt::format("cannot write {}: {}", path.string(), std::strerror(errno))
                           : fmt::format("short write to {}", path.string()));
        // Closing makes the next line reopen the file.
        close_file();
    }

    // The tail of the current file, so the viewer shows what happened before this start.
    void load_recent()
    {
        int existing = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (existing < 0)
            return;
        struct stat status { };
        std::string text;
        if (::fstat(existing, &status) == 0 && status.st_size > 0) {
            auto length = static_cast<std::uint64_t>(status.st_size);
            // Reads at most the last 256 KiB; a 1 MiB file is read from offset 786432. A line cut
            // at the start fails to parse and is skipped, and text after the last newline is
            // ignored.
            std::uint64_t want = std::min<std::uint64_t>(length, 256 * 1024);
            text.resize(want);
            ssize_t got = ::pread(existing, text.data(), want, static_cast<off_t>(length - want));
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        ::close(existing);
        std::deque<ordered_json> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos)
                break;
            // With exceptions off, bad JSON yields a discarded value, which is not an object and
            // is dropped.
            auto parsed = ordered_json::parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(end),
                nullptr, false);
            if (parsed.is_object())
                lines.push_back(std::move(parsed));
            start = end + 1;
        }
        std::lock_guard listening(listeners_mutex);
        std::lock_guard lock(mutex);
        // Prepending from the back keeps file order and places loaded lines before any already
        // held. Trimming from the front keeps the newest.
        while (!lines.empty()) {
            recent.push_front(std::move(lines.back()));
            lines.pop_back();
        }
        while (recent.size() > settings.recent_limit)
            recent.pop_front();
    }

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "vx-activity");
        load_recent();
        for (;;) {
            std::deque<Entry> batch;
            std::uint64_t lost = 0;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty())
                    break;
                // Swapping takes the whole queue and releases the lock before any disk I/O, so
                // record never waits on writes. lost takes the drop count and resets it.
                batch.swap(queue);
                std::swap(lost, dropped);
            }
            if (lost > 0)
                activity_log::logger()->warn("Activity log: {} operation(s) were not logged; the writer fell behind", lost);
            for (auto& entry : batch) {
                auto line = to_json(entry);
                write_line(line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n");
                // Held across both, so a subscriber sees each line either in its snapshot or through its listener.
                std::lock_guard listening(listeners_mutex);
                {
                    std::lock_guard lock(mutex);
                    // The line joins the tail and goes to listeners even if the file write failed.
                    recent.push_back(line);
                    if (recent.size() > settings.recent_limit)
                        recent.pop_front();
                }
                // Listeners run on this thread while listeners_mutex is held. A listener that
                // calls subscribe, unsubscribe or flush would therefore deadlock. Only
                // std::exception is caught, and a failing listener is logged while the rest still
                // run.
                for (auto& [id, listener] : listeners) {
                    try {
                        listener(line);
                    } catch (const std::exception& error) {
                        activity_log::logger()->warn("Activity log listener failed: {}", error.what());
                    }
                }
            }
            {
                std::lock_guard lock(mutex);
                // Counted only after the whole batch, so flush returns once every line of it has
                // been written and published.
                written += batch.size();
            }
            written_cv.notify_all();
        }
        close_file();
    }
};

ActivityLog::ActivityLog(Settings settings)
    : m_impl(std::make_shared<Impl>())
{
    // Settings and paths are set before the thread starts, because run reads them without locking.
    // The thread holds a raw pointer that the destructor's join keeps valid.
    m_impl->settings = std::move(settings);
    m_impl->path = m_impl->settings.directory / FILE_NAME;
    m_impl->older_path = m_impl->settings.directory / OLDER_FILE_NAME;
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
}

ActivityLog::~ActivityLog()
{
    {
        // stopping is set under the mutex so the writer cannot miss the wake-up between its check
        // and its wait. The writer leaves only once the queue is empty.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->wake.notify_one();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

void ActivityLog::record(Entry entry)
{
    {
        std::lock_guard lock(m_impl->mutex);
        // A full queue discards the entry and counts it; the writer reports the count with its
        // next batch.
        if (m_impl->queue.size() >= m_impl->settings.queue_limit) {
            ++m_impl->dropped;
            return;
        }
        m_impl->queue.push_back(std::move(entry));
        ++m_impl->queued;
    }
    m_impl->wake.notify_one();
}

void ActivityLog::flush()
{
    std::unique_lock lock(m_impl->mutex);
    // Waits only for entries accepted before the call; later ones are not awaited.
    auto target = m_impl->queued;
    m_impl->written_cv.wait(lock, [&] { return m_impl->written >= target; });
}

std::filesystem::path ActivityLog::file() const { return m_impl->path; }

const std::filesystem::path& ActivityLog::directory() const { return m_impl->settings.directory; }

std::vector<ordered_json> ActivityLog::recent() const
{
    std::lock_guard lock(m_impl->mutex);
    return { m_impl->recent.begin(), m_impl->recent.end() };
}

ActivityLog::Subscription ActivityLog::subscribe(Listener listener)
{
    // Registering and snapshotting under listeners_mutex means the writer cannot publish a line
    // between the two. Each line is therefore either in recent or passed to the listener, never
    // both or neither. Ids start at 1.
    std::lock_guard listening(m_impl->listeners_mutex);
    Subscription subscription;
    subscription.id = ++m_impl->next_listener;
    m_impl->listeners.emplace(subscription.id, std::move(listener));
    std::lock_guard lock(m_impl->mutex);
    subscription.recent.assign(m_impl->recent.begin(), m_impl->recent.end());
    return subscription;
}

void ActivityLog::unsubscribe(std::uint64_t id)
{
    // An unknown id is ignored. Once this returns, the listener is not running and will not be
    // called again, because calls hold the same mutex.
    std::lock_guard lock(m_impl->listeners_mutex);
    m_impl->listeners.erase(id);
}

} // namespace vantorix::activity
