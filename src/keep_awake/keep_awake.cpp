#include "keep_awake/keep_awake.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "keep_awake/keep_awake_log.h"
#include "notifications/trusted_page.h"
#include "runtime/unique_fd.h"
#include "shell/shell.h"
#include "util/uuid.h"

extern char** environ;

namespace vantorix::keep_awake {

using runtime::UniqueFd;

namespace {

// "5" for whole seconds, "0.25" for the shortened timings of tests.
std::string seconds_text(std::chrono::milliseconds delay)
{
    if (delay.count() % 1000 == 0)
        return fmt::format("{}", delay.count() / 1000);
    return fmt::format("{}", static_cast<double>(delay.count()) / 1000.0);
}

bool is_white_space(gunichar c) { return c == 0x85 || g_unichar_isspace(c); }

// The line with Unicode white space removed at both ends; nullopt when it is not valid UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view line)
{
    if (!g_utf8_validate_len(line.data(), static_cast<gsize>(line.size()), nullptr))
        return std::nullopt;
    const char* begin = line.data();
    const char* end = line.data() + line.size();
    while (begin < end && is_white_space(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    while (begin < end) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (!last || !is_white_space(g_utf8_get_char(last)))
            break;
        end = last;
    }
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

} // namespace

std::chrono::milliseconds retry_delay(std::uint32_t failures, std::chrono::milliseconds unit)
{
    std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    auto delay = unit * (std::int64_t { 1 } << exponent);
    return std::min(delay, unit * 60);
}

// ---------------------------------------------------------------------------------------------
// The systemd-inhibit lock.

namespace platform {

namespace {

// The shell text run under the inhibitor: report that the lock is held, then live exactly as long
// as the desktop process, so the system drops the lock if the desktop dies without releasing it.
constexpr const char* HOLD_SCRIPT = "echo ready; exec tail --pid=\"$1\" -f /dev/null";
constexpr std::size_t HANDSHAKE_BUFFER = 8192;

class InhibitorLock final : public SleepLock {
public:
    // The read end of the inhibitor's output stays open while the lock is held: tail watches its
    // standard output and ends itself (and with it the lock) once nobody reads the pipe.
    InhibitorLock(pid_t pid, UniqueFd output)
        : m_pid(pid)
        , m_output(std::move(output))
    {
    }
    // Never kills: release is explicit.
    ~InhibitorLock() override = default;

    bool has_exited() override
    {
        siginfo_t info {};
        for (;;) {
            // WNOWAIT keeps an exited child waitable, so release still reaps it.
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                return info.si_pid != 0;
            if (errno != EINTR)
                return true;
        }
    }

    void release() override
    {
        if (m_released)
            return;
        m_released = true;
        stop(m_pid);
        m_output.reset();
    }

private:
    pid_t m_pid;
    UniqueFd m_output;
    bool m_released = false;
};

// Reads the inhibitor's first output line, waiting at most until deadline. True when the line,
// trimmed, is exactly "ready"; false on end of file, a read error, invalid UTF-8 or no line in time.
bool read_ready_line(int fd, Clock::time_point deadline)
{
    std::string line;
    char buffer[HANDSHAKE_BUFFER];
    for (;;) {
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            return false;
        pollfd watch { fd, POLLIN, 0 };
        int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(remaining.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready == 0)
            continue;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0) {
            if (line.empty())
                return false;
            break;
        }
        line.append(buffer, static_cast<std::size_t>(got));
        if (auto newline = line.find('\n'); newline != std::string::npos) {
            line.resize(newline);
            break;
        }
        // Nothing that long can be the handshake; do not buffer an endless line.
        if (line.size() > HANDSHAKE_BUFFER)
            return false;
    }
    auto text = trimmed_utf8(line);
    return text && *text == "ready";
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup()
    {
        if (actions_ready)
            posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready)
            posix_spawnattr_destroy(&attributes);
    }
};

// Starts systemd-inhibit in a process group of its own with stdout on write_end; the error number on failure.
std::expected<pid_t, int> spawn_inhibitor(int write_end)
{
    SpawnSetup setup;
    if (int error = posix_spawn_file_actions_init(&setup.actions))
        return std::unexpected(error);
    setup.actions_ready = true;
    if (int error = posix_spawnattr_init(&setup.attributes))
        return std::unexpected(error);
    setup.attributes_ready = true;

    int error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error)
        error = posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDOUT_FILENO);
    if (!error)
        error = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The inhibitor outlives most of what this process opens; keep it from holding other descriptors.
    if (!error)
        error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    // The controller thread may run with signals blocked; the inhibitor must still die of SIGTERM.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : { SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD })
        sigaddset(&defaults, signal_number);
    if (!error)
        error = posix_spawnattr_setflags(&setup.attributes,
            POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!error)
        error = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (!error)
        error = posix_spawnattr_setsigmask(&setup.attributes, &empty);
    if (!error)
        error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (error)
        return std::unexpected(error);

