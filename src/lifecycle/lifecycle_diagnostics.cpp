/*
 * Keeps a small JSON receipt on disk that describes the current launch, and at start-up reads,
 * judges and deletes the receipt left by the previous launch. LifecycleDiagnostics::start must
 * come first: it judges the old receipt before write replaces it, then writes a fresh receipt
 * marked unclean with no termination. Later, record_web_process_termination and record_clean_exit
 * rewrite the receipt under one mutex, which also guards the in-memory termination. A run that
 * never reaches record_clean_exit therefore leaves a receipt saying cleanExit false. parse_receipt
 * is the strict reader and receipt_text the writer of the same four-key format.
 */
#include "lifecycle/lifecycle_diagnostics.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "lifecycle/lifecycle_log.h"
#include "log/log.h"
#include "runtime/unique_fd.h"
#include "util/uuid.h"

namespace vantorix::lifecycle_diagnostics {

using runtime::UniqueFd;
using runtime::write_all;

namespace {

std::optional<WebProcessTermination> parse_termination(std::string_view text)
{
    // Matching goes through serialise, so only the exact lower-case strings that receipt_text
    // writes are accepted: "memory_limit" gives MemoryLimit, while "MemoryLimit" or "Memory_Limit"
    // gives nullopt.
    for (auto termination : { WebProcessTermination::None, WebProcessTermination::Crashed,
             WebProcessTermination::MemoryLimit, WebProcessTermination::Api, WebProcessTermination::Unknown })
        if (serialise(termination) == text)
            return termination;
    return std::nullopt;
}

bool is_launch_id(std::string_view text)
{
    // Only exactly 32 characters pass, each a digit or a lower-case letter a to f; an upper-case
    // hex digit or a hyphenated form fails.
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Reads at most limit + 1 bytes of a regular file without following a symbolic link; nullopt on
// any error or when the file turns out larger than limit. The kind is checked again on the open
// descriptor because the path may have been replaced since it was inspected.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t limit)
{
    // O_NONBLOCK stops the open from waiting on a FIFO placed at the path, and fstat then rejects
    // it as not regular.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The buffer holds one byte more than limit so that an oversized file shows itself. With limit
    // 256, a 300-byte file fills all 257 bytes and the check below returns nullopt, while a
    // 256-byte file reaches end of file with filled at 256.
    std::string data(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        ssize_t got = ::read(fd.get(), data.data() + filled, data.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit)
        return std::nullopt;
    data.resize(filled);
    return data;
}

// A missing or unparsable receipt gives Unknown for both halves. Otherwise cleanExit picks Clean
// or Unclean, and the stored termination is taken as it stands.
PreviousRun judge(const std::optional<Receipt>& receipt)
{
    if (!receipt)
        return { PreviousExit::Unknown, WebProcessTermination::Unknown };
    return { receipt->clean_exit ? PreviousExit::Clean : PreviousExit::Unclean, receipt->termination };
}

} // namespace

std::string_view serialise(WebProcessTermination termination)
{
    switch (termination) {
    case WebProcessTermination::None:
        return "none";
    case WebProcessTermination::Crashed:
        return "crashed";
    case WebProcessTermination::MemoryLimit:
        return "memory_limit";
    case WebProcessTermination::Api:
        return "api";
    case WebProcessTermination::Unknown:
        return "unknown";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; the
    // fallbacks in kind_name and serialise(PreviousExit) work the same way.
    return "unknown";
}

std::string_view kind_name(WebProcessTermination termination)
{
    switch (termination) {
    case WebProcessTermination::None:
        return "None";
    case WebProcessTermination::Crashed:
        return "Crashed";
    case WebProcessTermination::MemoryLimit:
        return "MemoryLimit";
    case WebProcessTermination::Api:
        return "Api";
    case WebProcessTermination::Unknown:
        return "Unknown";
    }
    return "Unknown";
}

std::string_view serialise(PreviousExit exit)
{
    switch (exit) {
    case PreviousExit::Clean:
        return "clean";
    case PreviousExit::Unclean:
        return "unclean";
    case PreviousExit::None:
        return "none";
    case PreviousExit::Unknown:
        return "unknown";
    }
    return "unknown";
}

WebProcessTermination from_native_reason(int reason)
{
    // Any value other than the three listed codes, negative ones included, becomes Unknown rather
    // than an error.
    switch (reason) {
    case 0:
        return WebProcessTermination::Crashed;
    case 1:
        return WebProcessTermination::MemoryLimit;
    case 2:
        return WebProcessTermination::Api;
    default:
        return WebProcessTermination::Unknown;
    }
}

std::optional<Receipt> parse_receipt(std::string_view text)
{
    // The JSON reader keeps the last of duplicate keys silently, so they are caught while parsing.
    std::set<std::string> keys;
    bool duplicate_key = false;
    // The callback counts only top-level keys (depth 1), so a key repeated inside a nested value
    // is not caught. It returns true, so it only watches and never drops an element.
    auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()
            && !keys.insert(parsed.get<std::string>()).second)
            duplicate_key = true;
        return true;
    };
    auto document = nlohmann::json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
    // With exceptions off, malformed text gives a discarded value instead of throwing. Requiring
    // exactly four members rejects any extra key, even when the four expected ones are present.
    if (document.is_discarded() || duplicate_key || !document.is_object() || document.size() != 4)
        return std::nullopt;

    auto version = document.find("version");
    auto launch_id = document.find("launchId");
    auto clean_exit = document.find("cleanExit");
    auto termination = document.find("webProcessTermination");
    if (version == document.end() || launch_id == document.end() || clean_exit == document.end()
        || termination == document.end())
        return std::nullopt;
    // is_number_integer accepts both signed and unsigned JSON integers but not 1.0, so a
    // floating-point version fails here.
    if (!version->is_number_integer() || !launch_id->is_string() || !clean_exit->is_boolean()
        || !termination->is_string())
        return std::nullopt;

    // The reader stores a non-negative literal such as 1 as unsigned and a negative one as signed,
    // so the matching accessor is used; either way only the value 1 passes.
    if (version->is_number_unsigned() ? version->get<std::uint64_t>() != 1 : version->get<std::int64_t>() != 1)
        return std::nullopt;
    const auto& id = launch_id->get_ref<const std::string&>();
    if (!is_launch_id(id))
        return std::nullopt;
    auto kind = parse_termination(termination->get_ref<const std::string&>());
    if (!kind)
        return std::nullopt;
    return Receipt { id, clean_exit->get<bool>(), *kind };
}

std::string receipt_text(const Receipt& receipt)
{
    // ordered_json keeps insertion order, and dump() without an indent gives compact text.
    // parse_receipt reads the result back when the launch id is well formed.
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["launchId"] = receipt.launch_id;
    document["cleanExit"] = receipt.clean_exit;
    document["webProcessTermination"] = serialise(receipt.termination);
    return document.dump();
}

PreviousRun judge_and_remove_previous_receipt(const std::filesystem::path& path)
{
    struct stat info { };
    // lstat inspects the link itself, not its target. A missing file means there was no previous
    // receipt (None, None); any other lstat error gives Unknown and leaves the path untouched.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return { PreviousExit::None, WebProcessTermination::None };
        return { PreviousExit::Unknown, WebProcessTermination::Unknown };
    }

