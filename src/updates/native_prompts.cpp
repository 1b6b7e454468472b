/*
 * Implements the update flow's prompts with the shell's native dialogs. ask first uses the
 * DialogAutomation under the mutex: it appends the dialog as a JSON line to the record file and
 * answers from the queued labels while any remain. Otherwise it queues a message dialog on the
 * main thread and blocks on a promise until that dialog's callback sets it. download_progress
 * opens a shell progress dialog and wraps it in a view that the download callback updates and
 * polls for cancellation.
 */
#include "updates/native_prompts.h"

#include <fcntl.h>
#include <future>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/unique_fd.h"
#include "shell/progress_dialog.h"
#include "shell/shell.h"
#include "updates/updates_log.h"

namespace vantorix::updates {

namespace {

// Decimal megabytes with one decimal place: 1,500,000 bytes gives "1.5 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

class NativeProgressView final : public DownloadProgressView {
public:
    explicit NativeProgressView(std::unique_ptr<shell::ProgressDialog> dialog)
        : m_dialog(std::move(dialog))
    {
    }
    void update(std::uint64_t received, std::optional<std::uint64_t> total) override
    {
        // With a known nonzero total the bar shows the fraction: 5,000,000 of 20,000,000 bytes
        // gives 0.25 and "5.0 MB of 20.0 MB". An unknown or zero total gives an indeterminate bar
        // with only the received size.
        if (total && *total > 0)
            m_dialog->set_progress(static_cast<double>(received) / static_cast<double>(*total),
                fmt::format("{} of {}", megabytes(received), megabytes(*total)));
        else
            m_dialog->set_progress(std::nullopt, megabytes(received));
    }
    bool cancelled() const override { return m_dialog->cancelled(); }

private:
    std::unique_ptr<shell::ProgressDialog> m_dialog;
};

} // namespace

NativeUpdatePrompts::NativeUpdatePrompts(shell::AppHandle& app, DialogAutomation automation)
    : m_app(app)
    , m_automation(std::move(automation))
{
}

bool NativeUpdatePrompts::ask(const UpdateDialog& dialog)
{
    {
        // The lock covers only the automation state, so the wait for a native dialog below happens
        // without it.
        std::lock_guard lock(m_mutex);
        if (m_automation.record) {
            nlohmann::ordered_json line = { { "title", dialog.title }, { "message", dialog.message }, { "kind", dialog.kind } };
            line["buttons"] = dialog.buttons ? nlohmann::ordered_json::array({ dialog.buttons->first, dialog.buttons->second })
                                             : nlohmann::ordered_json::array({ "OK" });
            runtime::UniqueFd fd(::open(m_automation.record->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
            if (!fd || !runtime::write_all(fd.get(), line.dump() + "\n"))
                updates_log::logger()->warn("Could not record the update dialog {}", dialog.title);
        }
        if (!m_automation.answers.empty()) {
            std::string answer = std::move(m_automation.answers.front());
            m_automation.answers.pop_front();
            // A queued answer accepts only when it equals the first button's label, or "OK" for a
            // dialog without buttons; any other label declines.
            return answer == (dialog.buttons ? dialog.buttons->first : std::string("OK"));
        }
    }

    shell::MessageDialogOptions options;
    options.title = dialog.title;
    options.message = dialog.message;
    options.kind = dialog.kind;
    if (dialog.buttons) {
        options.ok_label = dialog.buttons->first;
        options.cancel_label = dialog.buttons->second;
    } else {
        options.ok_label = "OK";
    }
    // The update task waits here until the dialog is closed.
    auto answered = std::make_shared<std::promise<bool>>();
    auto answer = answered->get_future();
    bool queued = m_app.run_on_main([this, answered, options = std::move(options)]() mutable {
        m_app.dialogs().message(std::move(options), [answered](bool first) { answered->set_value(first); });
    });
    // When the main thread does not take the task, the dialog counts as declined.
    if (!queued)
        return false;
    return answer.get();
}

std::unique_ptr<DownloadProgressView> NativeUpdatePrompts::download_progress(const std::string& version)
{
    auto* dialogs = m_app.state<shell::ProgressDialogs>();
    // Returns nullptr when the shell has no progress dialogs or opening one fails; the flow then
    // downloads without a view.
    if (!dialogs)
        return nullptr;
    auto dialog = dialogs->open({ "Downloading Update", fmt::format("Downloading Vantorix {}…", version) });
    if (!dialog)
        return nullptr;
    return std::make_unique<NativeProgressView>(std::move(dialog));
}

} // namespace vantorix::updates