    std::string desktop_pid = std::to_string(::getpid());
    std::vector<std::string> arguments { "systemd-inhibit", "--what=idle", "--mode=block", "--who=Vantorix",
        "--why=Vantorix Agent is running commands on this computer", "sh", "-c", HOLD_SCRIPT,
        "vantorix-keep-awake", desktop_pid };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int spawn_error = posix_spawnp(&pid, "systemd-inhibit", &setup.actions, &setup.attributes, argv.data(), environ))
        return std::unexpected(spawn_error);
    return pid;
}

enum class Reap { NoWait,
    Wait };

// systemd-inhibit forks the command it holds the lock for. When this process is a child subreaper,
// that command becomes our child once the inhibitor ends first, and would stay a zombie. Reaps the
// group's members that are our children; true when none is left. Called only after the leader was
// reaped (the group id is then no longer a live process id, and no new member can join).
bool reap_adopted_members(pid_t group, Reap mode)
{
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | (mode == Reap::NoWait ? WNOHANG : 0)) != 0) {
            if (errno == EINTR)
                continue;
            return true; // ECHILD: no child of ours in the group
        }
        if (info.si_pid == 0)
            return false;
    }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the process behind pidfd has exited (its descriptor turns readable) or the deadline
// passes; true when it exited.
bool exited_by(int pidfd, Clock::time_point deadline)
{
    for (;;) {
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watch { pidfd, POLLIN, 0 };
        int ready = ::poll(&watch, 1, static_cast<int>(std::clamp<std::int64_t>(remaining.count(), 0, 60'000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0 && remaining.count() <= 0)
            return false;
    }
}

// Our children in process group `group`: members adopted once the leader ended.
std::vector<pid_t> adopted_members(pid_t group)
{
    std::vector<pid_t> members;
    const pid_t self = ::getpid();
    GDir* proc = g_dir_open("/proc", 0, nullptr);
    if (!proc)
        return members;
    while (const char* name = g_dir_read_name(proc)) {
        if (!g_ascii_isdigit(name[0]))
            continue;
        gchar* text = nullptr;
        std::string path = std::string("/proc/") + name + "/stat";
        if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
            continue;
        std::string line(text);
        g_free(text);
        // After the command name, which may hold anything: state, parent, group.
        auto close = line.rfind(')');
        char state = 0;
        int parent = 0;
        int member_group = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &parent, &member_group) == 3
            && parent == self && member_group == group)
            members.push_back(static_cast<pid_t>(std::atoi(name)));
    }
    g_dir_close(proc);
    return members;
}

} // namespace

std::expected<std::unique_ptr<SleepLock>, std::string> lock() { return lock_with(HANDSHAKE_WAIT); }

std::expected<std::unique_ptr<SleepLock>, std::string> lock_with(std::chrono::milliseconds handshake_wait)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(std::string("inhibitor_spawn_failed"));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    auto pid = spawn_inhibitor(write_end.get());
    // Only the child may hold the write end, or the reader would never see end of file.
    write_end.reset();
    if (!pid) {
        keep_awake_log::logger()->debug("systemd-inhibit could not be started: {}", std::system_category().message(pid.error()));
        return std::unexpected(std::string("inhibitor_spawn_failed"));
    }

    if (!read_ready_line(read_end.get(), Clock::now() + handshake_wait)) {
        stop(*pid);
        return std::unexpected(std::string("inhibitor_unconfirmed"));
    }
    return std::make_unique<InhibitorLock>(*pid, std::move(read_end));
}

void stop(pid_t pid, std::chrono::milliseconds termination_wait)
{
    if (pid <= 0)
        return;
    // Opened before the signal: the leader is our unreaped child, so the descriptor names it.
    UniqueFd leader(pidfd_open(pid));
    ::kill(-pid, SIGTERM);
    auto deadline = Clock::now() + termination_wait;
    // The leader first, then each member adopted when it ended, each waited for on its descriptor
    // within the same deadline.
    bool leader_reaped = false;
    bool ended = !leader ? errno == ESRCH : exited_by(leader.get(), deadline);
    if (ended) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        leader_reaped = true;
        while (ended && !reap_adopted_members(pid, Reap::NoWait)) {
            auto members = adopted_members(pid);
            // A child of ours in the group that /proc does not show: nothing to wait on.
            if (members.empty())
                ended = false;
            for (pid_t member : members) {
                UniqueFd descriptor(pidfd_open(member));
                if (descriptor && !exited_by(descriptor.get(), deadline)) {
                    ended = false;
                    break;
                }
            }
        }
        if (ended)
            return;
    }
    keep_awake_log::logger()->warn("Desktop keep-awake inhibitor did not end on SIGTERM; killing it");
    ::kill(-pid, SIGKILL);
    if (!leader_reaped) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
    reap_adopted_members(pid, Reap::Wait);
}

} // namespace platform

