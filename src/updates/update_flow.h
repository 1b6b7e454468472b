#pragma once

// The update check with its prompts, and the schedule that runs it at launch and once a day.
// Nothing is installed without two answers from the user, a fresh look at the manifest right
// before installing, and the gate's admission. Every routine here blocks (dialogs, network):
// run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "updates/update_safety.h"
#include "updates/updater.h"

namespace vantorix::updates {

inline constexpr std::chrono::seconds CHECK_TIMEOUT { 30 };
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT { 900 };
inline constexpr std::chrono::seconds SCHEDULE_WAKE_UP { 3600 };
inline constexpr std::chrono::seconds CHECK_INTERVAL { 86400 };
inline constexpr std::string_view LAST_CHECK_FILE_NAME = "last_update_check";

// One message dialog. Without buttons it has a single OK.
struct UpdateDialog {
    std::string title = "Vantorix";
    std::string message;
    std::string kind = "info"; // "info", "warning", "error"
    std::optional<std::pair<std::string, std::string>> buttons;

    bool operator==(const UpdateDialog&) const = default;
};

// Shown while the package downloads; its Cancel button ends the flow like "Later".
class DownloadProgressView {
public:
    virtual ~DownloadProgressView() = default;
    virtual void update(std::uint64_t received, std::optional<std::uint64_t> total) = 0;
    virtual bool cancelled() const = 0;
};

enum class UpdateStop : std::uint8_t {
    NoLongerAvailable,
    DownloadFailure,
    NotPrepared,
    InstallerFailure,
    RecheckFailure,
};

// The final dialog of an abandoned flow; error is used by RecheckFailure.
UpdateDialog stop_dialog(UpdateStop stop, std::string_view error = {});

class UpdatePrompts {
public:
    virtual ~UpdatePrompts() = default;
    // Shows the dialog and blocks until it is closed. True when the first button was chosen.
    virtual bool ask(const UpdateDialog& dialog) = 0;
    // A progress dialog for the download of version; null when none can be shown.
    virtual std::unique_ptr<DownloadProgressView> download_progress(const std::string& version) = 0;
    void stop(UpdateStop stop, std::string_view error = {}) { (void)ask(stop_dialog(stop, error)); }
};

// Seconds since 1970; nullopt when the clock reads earlier.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Everything one check needs.
struct UpdateFlow {
    std::optional<std::filesystem::path> receipt_folder; // the application data directory
    std::string current_version;
    UpdaterPlatform& platform;
    UpdatePrompts& prompts;
    update_safety::UpdateGate& gate;
    std::chrono::seconds check_timeout = CHECK_TIMEOUT;
    std::chrono::seconds download_timeout = DOWNLOAD_TIMEOUT;
};

// One check with prompts and, when the user agrees, the installation. An overlapping check does
// nothing.
void check_for_updates(UpdateFlow& flow, bool automatic);

// The timestamp file's path; nullopt without a data directory.
std::optional<std::filesystem::path> get_last_update_check_file(const std::optional<std::filesystem::path>& data_dir);
// Writes now as decimal seconds since 1970 (0 before 1970); failures are logged and ignored.
void save_update_check_timestamp(const std::optional<std::filesystem::path>& file, std::chrono::system_clock::time_point now);
// Whether a day has passed since the saved time. An unreadable file makes the check due; a clock
// before 1970 never does.
bool update_check_due(const std::optional<std::filesystem::path>& file, std::chrono::system_clock::time_point now);
// Reads the timestamp text: white space trimmed, an optional "+", decimal digits; anything else
// (and overflow) is 0.
std::uint64_t parse_update_check_timestamp(std::string_view text);

// The update task: the pending-update receipt, the launch check, then an hourly wake-up that
// runs a check once a day. sleep waits for the given time and answers false to end the task
// (tests); the program's never does.
struct UpdateSchedule {
    UpdateFlow& flow;
    Clock now;
    std::function<bool(std::chrono::seconds)> sleep;
};
void verify_pending_update(UpdateFlow& flow);
void run_update_schedule(UpdateSchedule& schedule);

} // namespace vantorix::updates
