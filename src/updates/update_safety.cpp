/*
 * Implements the gate that keeps installation and running work apart, and the pending-update
 * receipt. One mutex guards the gate's counter of registered operations and its installing and
 * unconfirmed-stop flags; an Operation is a move-only guard that gives back its count exactly
 * once. The receipt is written by prepare_installation only after the gate admits the
 * installation, through a temporary file, fsync and rename. At the next start it is read without
 * following links, deleted whatever it held, and its versions compared with the running one.
 */
#include "updates/update_safety.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/unique_fd.h"
#include "updates/updates_log.h"
#include "util/uuid.h"

namespace vantorix::update_safety {

// Compilation fails if any member gains a non-trivial destructor, which would let static
// destruction tear the gate down under a late Operation.
static_assert(std::is_trivially_destructible_v<UpdateGate>, "the process-wide gate must never be destroyed");

// constinit needs the constexpr default constructor, so the gate exists before any dynamic
// initialiser can register work.
constinit UpdateGate UPDATE_GATE;

namespace {

// Upper bound used by valid_version.
constexpr std::size_t VERSION_MAX_BYTES = 80;

// Reads a regular file of at most RECEIPT_SIZE_LIMIT bytes without following a final link.
std::expected<std::string, std::string> read_small_regular_file(const std::filesystem::path& path)
{
    // O_NOFOLLOW makes the open fail on a final symbolic link, and O_NONBLOCK keeps a FIFO put at
    // the path from blocking the open.
    runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::unexpected(fmt::format("open failed: {}", std::strerror(errno)));
    // Checked again on the open descriptor: the path may have been replaced since the lstat.
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(fmt::format("fstat failed: {}", std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        return std::unexpected("not a regular file");
    if (info.st_size > static_cast<off_t>(RECEIPT_SIZE_LIMIT))
        return std::unexpected("larger than 1024 bytes");

    std::string content;
    // One byte over the limit, so a file that grew past 1024 bytes shows it in a single read.
    char buffer[RECEIPT_SIZE_LIMIT + 1];
    for (;;) {
        auto count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR)
                continue;
            return std::unexpected(fmt::format("read failed: {}", std::strerror(errno)));
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
        // The file grew after the size check.
        if (content.size() > RECEIPT_SIZE_LIMIT)
            return std::unexpected("larger than 1024 bytes");
    }
    // May be empty; parse_receipt then rejects it as invalid JSON.
    return content;
}

} // namespace

// --- Operation --------------------------------------------------------------------------------

Operation::Operation(Operation&& other) noexcept
    : m_gate(std::exchange(other.m_gate, nullptr))
{
}

// The self-assignment check matters: without it, release() would deregister this guard's own work.
// For a = std::move(b), a's count is given back, a takes b's, and b is left empty.
Operation& Operation::operator=(Operation&& other) noexcept
{
    if (this != &other) {
        release();
        m_gate = std::exchange(other.m_gate, nullptr);
    }
    return *this;
}

Operation::~Operation() { release(); }

// Clearing m_gate before calling out makes a second release, or the destructor of a moved-from
// guard, do nothing.
void Operation::release()
{
    if (auto* gate = std::exchange(m_gate, nullptr))
        gate->release_operation();
}

// --- UpdateGate -------------------------------------------------------------------------------

std::expected<Operation, std::string> UpdateGate::operation()
{
    std::lock_guard lock(m_mutex);
    // Checked under the same mutex that admit_installation sets the flag under, so no operation
    // can register after admission.
    if (m_installing)
        return std::unexpected(std::string(OPERATION_REFUSED_INSTALLING));
    ++m_active;
    return Operation(*this);
}

void UpdateGate::release_operation()
{
    std::lock_guard lock(m_mutex);
    // A count that would go below zero means a guard was released twice: a broken invariant.
    if (m_active == 0) {
        std::fputs("update_safety: operation released with no active operations\n", stderr);
        std::abort();
    }
    --m_active;
}

// Sticky: nothing in the gate clears this flag.
void UpdateGate::mark_unconfirmed_stop()
{
    std::lock_guard lock(m_mutex);
    m_unconfirmed_stop = true;
}

std::expected<void, std::string> UpdateGate::admit_installation()
{
    std::lock_guard lock(m_mutex);
    // The order picks the message: with an unconfirmed stop and two active operations, the
    // unconfirmed-stop text is returned, not the active-work text.
    if (m_installing)
        return std::unexpected(std::string(INSTALL_REFUSED_ALREADY_INSTALLING));
    if (m_unconfirmed_stop)
        return std::unexpected(std::string(INSTALL_REFUSED_UNCONFIRMED_STOP));
    if (m_active != 0)
        return std::unexpected(std::string(INSTALL_REFUSED_ACTIVE_WORK));
    // Set under the lock that did the checks, so of two concurrent admissions only one can
    // succeed.
    m_installing = true;
    return {};
}

void UpdateGate::installation_failed()
{
    std::lock_guard lock(m_mutex);
    // Only the installing flag is cleared; an unconfirmed stop keeps blocking.
    m_installing = false;
}

UpdateGate::Snapshot UpdateGate::snapshot() const
{
    std::lock_guard lock(m_mutex);
    // A copy taken under the lock; it may be stale as soon as the lock is released.
    return { m_active, m_installing, m_unconfirmed_stop };
}

// --- Receipt ----------------------------------------------------------------------------------

bool valid_version(std::string_view version)
{
    // "1.2.3-beta+7" passes; "v1.2" fails on its first character, "1.2 3" on the space.
    if (version.empty() || version.size() > VERSION_MAX_BYTES)
        return false;
    // Plain ASCII ranges, independent of the locale.
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_digit(version.front()))
        return false;
    for (char c : version)
        if (!is_digit(c) && !is_letter(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

std::string receipt_json(const Receipt& receipt)
{
    // ordered_json keeps insertion order, giving {"from":"1.4.0","target":"1.5.0"}.
    nlohmann::ordered_json json;
    json["from"] = receipt.from;
    json["target"] = receipt.target;
    return json.dump();
}

std::expected<Receipt, std::string> parse_receipt(std::string_view text)
{
    // With exceptions disabled, malformed text yields a discarded value instead of a throw.
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded())
        return std::unexpected("not valid JSON");
    if (!json.is_object())
        return std::unexpected("not a JSON object");
    // Any extra member rejects the whole receipt before the required ones are looked for.
    for (const auto& [key, value] : json.items())
        if (key != "from" && key != "target")
            return std::unexpected(fmt::format("unexpected member \"{}\"", key));
    auto from = json.find("from");
    auto target = json.find("target");
    if (from == json.end() || target == json.end())
        return std::unexpected("missing \"from\" or \"target\"");
    if (!from->is_string() || !target->is_string())
        return std::unexpected("\"from\" and \"target\" must be strings");
    // The version strings are not validated here; callers run valid_version.
    return Receipt { from->get<std::string>(), target->get<std::string>() };
}

std::expected<void, std::string> write_receipt(const std::filesystem::path& data_dir, std::string_view current_version,
    std::string_view target_version)
{
    // Equal versions are refused because the start check could not tell a finished update from an
    // unfinished one.
    if (!valid_version(current_version) || !valid_version(target_version) || current_version == target_version)
        return std::unexpected(std::string(RECEIPT_INVALID_VERSION));

    std::error_code error;
    // An existing directory is not an error for create_directories.
    std::filesystem::create_directories(data_dir, error);
    if (error) {
        updates_log::logger()->warn("Could not create the update receipt folder: {}", error.message());
        return std::unexpected(std::string(RECEIPT_FOLDER_FAILED));
    }

    // A random name keeps concurrent writers apart; O_EXCL and O_NOFOLLOW below refuse any file or
    // link already at that name.
    auto temporary = data_dir / (".update-" + util::Uuid::new_v4().hyphenated() + ".tmp");
    runtime::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        updates_log::logger()->warn("Could not create the update receipt: {}", std::strerror(errno));
        return std::unexpected(std::string(RECEIPT_WRITE_FAILED));
    }

    auto text = receipt_json({ std::string(current_version), std::string(target_version) });
    // The && chain stops at the first failing step, so errno in the warning below belongs to that
    // step and the rename happens only after the data reached disk.
    bool written = runtime::write_all(fd.get(), text) && ::fsync(fd.get()) == 0 && fd.close()
        && ::rename(temporary.c_str(), (data_dir / RECEIPT_FILE_NAME).c_str()) == 0;
    if (!written) {
        updates_log::logger()->warn("Could not save the update receipt: {}", std::strerror(errno));
        // The descriptor is closed, if still open, before the temporary is removed.
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::string(RECEIPT_WRITE_FAILED));
    }

