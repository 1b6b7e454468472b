#include "files/beneath.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace vantorix::beneath {

using runtime::UniqueFd;

std::string os_error_text(Errno error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

namespace {

constinit std::atomic<Resolution> RESOLUTION { Resolution::Automatic };

// Symbolic links followed in one resolution before it fails as a loop, as the kernel does.
constexpr int MAX_LINKS = 40;
// openat2 answers EAGAIN when a rename raced a ".." in the resolution; it is safe to try again,
// and a bound keeps a hostile renamer from holding a thread forever.
constexpr int MAX_EAGAIN_RETRIES = 10000;

constexpr std::uint64_t RESOLVE_FLAGS = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

long raw_openat2(int dir, const char* path, int flags, mode_t mode)
{
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_FLAGS;
    long fd;
    int tries = 0;
    do
        fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    while (fd < 0 && (errno == EAGAIN || errno == EINTR) && ++tries < MAX_EAGAIN_RETRIES);
    return fd;
}

// Set when an openat2 call answered ENOSYS after the probe said yes (a filter installed later).
constinit std::atomic<bool> KERNEL_REFUSED { false };

// Whether the kernel lets us use openat2 at all: old kernels answer ENOSYS, and some sandboxes'
// seccomp filters ENOSYS or EPERM. Asked once with a harmless open, so a genuine EPERM of a real
// open later (an immutable file) is reported as what it is.
bool kernel_available()
{
    static const bool AVAILABLE = [] {
        long fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        return errno != ENOSYS && errno != EPERM;
    }();
    return AVAILABLE && !KERNEL_REFUSED.load();
}

// In the automatic mode, whether a kernel answer means the walk has to do the work instead.
// ENOSYS is never an answer about the path, only about the call.
bool refused_by_kernel(Errno error)
{
    if (error != ENOSYS || RESOLUTION.load() != Resolution::Automatic)
        return false;
    KERNEL_REFUSED.store(true);
    return true;
}

bool use_kernel()
{
    switch (RESOLUTION.load()) {
    case Resolution::Kernel:
        return true;
    case Resolution::Walk:
        return false;
    case Resolution::Automatic:
        break;
    }
    return kernel_available();
}

std::expected<UniqueFd, Errno> kernel_open(int dir, const std::string& path, int flags, mode_t mode)
{
    long fd = raw_openat2(dir, path.c_str(), flags, mode);
    if (fd < 0)
        return std::unexpected(errno);
    return UniqueFd(static_cast<int>(fd));
}

std::expected<UniqueFd, Errno> duplicate(int fd)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::unexpected(errno);
    return UniqueFd(copy);
}

// mkdirat inside a handle we hold, so the new directory is made where we resolved, whatever
// happens to the names around it. An existing entry is left for the next resolution to judge.
std::expected<void, Errno> make_directory(int dir, const std::string& name)
{
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(errno);
    return {};
}

std::expected<UniqueFd, Errno> kernel_resolve(int root, const std::vector<std::string>& components, bool create)
{
    std::string prefix;
    for (const auto& component : components)
        prefix += (prefix.empty() ? "" : "/") + component;
    auto whole = kernel_open(root, prefix, O_PATH | O_DIRECTORY, 0);
    if (whole || !create || whole.error() != ENOENT)
        return whole;

    // Something is missing: go one component at a time, making each missing directory inside
    // the handle of its parent, and resolve every prefix again from the root so that a link
    // that appeared meanwhile is judged by the kernel.
    auto current = duplicate(root);
    if (!current)
        return current;
    prefix.clear();
    for (const auto& component : components) {
        prefix += (prefix.empty() ? "" : "/") + component;
        auto next = kernel_open(root, prefix, O_PATH | O_DIRECTORY, 0);
        if (!next && next.error() == ENOENT) {
            if (auto made = make_directory(current->get(), component); !made)
                return std::unexpected(made.error());
            next = kernel_open(root, prefix, O_PATH | O_DIRECTORY, 0);
        }
        if (!next)
            return next;
        current = std::move(next);
    }
    return current;
}

std::vector<std::string> split(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::expected<UniqueFd, Errno> walk_resolve(int root, const std::vector<std::string>& components, bool create)
{
    struct Step {
        std::string name;
        bool from_link;
    };
    std::deque<Step> pending;
    for (const auto& component : components)
        pending.push_back({ component, false });

    std::vector<UniqueFd> stack;
    auto base = duplicate(root);
    if (!base)
        return base;
    stack.push_back(std::move(*base));
    int links = 0;

    while (!pending.empty()) {
        Step step = std::move(pending.front());
        pending.pop_front();
        if (step.name.empty() || step.name == ".")
            continue;
        if (step.name == "..") {
            // Taken from our own stack: the kernel's ".." would follow a directory that was moved
            // out of the root.
            if (stack.size() == 1)
                return std::unexpected(EXDEV);
            stack.pop_back();
            continue;
        }
        int top = stack.back().get();
        UniqueFd entry(::openat(top, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry && errno == ENOENT && create && !step.from_link) {
            if (auto made = make_directory(top, step.name); !made)
                return std::unexpected(made.error());
            entry.reset(::openat(top, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!entry)
            return std::unexpected(errno);
        struct stat status { };
        if (::fstat(entry.get(), &status) != 0)
            return std::unexpected(errno);
        if (S_ISDIR(status.st_mode)) {
            stack.push_back(std::move(entry));
            continue;
        }
        if (!S_ISLNK(status.st_mode))
            return std::unexpected(ENOTDIR);
        if (++links > MAX_LINKS)
            return std::unexpected(ELOOP);
        // Read the link through the handle we hold, so it is this link's target, not a
        // replacement's.
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlinkat(entry.get(), "", target.data(), target.size());
        if (length < 0)
            return std::unexpected(errno);
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            return std::unexpected(ENOENT);
        if (target.front() == '/')
            return std::unexpected(EXDEV);
        auto parts = split(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            pending.push_front({ std::move(*it), true });
    }
    return std::move(stack.back());
}

bool single_component(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

} // namespace

void set_resolution(Resolution resolution) { RESOLUTION.store(resolution); }
Resolution resolution() { return RESOLUTION.load(); }
bool kernel_resolution_available() { return kernel_available(); }

std::expected<UniqueFd, Errno> open_root(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return std::unexpected(EINVAL);
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errno);
    return fd;
}

std::expected<UniqueFd, Errno> resolve_directory(int root, const std::vector<std::string>& components, bool create)
{
    for (const auto& component : components)
        if (!single_component(component))
            return std::unexpected(EINVAL);
    if (components.empty())
        return duplicate(root);
    if (use_kernel()) {
        auto resolved = kernel_resolve(root, components, create);
        if (resolved || !refused_by_kernel(resolved.error()))
            return resolved;
    }
    return walk_resolve(root, components, create);
}

std::expected<UniqueFd, Errno> open_in(int dir, const std::string& name, int flags, mode_t mode)
{
    if (!single_component(name))
        return std::unexpected(EINVAL);
    if (use_kernel()) {
        auto opened = kernel_open(dir, name, flags | O_NOFOLLOW, mode);
        if (opened || !refused_by_kernel(opened.error()))
            return opened;
    }
    // One plain name inside a handle: nothing to resolve but the name itself, never followed.
    UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return std::unexpected(errno);
    return fd;
}

} // namespace vantorix::beneath
