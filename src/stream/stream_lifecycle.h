#pragma once

// The process-wide registry of streamed commands. It holds the page generation: every started
// load of the main page advances it, and commands of an older generation are told to stop.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/watch_cell.h"

namespace vantorix::stream_lifecycle {

enum class StopRequestSource : std::uint8_t { CancelIpc = 0, DocumentInvalidation = 1, ApplicationExit = 2 };
std::string_view name(StopRequestSource source);

using ResolvedReader = runtime::WatchCell<bool>::Reader;

// One registered, unresolved command.
struct Running {
    runtime::WatchCell<StopRequestSource>::Writer stop;
    ResolvedReader resolved;
    std::uint64_t registration = 0;
    std::uint64_t generation = 0;

    // The first request wins.
    void request_stop(StopRequestSource source) { stop.set(source); }
};

class StreamLifecycle {
public:
    // The current page generation, read under the registry lock.
    std::uint64_t generation() const;

    // Advances the generation and asks every running command of an older one to stop.
    // Returns the new generation and the resolved readers of the signalled commands.
    std::pair<std::uint64_t, std::vector<ResolvedReader>> invalidate_requested_by(StopRequestSource source);

    std::size_t running_count() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Running> m_running;
    std::uint64_t m_generation = 0;
    std::uint64_t m_registrations = 0;
};

// True when every reader settled true by the deadline; polls every 10 ms (the exit sequence).
bool poll_resolved(const std::vector<ResolvedReader>& readers, std::chrono::milliseconds limit);

} // namespace vantorix::stream_lifecycle
