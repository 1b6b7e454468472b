#pragma once

// The update flow's dialogs, shown by the shell's native message and progress dialogs. A
// development build can record every dialog and answer them from a list, so end-to-end tests
// drive the real flow without a person.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "updates/update_flow.h"

namespace vantorix::shell {
class AppHandle;
}

namespace vantorix::updates {

struct DialogAutomation {
    // Each dialog is appended to this file as one JSON line: title, message, kind, buttons.
    std::optional<std::filesystem::path> record;
    // Button labels that answer the next dialogs in turn, instead of showing them.
    std::deque<std::string> answers;
};

class NativeUpdatePrompts final : public UpdatePrompts {
public:
    explicit NativeUpdatePrompts(shell::AppHandle& app, DialogAutomation automation = {});

    bool ask(const UpdateDialog& dialog) override;
    std::unique_ptr<DownloadProgressView> download_progress(const std::string& version) override;

private:
    shell::AppHandle& m_app;
    std::mutex m_mutex;
    DialogAutomation m_automation;
};

} // namespace vantorix::updates
