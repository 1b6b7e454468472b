#pragma once

// The first step of the update task at start-up: judging the pending-update receipt that an
// installation left behind.

namespace vantorix::shell {
class AppHandle;
}

namespace vantorix::updates {

// Reads and removes the receipt, then logs a verified update, warns when verification is
// unavailable, or tells the user in a dialog that the update did not finish. Blocking file I/O:
// call it off the GTK thread.
void verify_pending_update(shell::AppHandle& app);

} // namespace vantorix::updates
