/*
 * Shows a modal GTK progress dialog with a Cancel button, driven from any thread through a handle.
 * open queues the dialog's construction on the GTK thread and returns the handle at once.
 * set_progress stores the latest fraction and text under the mutex and queues at most one
 * GTK-thread update, which reads the newest values when it runs. The destructor marks the state
 * closed and queues the widget's destruction. The Cancel response sets an atomic flag that
 * cancelled() reads from any thread. One DialogState is shared by the handle, every queued lambda
 * and the signal connection.
 */
#include "shell/gtk_progress_dialog.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <gtk/gtk.h>

#include "shell/gtk_shell_impl.h"

namespace vantorix::shell {

namespace {

// Shared by the handle, the queued GTK-thread updates and the dialog's signal handler.
struct DialogState {
    // Guards closed, update_queued, fraction and text, which both worker threads and the GTK
    // thread touch.
    std::mutex mutex;
    GtkWidget* dialog = nullptr; // GTK thread only
    GtkWidget* bar = nullptr;
    GtkWidget* status = nullptr;
    bool closed = false;
    // True while an update is waiting on the main loop; later calls only overwrite fraction and
    // text.
    bool update_queued = false;
    std::optional<double> fraction;
    std::string text;
    std::atomic<bool> cancelled { false };
};

void on_response(GtkDialog* dialog, int, gpointer data)
{
    // The signal data is a heap shared_ptr owned by the connection and freed by its destroy
    // notify, so the state outlives the dialog.
    auto& state = **static_cast<std::shared_ptr<DialogState>*>(data);
    // Any response counts, the Cancel button or closing the window; later queued updates then
    // leave "Cancelling…" in place.
    state.cancelled = true;
    gtk_dialog_set_response_sensitive(dialog, GTK_RESPONSE_CANCEL, FALSE);
    gtk_label_set_text(GTK_LABEL(state.status), "Cancelling…");
}

class GtkProgressDialog final : public ProgressDialog {
public:
    GtkProgressDialog(GtkShell& shell, std::shared_ptr<DialogState> state)
        : m_shell(shell)
        , m_state(std::move(state))
    {
    }

    ~GtkProgressDialog() override
    {
        {
            std::lock_guard lock(m_state->mutex);
            // Set before queuing the destroy, so an open that has not run yet builds nothing and
            // set_progress stops queuing.
            m_state->closed = true;
        }
        // The widget is destroyed on the GTK thread; the lambda's copy of the shared state keeps
        // it alive until then.
        m_shell.run_on_main([state = m_state] {
            if (state->dialog)
                gtk_widget_destroy(state->dialog);
            state->dialog = nullptr;
        });
    }

    void set_progress(std::optional<double> fraction, std::string text) override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->fraction = fraction;
        m_state->text = std::move(text);
        // Example: three calls before the main loop runs queue a single update, which shows the
        // third call's values.
        if (m_state->update_queued || m_state->closed)
            return;
        m_state->update_queued = true;
        m_shell.run_on_main([state = m_state] {
            std::optional<double> fraction;
            std::string text;
            {
                std::lock_guard lock(state->mutex);
                // Cleared under the lock before the copy, so a call arriving after it queues a
                // fresh update instead of being lost.
                state->update_queued = false;
                fraction = state->fraction;
                text = state->text;
            }
            // The dialog is null while open's lambda has not run and after destruction; after a
            // cancel the label keeps "Cancelling…".
            if (!state->dialog || state->cancelled)
                return;
            // Out-of-range fractions are clamped, e.g. 1.3 shows full and -0.2 empty; no fraction
            // pulses the bar for unknown progress.
            if (fraction)
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(state->bar), std::clamp(*fraction, 0.0, 1.0));
            else
                gtk_progress_bar_pulse(GTK_PROGRESS_BAR(state->bar));
            gtk_label_set_text(GTK_LABEL(state->status), text.c_str());
        });
    }

    bool cancelled() const override { return m_state->cancelled; }

private:
    GtkShell& m_shell;
    std::shared_ptr<DialogState> m_state;
};

} // namespace

std::unique_ptr<ProgressDialog> GtkProgressDialogs::open(ProgressDialogOptions options)
{
    auto state = std::make_shared<DialogState>();
    // Captures this, so the GtkProgressDialogs object must outlive the queued construction.
    m_shell.run_on_main([this, state, options = std::move(options)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed)
                return;
        }
        // With no main window the dialog opens without a parent.
        GtkWindow* parent = m_shell.impl().window ? GTK_WINDOW(m_shell.impl().window) : nullptr;
        GtkWidget* dialog = gtk_dialog_new_with_buttons(options.title.c_str(), parent,
            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
        gtk_window_set_default_size(GTK_WINDOW(dialog), 420, -1);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        gtk_box_set_spacing(GTK_BOX(box), 8);
        GtkWidget* message = gtk_label_new(options.message.c_str());
        gtk_label_set_xalign(GTK_LABEL(message), 0);
        gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
        state->bar = gtk_progress_bar_new();
        state->status = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(state->status), 0);
        gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), state->bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), state->status, FALSE, FALSE, 0);
        // Closing the window counts as Cancel.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<DialogState>(state),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogState>*>(data); }, GConnectFlags(0));
        // Stored only after bar and status exist; queued updates check dialog before touching
        // them.
        state->dialog = dialog;
        gtk_widget_show_all(dialog);
    });
    // The handle exists before the dialog does; updates made meanwhile are kept in the state and
    // shown once it is built.
    return std::make_unique<GtkProgressDialog>(m_shell, std::move(state));
}

} // namespace vantorix::shell
