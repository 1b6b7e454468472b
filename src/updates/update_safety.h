#pragma once

// Keeps updates and running work apart. Every piece of work that an installation would cut off
// (a streamed command, a terminal session, a file change) holds an Operation for as long as it
// runs; the installer asks the same gate for admission. A stop that could not be confirmed blocks
// installations for the rest of the session.
//
// The pending-update receipt, written just before the installer runs, lets the next start tell
// whether the update took effect.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::update_safety {

inline constexpr std::string_view OPERATION_REFUSED_INSTALLING
    = "Desktop is installing an update. Reopen the app before retrying.";
inline constexpr std::string_view INSTALL_REFUSED_ALREADY_INSTALLING = "An update is already being installed.";
inline constexpr std::string_view INSTALL_REFUSED_UNCONFIRMED_STOP
    = "Desktop could not confirm a command stopped. Updates are blocked for this session. Finish or close any "
      "remaining commands, then close and reopen Desktop before updating.";
inline constexpr std::string_view INSTALL_REFUSED_ACTIVE_WORK
    = "Desktop will not install while commands, terminal sessions, or file operations are active. Your current "
      "work has not been stopped. To finish it first, choose Later, then Help > Check for Updates.";
inline constexpr std::string_view RECEIPT_INVALID_VERSION = "Invalid update version";
inline constexpr std::string_view RECEIPT_FOLDER_FAILED = "Could not prepare update verification";
inline constexpr std::string_view RECEIPT_WRITE_FAILED
    = "Could not save update verification. The update was not started.";

class UpdateGate;

// One registered piece of work. Dropping it, on any path, deregisters the work.
class [[nodiscard]] Operation {
public:
    Operation(Operation&& other) noexcept;
    Operation& operator=(Operation&& other) noexcept;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation();

private:
    friend class UpdateGate;
    explicit Operation(UpdateGate& gate)
        : m_gate(&gate)
    {
    }
    void release();

    UpdateGate* m_gate = nullptr;
};

class UpdateGate {
public:
    struct Snapshot {
        std::uint64_t active_operations = 0;
        bool installing = false;
        bool unconfirmed_stop = false;
    };

    constexpr UpdateGate() = default;
    UpdateGate(const UpdateGate&) = delete;
    UpdateGate& operator=(const UpdateGate&) = delete;

    // Registers work, or answers the refusal text that the caller hands to the page unchanged.
    [[nodiscard]] std::expected<Operation, std::string> operation();

    // A stopped command or process group could not be confirmed gone. Never cleared.
    void mark_unconfirmed_stop();

    // On success the installing flag is set and new operations are refused from then on.
    [[nodiscard]] std::expected<void, std::string> admit_installation();

    // Any step after admission failed (versions, receipt, verification, installer).
    void installation_failed();

    Snapshot snapshot() const;

private:
    friend class Operation;
    void release_operation();

    mutable std::mutex m_mutex;
    std::uint64_t m_active = 0;
    bool m_installing = false;
    bool m_unconfirmed_stop = false;
};

// The process-wide gate. Constant-initialised and trivially destructible, so an Operation dropped
// by a thread that outlives static destruction still finds it intact.
extern constinit UpdateGate UPDATE_GATE;

// Only one update check runs at a time: try-acquire is one compare-and-swap, release one store.
inline constinit std::atomic<bool> CHECK_RUNNING { false };
inline bool try_acquire_check_running()
{
    bool expected = false;
    return CHECK_RUNNING.compare_exchange_strong(expected, true);
}
inline void release_check_running() { CHECK_RUNNING.store(false); }

// --- Pending-update receipt -------------------------------------------------------------------

inline constexpr std::string_view RECEIPT_FILE_NAME = "pending-desktop-update.json";
inline constexpr std::size_t RECEIPT_SIZE_LIMIT = 1024;

// 1 to 80 bytes, an ASCII digit first, then only ASCII letters, digits, '+', '-' and '.'.
bool valid_version(std::string_view version);

struct Receipt {
    std::string from;   // the version that was running when the installation started
    std::string target; // the version being installed

    bool operator==(const Receipt&) const = default;
};

// Compact JSON with "from" first.
std::string receipt_json(const Receipt& receipt);
// A JSON object with exactly the string members "from" and "target"; the error says what is wrong.
std::expected<Receipt, std::string> parse_receipt(std::string_view text);

// Writes the receipt atomically into data_dir (created when missing): an exclusive 0600 temporary
// ".update-<uuid>.tmp", flushed to stable storage, then renamed over any older receipt.
std::expected<void, std::string> write_receipt(const std::filesystem::path& data_dir, std::string_view current_version,
    std::string_view target_version);

// The installer's preparation: admission by the gate, then the receipt. If the receipt fails, the
// installing flag is cleared again before the message is returned.
std::expected<void, std::string> prepare_installation(UpdateGate& gate, const std::filesystem::path& data_dir,
    std::string_view current_version, std::string_view target_version);

enum class VerificationOutcome : std::uint8_t {
    NothingToDo,
    Verified,     // running the target version: the update took effect
    DidNotFinish, // still running the version the update started from
    Unavailable,  // a receipt existed but could not be read, trusted or deleted
};

struct Verification {
    VerificationOutcome outcome = VerificationOutcome::NothingToDo;
    // The receipt's versions, for Verified and DidNotFinish.
    std::optional<Receipt> receipt;
};

// Reads and deletes the receipt at start. data_dir is empty when the application data directory
// could not be resolved. Never fails: a receipt that cannot be handled is reported as Unavailable.
Verification verify_receipt_at_start(const std::optional<std::filesystem::path>& data_dir,
    std::string_view current_version);

} // namespace vantorix::update_safety