    PreviousRun previous { PreviousExit::Unknown, WebProcessTermination::Unknown };
    // A symbolic link, a directory or a file over RECEIPT_MAX_BYTES keeps the Unknown judgement
    // but still goes on to the unlink. The read checks the size again, since the file may change
    // between the lstat and the open.
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= RECEIPT_MAX_BYTES) {
        if (auto text = read_small_regular_file(path, RECEIPT_MAX_BYTES))
            previous = judge(parse_receipt(*text));
    }

    // unlink, not a generic remove: a symbolic link goes without its target, and a directory
    // (even an empty one) is never removed as if it were a stale receipt.
    if (::unlink(path.c_str()) != 0)
        return { PreviousExit::Unknown, WebProcessTermination::Unknown };
    // Reached only when the unlink succeeded. A receipt that cannot be removed is reported as
    // Unknown even if it was judged.
    return previous;
}

LifecycleDiagnostics LifecycleDiagnostics::start(std::optional<std::filesystem::path> directory)
{
    // The judgement must come before the write below, because that write replaces the file at the
    // same path.
    auto launch_id = util::Uuid::new_v4().simple();
    PreviousRun previous { PreviousExit::Unknown, WebProcessTermination::Unknown };
    if (directory)
        previous = judge_and_remove_previous_receipt(*directory / RECEIPT_FILE_NAME);

    LifecycleDiagnostics diagnostics(std::move(launch_id), std::move(directory), previous);
    // The receipt is written as unclean with no termination. If the process dies before
    // record_clean_exit, the next start finds cleanExit false and judges the run Unclean. Without
    // a directory, write returns false, so the warning is logged and previous stays Unknown.
    if (!diagnostics.write(false, WebProcessTermination::None))
        lifecycle_log::logger()->warn("Native lifecycle receipt unavailable; continuing startup");
    return diagnostics;
}