// ---------------------------------------------------------------------------------------------
// The controller.

Controller::Controller(Timings timings, LockFactory factory)
    : m_timings(timings)
    , m_factory(std::move(factory))
{
}

Controller::~Controller()
{
    // A controller never leaves an inhibitor behind, even when it ends without a shutdown.
    if (m_lock)
        release_lock();
}

void Controller::release_lock()
{
    if (!m_lock)
        return;
    m_lock->release();
    m_lock.reset();
}

bool Controller::handle(Message message, Clock::time_point now)
{
    if (std::holds_alternative<message::ActivityStarted>(message)) {
        ++m_active;
        m_last_activity = now;
    } else if (std::holds_alternative<message::ActivityEnded>(message)) {
        if (m_active > 0)
            --m_active;
        m_last_activity = now;
    } else if (std::holds_alternative<message::Touch>(message)) {
        m_last_activity = now;
    } else if (auto* set = std::get_if<message::SetEnabled>(&message)) {
        if (set->enabled == m_enabled)
            return true;
        m_enabled = set->enabled;
        if (!m_enabled && m_lock) {
            release_lock();
            keep_awake_log::logger()->info("Desktop keep-awake released because it was turned off");
        }
    } else if (auto* shutdown = std::get_if<message::Shutdown>(&message)) {
        shut_down();
        if (shutdown->reply)
            shutdown->reply();
        return false;
    }
    return true;
}

void Controller::shut_down()
{
    if (m_lock) {
        release_lock();
        keep_awake_log::logger()->info("Desktop keep-awake released at exit");
    }
    m_active = 0;
    m_last_activity.reset();
    m_attempts = 0;
    m_retry_at.reset();
}

std::optional<Clock::time_point> Controller::reconcile(Clock::time_point now)
{
    bool wanted = m_enabled && (m_active > 0 || (m_last_activity && now < *m_last_activity + m_timings.idle_timeout));
    if (!wanted) {
        if (m_lock) {
            release_lock();
            keep_awake_log::logger()->info("Desktop keep-awake released after Agent activity ended");
        }
        m_attempts = 0;
        m_retry_at.reset();
        return std::nullopt;
    }

    auto note_failure = [&] {
        if (m_attempts < UINT32_MAX)
            ++m_attempts;
        auto delay = retry_delay(m_attempts, m_timings.retry_unit);
        m_retry_at = now + delay;
        return delay;
    };

    if (m_lock && m_lock->has_exited()) {
        release_lock();
        auto delay = note_failure();
        keep_awake_log::logger()->warn("Desktop keep-awake lost (lock_exited); attempt {}, retrying in {}s", m_attempts, seconds_text(delay));
    }

    if (!m_lock && (!m_retry_at || *m_retry_at <= now)) {
        std::expected<std::unique_ptr<SleepLock>, std::string> acquired = std::unexpected(std::string("inhibitor_spawn_failed"));
        if (m_factory)
            acquired = m_factory();
        if (acquired && *acquired) {
            m_lock = std::move(*acquired);
            m_attempts = 0;
            m_retry_at.reset();
            keep_awake_log::logger()->info("Desktop keep-awake acquired for Agent activity");
        } else {
            std::string reason = acquired ? std::string("inhibitor_spawn_failed") : acquired.error();
            auto delay = note_failure();
            keep_awake_log::logger()->warn("Desktop keep-awake unavailable ({}); attempt {}, retrying in {}s", reason, m_attempts, seconds_text(delay));
        }
    }

    std::optional<Clock::time_point> wake;
    auto consider = [&](Clock::time_point candidate) {
        if (!wake || candidate < *wake)
            wake = candidate;
    };
    if (m_active == 0 && m_last_activity)
        consider(*m_last_activity + m_timings.idle_timeout);
    if (!m_lock && m_retry_at)
        consider(*m_retry_at);
    if (m_lock)
        consider(now + m_timings.recheck_interval);
    return wake;
}

// ---------------------------------------------------------------------------------------------
// The message queue and the controller thread.

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Message> messages;
    bool closed = false;        // every sender is gone
    bool receiver_gone = false; // the controller has ended or never started
};