    // The installer replaces the program next; make the rename itself durable. The receipt is
    // already in place if this fails.
    runtime::UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed directory fsync is ignored.
    if (dir)
        ::fsync(dir.get());
    return {};
}

std::expected<void, std::string> prepare_installation(UpdateGate& gate, const std::filesystem::path& data_dir,
    std::string_view current_version, std::string_view target_version)
{
    // A refused admission returns before anything is written.
    if (auto admitted = gate.admit_installation(); !admitted)
        return admitted;
    auto written = write_receipt(data_dir, current_version, target_version);
    // Without this reset, new operations would stay refused for a receipt that was never written.
    if (!written)
        gate.installation_failed();
    return written;
}

Verification verify_receipt_at_start(const std::optional<std::filesystem::path>& data_dir,
    std::string_view current_version)
{
    // Without a data directory there is nowhere a receipt could be.
    if (!data_dir)
        return {};
    auto path = *data_dir / RECEIPT_FILE_NAME;
    auto logger = updates_log::logger();

    struct stat info { };
    // lstat reports a symbolic link as itself, so a link falls to the "not a regular file" error
    // below.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        logger->warn("Could not inspect the pending update receipt: {}", std::strerror(errno));
        return { VerificationOutcome::Unavailable, std::nullopt };
    }

