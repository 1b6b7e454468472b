#pragma once

// The program's update service: the updater, the native prompts and the flow, built once at
// set-up and kept as a shared state, so the schedule task and the Help menu's check share them.

#include <functional>
#include <memory>

#include "updates/native_prompts.h"
#include "updates/update_flow.h"
#include "updates/updater.h"

namespace vantorix::shell {
class AppHandle;
}

namespace vantorix::updates {

class UpdateService {
public:
    using SpawnBlocking = std::function<void(std::function<void()>)>;

    // development_build: the endpoint, key and dialogs may be redirected by the environment
    // (VANTORIX_UPDATE_URL, VANTORIX_UPDATE_PUBKEY, VANTORIX_UPDATE_DIALOG_RECORD,
    // VANTORIX_UPDATE_DIALOG_ANSWERS); a release build ignores them.
    UpdateService(shell::AppHandle& app, bool development_build, SpawnBlocking spawn_blocking);
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // The update task, for the life of the process.
    void start_schedule();
    // The Help menu's "Check for Updates…".
    void check_now();

private:
    SpawnBlocking m_spawn_blocking;
    Updater m_updater;
    NativeUpdatePrompts m_prompts;
    UpdateFlow m_flow;
    UpdateSchedule m_schedule;
};

} // namespace vantorix::updates
