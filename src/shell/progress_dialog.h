#pragma once

// A progress dialog with a Cancel button, for long transfers. The GTK shell offers it as a
// shared state (AppHandle::state<ProgressDialogs>()); a lookup that finds nothing means the
// program runs without one.

#include <memory>
#include <optional>
#include <string>

namespace vantorix::shell {

struct ProgressDialogOptions {
    std::string title;
    std::string message;
};

class ProgressDialog {
public:
    // Closes the dialog.
    virtual ~ProgressDialog() = default;
    // Any thread. fraction in [0, 1], or nullopt while the total is unknown. Updates that come
    // faster than the window can show them are coalesced.
    virtual void set_progress(std::optional<double> fraction, std::string text) = 0;
    // Whether the user chose Cancel or closed the dialog. Any thread.
    virtual bool cancelled() const = 0;
};

class ProgressDialogs {
public:
    virtual ~ProgressDialogs() = default;
    // Any thread: the dialog is shown on the GTK thread, attached to the main window.
    virtual std::unique_ptr<ProgressDialog> open(ProgressDialogOptions options) = 0;
};

} // namespace vantorix::shell
