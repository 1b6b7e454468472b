#pragma once

// Native lifecycle diagnostics: a small receipt ("native-lifecycle.json") that always describes
// the current launch, and the judgement of the previous run made once at start-up.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::lifecycle_diagnostics {

inline constexpr std::string_view RECEIPT_FILE_NAME = "native-lifecycle.json";
inline constexpr std::size_t RECEIPT_MAX_BYTES = 256;

enum class WebProcessTermination : std::uint8_t { None = 0,
    Crashed = 1,
    MemoryLimit = 2,
    Api = 3,
    Unknown = 4 };
enum class PreviousExit : std::uint8_t { Clean = 0,
    Unclean = 1,
    None = 2,
    Unknown = 3 };

std::string_view serialise(WebProcessTermination termination); // "none", "crashed", "memory_limit", "api", "unknown"
std::string_view kind_name(WebProcessTermination termination); // "None", "Crashed", "MemoryLimit", "Api", "Unknown"
std::string_view serialise(PreviousExit exit);                 // "clean", "unclean", "none", "unknown"
// Native web-view termination reason (0 crashed, 1 memory limit, 2 api, anything else unknown).
WebProcessTermination from_native_reason(int reason);

// The judgement of a previous receipt.
struct PreviousRun {
    PreviousExit exit = PreviousExit::Unknown;
    WebProcessTermination termination = WebProcessTermination::Unknown;
};

// Judges the receipt at path (not following a symbolic link) and removes it, as start-up does.
PreviousRun judge_and_remove_previous_receipt(const std::filesystem::path& path);
// Parses receipt text strictly; nullopt for anything that is not a valid version-1 receipt.
struct Receipt {
    std::string launch_id;
    bool clean_exit = false;
    WebProcessTermination termination = WebProcessTermination::None;
};
std::optional<Receipt> parse_receipt(std::string_view text);
// The compact receipt text, keys in order version, launchId, cleanExit, webProcessTermination.
std::string receipt_text(const Receipt& receipt);

class LifecycleDiagnostics {
public:
    // Start-up: new launch id, judge and remove the previous receipt, write this launch's receipt
    // (warning when it cannot be written). directory is nullopt when the data directory is unknown.
    static LifecycleDiagnostics start(std::optional<std::filesystem::path> directory);

    LifecycleDiagnostics(std::string launch_id, std::optional<std::filesystem::path> directory, PreviousRun previous);
    LifecycleDiagnostics(LifecycleDiagnostics&& other) noexcept;

    // Rewrites the receipt atomically; true when the new receipt is in place.
    bool write(bool clean_exit, WebProcessTermination termination) const;

    // Web-process watch: logs "Desktop web process terminated: <kind name>" (warn, target
    // vantorix_desktop_lib), then records the termination in memory and in the receipt under the
    // termination mutex, logging a failed write. The caller only advances the page generation.
    void record_web_process_termination(WebProcessTermination termination);
    // Exit sequence: records a clean exit with the current termination.
    void record_clean_exit();

    const std::string& launch_id() const { return m_launch_id; }
    const std::optional<std::filesystem::path>& directory() const { return m_directory; }
    PreviousExit previous_exit() const { return m_previous.exit; }
    WebProcessTermination previous_termination() const { return m_previous.termination; }
    WebProcessTermination current_termination() const;

private:
    std::string m_launch_id;
    std::optional<std::filesystem::path> m_directory;
    PreviousRun m_previous;
    mutable std::mutex m_termination_mutex;
    WebProcessTermination m_termination = WebProcessTermination::None;
};

} // namespace vantorix::lifecycle_diagnostics
