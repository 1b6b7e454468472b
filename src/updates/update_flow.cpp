/*
 * Runs the desktop update check, download and installation, and keeps the schedule of automatic
 * checks. A check first takes a process-wide running flag and fetches the manifest. On a newer
 * release it asks to download, and after the download it asks to install. Before installing it
 * fetches the manifest again, so only a release that is still offered and unchanged gets
 * installed. The schedule verifies a receipt left by an earlier installation, removes leftover
 * packages, checks once at launch, and then checks whenever the saved timestamp shows the interval
 * has passed.
 */
#include "updates/update_flow.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/unique_fd.h"
#include "updates/updates_log.h"
#include "util/uuid.h"

namespace vantorix::updates {

namespace {

// Appended to stop messages where the running app was left unchanged.
constexpr std::string_view TRY_AGAIN = "Your current app has not been changed. Choose Help > Check for Updates to try again.";
// A timestamp file larger than this many bytes is treated as unreadable, which makes a check due.
constexpr std::size_t TIMESTAMP_SIZE_LIMIT = 1024;

// Returns nullopt for a clock before the epoch, otherwise whole seconds, truncated.
std::optional<std::uint64_t> seconds_since_epoch(std::chrono::system_clock::time_point now)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

// Releases the check flag on every way out of a check.
struct CheckRunning {
    ~CheckRunning() { update_safety::release_check_running(); }
};

// The manifest request of the flow: no cached answer, and the download limit on the result.
std::expected<std::optional<UpdateRelease>, std::string> check_manifest(UpdateFlow& flow)
{
    auto result = flow.platform.check({ { "cache-control", "no-cache" } }, flow.check_timeout);
    if (result && *result) {
        // Header names are matched case-insensitively, so "Cache-Control" is removed as well; an
        // error or an empty result passes through unchanged.
        auto& headers = (*result)->headers;
        std::erase_if(headers, [](const auto& header) {
            std::string name = header.first;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            return name == "cache-control";
        });
        (*result)->download_timeout = flow.download_timeout;
    }
    return result;
}

// A downloaded package kept with the release it was downloaded for, so a later recheck can be
// compared against it.
struct Pending {
    UpdateRelease release;
    DownloadedPackage package;
};

enum class InstallOutcome : std::uint8_t { Ended,
    TryAgain };

// Admission, receipt, a last verification and the installer. TryAgain: the user chose
// "Install now" after a refusal, so the loop checks the manifest again with the same download.
InstallOutcome install(UpdateFlow& flow, Pending& pending)
{
    // Without a receipt folder no installation can be prepared, so the flow stops with NotPrepared
    // and starts nothing.
    if (!flow.receipt_folder) {
        flow.prompts.stop(UpdateStop::NotPrepared);
        return InstallOutcome::Ended;
    }
    auto prepared = update_safety::prepare_installation(flow.gate, *flow.receipt_folder, flow.current_version, pending.release.version);
    if (!prepared) {
        UpdateDialog dialog;
        dialog.title = "Update not started";
        dialog.message = fmt::format("{}\n\nChoose Install now to try again. Desktop will close.", prepared.error());
        dialog.buttons = { "Install now", "Later" };
        return flow.prompts.ask(dialog) ? InstallOutcome::TryAgain : InstallOutcome::Ended;
    }
    // The package is verified against the rechecked release right before the installer runs, and
    // the installer runs only if that passes. Either failure marks the gate failed and shows the
    // installer-failure stop.
    auto installed = flow.platform.verify(pending.release, pending.package);
    if (installed)
        installed = flow.platform.install(pending.package);
    if (!installed) {
        updates_log::logger()->error("Desktop update installation failed: {}", installed.error());
        flow.gate.installation_failed();
        flow.prompts.stop(UpdateStop::InstallerFailure);
        return InstallOutcome::Ended;
    }
    // The package is discarded only after a successful install, before the restart.
    pending.package.discard();
    flow.platform.restart();
    return InstallOutcome::Ended;
}

void offer_and_install(UpdateFlow& flow, const UpdateRelease& offered)
{
    updates_log::logger()->info("Update available: {}", offered.version);
    UpdateDialog offer;
    offer.title = "Update Available";
    offer.message = fmt::format("Version {} is available. Download the update? You will be asked before anything is installed.", offered.version);
    offer.buttons = { "Download", "Not now" };
    if (!flow.prompts.ask(offer))
        return;

    // Empty on the first pass; after the user accepts installing, it holds the release and its
    // download.
    std::optional<Pending> pending;
    for (;;) {
        auto rechecked = check_manifest(flow);
        if (!rechecked) {
            updates_log::logger()->warn("Desktop update recheck failed: {}", rechecked.error());
            flow.prompts.stop(UpdateStop::RecheckFailure, rechecked.error());
            return;
        }
        if (!*rechecked) {
            flow.prompts.stop(UpdateStop::NoLongerAvailable);
            return;
        }
        UpdateRelease release = std::move(**rechecked);

        // Installs only when the rechecked release is the same one that was downloaded. TryAgain
        // goes round to check the manifest once more with the same package.
        if (pending && pending->release.same_release(release)) {
            if (install(flow, *pending) == InstallOutcome::TryAgain)
                continue;
            return;
        }
        // A changed release drops the old download, and the new release is downloaded instead.
        if (pending) {
            updates_log::logger()->info("Desktop update changed from {} to {} before installation", pending->release.version, release.version);
            pending.reset();
        }

        std::expected<DownloadedPackage, DownloadFailure> downloaded;
        {
            // The progress view lives only in this block, so it is destroyed before the outcome is
            // handled or another dialog is shown.
            auto progress = flow.prompts.download_progress(release.version);
            // Returning false asks the download to stop; without a progress view the download
            // always continues.
            downloaded = flow.platform.download(release, [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
                if (!progress)
                    return true;
                progress->update(received, total);
                return !progress->cancelled();
            });
        }
        // A cancel is the user's choice, so it ends with only a log line and no stop dialog.
        if (!downloaded && downloaded.error().cancelled) {
            updates_log::logger()->info("Desktop update download cancelled");
            return;
        }
        if (!downloaded) {
            updates_log::logger()->warn("Desktop update download or signature verification failed: {}", downloaded.error().message);
            flow.prompts.stop(UpdateStop::DownloadFailure);
            return;
        }

        UpdateDialog ready;
        ready.title = "Ready to install";
        ready.message = fmt::format("Install version {}? Desktop will close. Save your work and close terminal sessions first. It will not "
                                    "install while local commands or file operations are active. If Desktop does not reopen, open it "
                                    "yourself to confirm the version.",
            release.version);
        ready.buttons = { "Install now", "Later" };
        if (!flow.prompts.ask(ready))
            return; // the download is discarded with it
        // Accepting does not install yet: the next pass rechecks the manifest and installs only if
        // the release is unchanged.
        pending = Pending { std::move(release), std::move(*downloaded) };
    }
}

} // namespace

UpdateDialog stop_dialog(UpdateStop stop, std::string_view error)
{
    UpdateDialog dialog;
    // Only RecheckFailure uses the error text; NoLongerAvailable keeps the dialog's default kind.
    switch (stop) {
    case UpdateStop::NoLongerAvailable:
        dialog.title = "No Updates";
        dialog.message = fmt::format("The update is no longer available. {}", TRY_AGAIN);
        break;
    case UpdateStop::DownloadFailure:
        dialog.kind = "error";
        dialog.title = "Update download failed";
        dialog.message = fmt::format("The update could not be downloaded or verified. {}", TRY_AGAIN);
        break;
    case UpdateStop::NotPrepared:
        dialog.kind = "error";
        dialog.title = "Update not started";
        dialog.message = "The update could not be prepared. No installation was started.";
        break;
    case UpdateStop::InstallerFailure:
        dialog.kind = "error";
        dialog.title = "Update did not finish";
        dialog.message = "The installer reported an error, and Desktop cannot confirm what changed. Close and reopen Vantorix Desktop to "
                         "check its version before trying again.";
        break;
    case UpdateStop::RecheckFailure:
        dialog.kind = "error";
        dialog.title = "Update Error";
        dialog.message = fmt::format("Failed to check for updates: {}\n\n{}", error, TRY_AGAIN);
        break;
    }
    return dialog;
}

void check_for_updates(UpdateFlow& flow, bool automatic)
{
    // If another check holds the flag, this one returns at once without a dialog, even when the
    // user asked for it.
    if (!update_safety::try_acquire_check_running())
        return;
    CheckRunning release;

    auto checked = check_manifest(flow);
    if (!checked) {
        // Automatic checks only log failures and the no-update result; a manual check also shows a
        // dialog.
        if (automatic) {
            updates_log::logger()->warn("Auto-update check failed: {}", checked.error());
        } else {
            updates_log::logger()->error("Failed to check for updates: {}", checked.error());
            UpdateDialog dialog;
            dialog.kind = "error";
            dialog.title = "Update Error";
            dialog.message = fmt::format("Failed to check for updates: {}", checked.error());
            (void)flow.prompts.ask(dialog);
        }
        return;
    }
    if (!*checked) {
        if (automatic) {
            updates_log::logger()->info("No updates available (auto-check)");
        } else {
            updates_log::logger()->info("No updates available");
            UpdateDialog dialog;
            dialog.title = "No Updates";
            dialog.message = "You're running the latest version.";
            (void)flow.prompts.ask(dialog);
        }
        return;
    }
    offer_and_install(flow, **checked);
}

std::optional<std::filesystem::path> get_last_update_check_file(const std::optional<std::filesystem::path>& data_dir)
{
    if (!data_dir)
        return std::nullopt;
    // The timestamp file sits directly in the given directory; the schedule passes the receipt
    // folder here.
    return *data_dir / LAST_CHECK_FILE_NAME;
}

void save_update_check_timestamp(const std::optional<std::filesystem::path>& file, std::chrono::system_clock::time_point now)
{
    auto warn = [](const std::string& error) { updates_log::logger()->warn("Failed to save update check timestamp: {}", error); };
    if (!file) {
        warn("the application data directory is unavailable");
        return;
    }
    std::error_code ignored;
    // Errors are ignored here; a missing directory shows up as the open below failing.
    std::filesystem::create_directories(file->parent_path(), ignored);

    // A clock before the epoch is saved as 0, which makes the next check due at once.
    std::string text = std::to_string(seconds_since_epoch(now).value_or(0));
    // A uniquely named temporary file in the same directory is written and then renamed over the
    // target, so a reader sees the old or the new contents, not a partial write. O_EXCL and
    // O_NOFOLLOW refuse an existing file or link at that name.
    auto temporary = file->parent_path() / fmt::format(".last-update-check-{}.tmp", util::Uuid::new_v4().hyphenated());
    runtime::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        warn(std::strerror(errno));
        return;
    }
    if (!runtime::write_all(fd.get(), text) || !fd.close() || ::rename(temporary.c_str(), file->c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it.
        int error = errno;
        ::unlink(temporary.c_str());
        warn(std::strerror(error));
    }
}

// Trims ASCII whitespace and one leading '+', then accepts only digits: " +42\n" gives 42. "-5",
// "4x", empty text or a value beyond 64 bits gives 0.
std::uint64_t parse_update_check_timestamp(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

bool update_check_due(const std::optional<std::filesystem::path>& file, std::chrono::system_clock::time_point now)
{
    // With no known file, a check is always due.
    if (!file)
        return true;
    // O_NONBLOCK keeps the open of a FIFO from blocking, and the S_ISREG test then rejects it. Any
    // file that cannot be opened, is not regular or is over the limit makes the check due.
    runtime::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info { };
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > TIMESTAMP_SIZE_LIMIT)
        return true;
    // The buffer is one byte larger than the limit. A read that fills it means the file grew past
    // the limit after fstat, so the check is due.
    std::string text(TIMESTAMP_SIZE_LIMIT + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        ssize_t count = ::read(fd.get(), text.data() + length, text.size() - length);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return true;
        if (count == 0)
            break;
        length += static_cast<std::size_t>(count);
        if (length == text.size())
            return true;
    }
    text.resize(length);

    auto seconds = seconds_since_epoch(now);
    // A clock before the epoch never makes a check due.
    if (!seconds)
        return false;
    std::uint64_t saved = parse_update_check_timestamp(text);
    // A saved time ahead of now counts as no elapsed time, so no check is due until the clock
    // passes it. An unparsable file reads as 0 and makes the check due.
    std::uint64_t elapsed = *seconds > saved ? *seconds - saved : 0;
    return elapsed >= static_cast<std::uint64_t>(CHECK_INTERVAL.count());
}

void verify_pending_update(UpdateFlow& flow)
{
    auto verification = update_safety::verify_receipt_at_start(flow.receipt_folder, flow.current_version);
    switch (verification.outcome) {
    case update_safety::VerificationOutcome::NothingToDo:
        return;
    case update_safety::VerificationOutcome::Verified:
        updates_log::logger()->info("Desktop update verified after restart: {}", flow.current_version);
        return;
    case update_safety::VerificationOutcome::Unavailable:
        updates_log::logger()->warn("Desktop update verification unavailable; continuing startup");
        return;
    // Without a receipt, the message uses generic wording for the target and the running version
    // for the source.
    case update_safety::VerificationOutcome::DidNotFinish: {
        UpdateDialog dialog;
        dialog.kind = "warning";
        dialog.title = "Update needs another attempt";
        dialog.message = fmt::format("The update to {} did not finish. This app is still version {}. You can try the update again.",
            verification.receipt ? verification.receipt->target : std::string("the new version"),
            verification.receipt ? verification.receipt->from : flow.current_version);
        (void)flow.prompts.ask(dialog);
        return;
    }
    }
}

void run_update_schedule(UpdateSchedule& schedule)
{
    verify_pending_update(schedule.flow);
    // Downloads left behind by a process that ended mid-flow; never one a running check owns.
    if (schedule.flow.receipt_folder && update_safety::try_acquire_check_running()) {
        CheckRunning release;
        std::error_code error;
        // Iteration stops at the first directory error; removal errors are ignored file by file.
        for (std::filesystem::directory_iterator it(*schedule.flow.receipt_folder, error), end; !error && it != end; it.increment(error)) {
            auto name = it->path().filename().string();
            std::error_code ignored;
            if (name.starts_with(".update-package-") && name.ends_with(".deb"))
                std::filesystem::remove(it->path(), ignored);
        }
    }

    auto file = get_last_update_check_file(schedule.flow.receipt_folder);
    updates_log::logger()->info("Running update check on launch");
    // The timestamp is saved before the check, so a failed or slow check still counts toward the
    // interval.
    save_update_check_timestamp(file, schedule.now());
    check_for_updates(schedule.flow, true);

    // Each wake-up runs a check only when update_check_due says the interval has passed; the loop
    // ends when sleep returns false.
    while (schedule.sleep(SCHEDULE_WAKE_UP)) {
        if (!update_check_due(file, schedule.now()))
            continue;
        updates_log::logger()->info("Running scheduled update check (24h interval)");
        save_update_check_timestamp(file, schedule.now());
        check_for_updates(schedule.flow, true);
    }
}

} // namespace vantorix::updates