// Marks the controller as ended; a pending shutdown is answered, since the lock is released.
void end_receiver(Queue& queue)
{
    std::deque<Message> pending;
    {
        std::lock_guard lock(queue.mutex);
        queue.receiver_gone = true;
        pending.swap(queue.messages);
    }
    for (auto& message : pending)
        if (auto* shutdown = std::get_if<message::Shutdown>(&message); shutdown && shutdown->reply)
            shutdown->reply();
}

void run_controller(std::shared_ptr<Queue> queue, std::unique_ptr<Controller> controller)
{
    ::pthread_setname_np(::pthread_self(), std::string(THREAD_NAME).c_str());
    std::optional<Clock::time_point> wake;
    for (;;) {
        std::optional<Message> next;
        {
            std::unique_lock lock(queue->mutex);
            auto has_work = [&] { return !queue->messages.empty() || queue->closed; };
            if (wake)
                queue->ready.wait_until(lock, *wake, has_work);
            else
                queue->ready.wait(lock, has_work);
            if (!queue->messages.empty()) {
                next = std::move(queue->messages.front());
                queue->messages.pop_front();
            } else if (queue->closed) {
                break;
            }
        }
        if (auto* shutdown = next ? std::get_if<message::Shutdown>(&*next) : nullptr) {
            // Answer only once the controller no longer receives, so that whatever follows the
            // acknowledgement is dropped rather than queued to nobody.
            auto reply = std::move(shutdown->reply);
            controller->shut_down();
            end_receiver(*queue);
            if (reply)
                reply();
            return;
        }
        if (next)
            controller->handle(std::move(*next), Clock::now());
        wake = controller->reconcile(Clock::now());
    }
    // Every handle is gone: end as at shutdown, with nobody to answer.
    controller->shut_down();
    end_receiver(*queue);
}

} // namespace

// The sending end shared by every copy of a handle and every Activity. When the last one goes,
// the queue closes and the controller ends.
class Sender {
public:
    explicit Sender(std::shared_ptr<Queue> queue)
        : m_queue(std::move(queue))
    {
    }
    ~Sender()
    {
        {
            std::lock_guard lock(m_queue->mutex);
            m_queue->closed = true;
        }
        m_queue->ready.notify_all();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // False when nobody will receive the message.
    bool send(Message message)
    {
        {
            std::lock_guard lock(m_queue->mutex);
            if (m_queue->receiver_gone)
                return false;
            m_queue->messages.push_back(std::move(message));
        }
        m_queue->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<Queue> m_queue;
};

KeepAwake::KeepAwake(std::shared_ptr<Sender> sender, std::optional<std::filesystem::path> preference_directory)
    : m_sender(std::move(sender))
    , m_preference_directory(std::move(preference_directory))
    , m_enabled(std::make_shared<std::atomic<bool>>(true))
{
}

KeepAwake KeepAwake::start_with(std::optional<std::filesystem::path> preference_directory, Timings timings, LockFactory factory)
{
    auto queue = std::make_shared<Queue>();
    auto controller = std::make_unique<Controller>(timings, std::move(factory));
    try {
        std::thread(run_controller, queue, std::move(controller)).detach();
    } catch (const std::system_error&) {
        keep_awake_log::logger()->warn("Desktop keep-awake unavailable (thread_spawn_failed)");
        queue->receiver_gone = true;
    }
    return KeepAwake(std::make_shared<Sender>(std::move(queue)), std::move(preference_directory));
}

KeepAwake KeepAwake::without_controller(std::optional<std::filesystem::path> preference_directory)
{
    auto queue = std::make_shared<Queue>();
    queue->receiver_gone = true;
    return KeepAwake(std::make_shared<Sender>(std::move(queue)), std::move(preference_directory));
}

void KeepAwake::send(Message message) const { (void)m_sender->send(std::move(message)); }

void KeepAwake::apply(bool enabled) const
{
    m_enabled->store(enabled);
    send(message::SetEnabled { enabled });
}

void KeepAwake::touch() const { send(message::Touch {}); }

Activity KeepAwake::activity() const { return Activity(*this); }

bool KeepAwake::enabled() const { return m_enabled->load(); }

bool KeepAwake::shutdown(std::chrono::milliseconds wait) const
{
    struct Reply {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
    };
    auto reply = std::make_shared<Reply>();
    bool sent = m_sender->send(message::Shutdown { [reply] {
        {
            std::lock_guard lock(reply->mutex);
            reply->done = true;
        }
        reply->answered.notify_all();
    } });
    if (!sent)
        return false;
    std::unique_lock lock(reply->mutex);
    return reply->answered.wait_for(lock, wait, [&] { return reply->done; });
}

Activity::Activity(const KeepAwake& keep_awake)
    : m_sender(keep_awake.m_sender)
{
    (void)m_sender->send(message::ActivityStarted {});
}

Activity::Activity(Activity&& other) noexcept
    : m_sender(std::move(other.m_sender))
{
}

Activity& Activity::operator=(Activity&& other) noexcept
{
    if (this != &other) {
        end();
        m_sender = std::move(other.m_sender);
    }
    return *this;
}

Activity::~Activity() { end(); }

void Activity::end()
{
    if (m_sender)
        (void)m_sender->send(message::ActivityEnded {});
    m_sender.reset();
}

std::shared_ptr<KeepAwake> start(std::optional<std::filesystem::path> data_directory)
{
    bool enabled = read_preference(data_directory);
    auto keep_awake = std::make_shared<KeepAwake>(KeepAwake::start_with(std::move(data_directory), Timings {}, [] { return platform::lock(); }));
    keep_awake->apply(enabled);
    return keep_awake;
}

// ---------------------------------------------------------------------------------------------
// The preference file.

std::optional<bool> parse_preference(std::string_view text)
{
    // The JSON reader keeps the last of duplicate keys silently; a repeated "enabled" is ambiguous.
    int enabled_keys = 0;
    auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "enabled")
            ++enabled_keys;
        return true;
    };
    auto document = nlohmann::json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return std::nullopt;
    if (document.is_object()) {
        auto enabled = document.find("enabled");
        if (enabled_keys != 1 || enabled == document.end() || !enabled->is_boolean())
            return std::nullopt;
        return enabled->get<bool>();
    }
    if (document.is_array() && document.size() == 1 && document[0].is_boolean())
        return document[0].get<bool>();
    return std::nullopt;
}