    // Stays the result for directories, links, FIFOs and other non-regular entries.
    std::expected<Receipt, std::string> receipt = std::unexpected("not a regular file");
    if (S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(RECEIPT_SIZE_LIMIT)) {
        auto content = read_small_regular_file(path);
        receipt = content ? parse_receipt(*content) : std::unexpected(content.error());
    } else if (S_ISREG(info.st_mode)) {
        receipt = std::unexpected("larger than 1024 bytes");
    }

    // The receipt is consumed whatever it held, so that one bad file is reported only once.
    if (::unlink(path.c_str()) != 0) {
        logger->warn("Could not delete the pending update receipt: {}", std::strerror(errno));
        return { VerificationOutcome::Unavailable, std::nullopt };
    }

    if (!receipt) {
        logger->warn("Ignoring an invalid pending update receipt: {}", receipt.error());
        return { VerificationOutcome::Unavailable, std::nullopt };
    }
    if (!valid_version(receipt->from) || !valid_version(receipt->target) || receipt->from == receipt->target) {
        logger->warn("Ignoring a pending update receipt with invalid versions");
        return { VerificationOutcome::Unavailable, std::nullopt };
    }

    // Receipt from 1.4.0 to 1.5.0: running 1.5.0 is Verified, running 1.4.0 is DidNotFinish.
    if (current_version == receipt->target)
        return { VerificationOutcome::Verified, std::move(*receipt) };
    if (current_version == receipt->from)
        return { VerificationOutcome::DidNotFinish, std::move(*receipt) };
    // Running neither version, such as 1.6.0: the receipt is already gone and nothing is reported.
    return {};
}

} // namespace vantorix::update_safety