LifecycleDiagnostics::LifecycleDiagnostics(
    std::string launch_id, std::optional<std::filesystem::path> directory, PreviousRun previous)
    : m_launch_id(std::move(launch_id))
    , m_directory(std::move(directory))
    , m_previous(previous)
{
}

// A mutex cannot be moved, so the new object gets its own. The termination is read through other's
// current_termination, under other's lock.
LifecycleDiagnostics::LifecycleDiagnostics(LifecycleDiagnostics&& other) noexcept
    : m_launch_id(std::move(other.m_launch_id))
    , m_directory(std::move(other.m_directory))
    , m_previous(other.m_previous)
    , m_termination(other.current_termination())
{
}

bool LifecycleDiagnostics::write(bool clean_exit, WebProcessTermination termination) const
{
    // No directory means no receipt at all; callers only log the false result.
    if (!m_directory)
        return false;
    const auto& directory = *m_directory;

    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return false;

    // A fresh random name for each write, opened with O_EXCL and mode 0600, keeps concurrent or
    // leftover temporaries from colliding. O_NOFOLLOW refuses a symbolic link at that name.
    auto temporary = directory / (".native-lifecycle-" + util::Uuid::new_v4().hyphenated() + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;

    auto text = receipt_text({ m_launch_id, clean_exit, termination });
    // The chain stops at the first step that fails. The content is flushed to disk before the
    // rename, so the receipt name never points at a partly written file, and rename replaces an
    // existing receipt in one step.
    bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0 && fd.close()
        && ::rename(temporary.c_str(), (directory / RECEIPT_FILE_NAME).c_str()) == 0;
    if (!written) {
        // The descriptor is closed before the temporary is unlinked. The unlink result is ignored,
        // since returning false already reports the failure.
        fd.reset();
        ::unlink(temporary.c_str());
        return false;
    }

    // Make the rename itself durable; the receipt is already in place if this fails.
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
    return true;
}

void LifecycleDiagnostics::record_web_process_termination(WebProcessTermination termination)
{
    // This line is the application's, not the receipt's: it goes to the library root target.
    log::get(log::LIB)->warn("Desktop web process terminated: {}", kind_name(termination));
    // The lock is held across the write so that the receipt always holds the termination in memory.
    std::lock_guard lock(m_termination_mutex);
    m_termination = termination;
    // The in-memory value is set before the write. It therefore stays recorded for
    // current_termination and record_clean_exit even when the receipt cannot be rewritten.
    if (!write(false, termination))
        lifecycle_log::logger()->warn("Native lifecycle receipt could not record web process termination");
}

void LifecycleDiagnostics::record_clean_exit()
{
    // Sharing the lock with record_web_process_termination orders the two calls. A termination
    // recorded first is carried into the clean-exit receipt; one recorded afterwards rewrites the
    // receipt with cleanExit false.
    std::lock_guard lock(m_termination_mutex);
    if (!write(true, m_termination))
        lifecycle_log::logger()->warn("Native lifecycle receipt could not record a clean exit");
}

WebProcessTermination LifecycleDiagnostics::current_termination() const
{
    // Readers use the same mutex as the writers, so they never see the field in the middle of an
    // update.
    std::lock_guard lock(m_termination_mutex);
    return m_termination;
}

} // namespace vantorix::lifecycle_diagnostics