bool read_preference(const std::optional<std::filesystem::path>& directory)
{
    if (!directory)
        return true;
    auto path = *directory / PREFERENCE_FILE_NAME;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return true;
    // The kind is checked on the open descriptor: the path may have changed since.
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > PREFERENCE_MAX_BYTES)
        return true;
    std::string text(PREFERENCE_MAX_BYTES + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > PREFERENCE_MAX_BYTES)
        return true;
    text.resize(filled);
    return parse_preference(text).value_or(true);
}

std::expected<void, std::string> save_preference(const std::optional<std::filesystem::path>& directory, bool enabled)
{
    if (!directory)
        return std::unexpected(std::string("unavailable"));
    const std::string save_failed = "save_failed";

    std::error_code error;
    std::filesystem::create_directories(*directory, error);
    if (error)
        return std::unexpected(save_failed);

    auto temporary = *directory / fmt::format(".keep-awake-{}.tmp", util::Uuid::new_v4().hyphenated());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return std::unexpected(save_failed);

    auto fail = [&] {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(save_failed);
    };

    std::string_view content = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
    while (!content.empty()) {
        ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd.get()) != 0)
        return fail();
    // A failed close may mean the data never reached the file.
    if (::close(fd.release()) != 0 && errno != EINTR) {
        ::unlink(temporary.c_str());
        return std::unexpected(save_failed);
    }
    if (::rename(temporary.c_str(), (*directory / PREFERENCE_FILE_NAME).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(save_failed);
    }
    // Best effort: make the rename itself durable.
    if (UniqueFd dir(::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        (void)::fsync(dir.get());
    return {};
}

// ---------------------------------------------------------------------------------------------
// The page commands.

std::expected<bool, std::string> get_keep_awake_enabled(const KeepAwake* keep_awake, const shell::Webview& webview)
{
    if (!keep_awake || !notifications::is_trusted_webview(webview))
        return std::unexpected(std::string(UNTRUSTED_PAGE_MESSAGE));
    return keep_awake->enabled();
}

std::expected<bool, std::string> set_keep_awake_enabled(const KeepAwake* keep_awake, const shell::Webview& webview, bool enabled)
{
    if (!keep_awake || !notifications::is_trusted_webview(webview))
        return std::unexpected(std::string(UNTRUSTED_PAGE_MESSAGE));
    auto saved = save_preference(keep_awake->preference_directory(), enabled);
    if (!saved) {
        keep_awake_log::logger()->warn("Desktop keep-awake setting not saved ({})", saved.error());
        return std::unexpected(std::string(SAVE_FAILED_MESSAGE));
    }
    keep_awake->apply(enabled);
    keep_awake_log::logger()->info("Desktop keep-awake turned {}", enabled ? "on" : "off");
    return keep_awake->enabled();
}

} // namespace vantorix::keep_awake
