#pragma once

// The GTK progress dialog the shell offers as the ProgressDialogs state.

#include "shell/gtk_shell.h"
#include "shell/progress_dialog.h"

namespace vantorix::shell {

class GtkProgressDialogs final : public ProgressDialogs {
public:
    explicit GtkProgressDialogs(GtkShell& shell)
        : m_shell(shell)
    {
    }
    std::unique_ptr<ProgressDialog> open(ProgressDialogOptions options) override;

private:
    GtkShell& m_shell;
};

} // namespace vantorix::shell
