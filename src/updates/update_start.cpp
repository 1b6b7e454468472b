/*
 * Runs the receipt check at start-up and turns its outcome into a log line or, when the update did
 * not finish, a warning dialog posted to the main thread.
 */
#include "updates/update_start.h"

#include <fmt/format.h>

#include "config/config.h"
#include "shell/shell.h"
#include "updates/update_safety.h"
#include "updates/updates_log.h"

namespace vantorix::updates {

void verify_pending_update(shell::AppHandle& app)
{
    auto data_dir = app.data_dir();
    auto verification = update_safety::verify_receipt_at_start(data_dir ? std::optional(*data_dir) : std::nullopt, config::VERSION);
    switch (verification.outcome) {
    case update_safety::VerificationOutcome::NothingToDo:
        return;
    case update_safety::VerificationOutcome::Verified:
        updates_log::logger()->info("Desktop update verified after restart: {}", config::VERSION);
        return;
    case update_safety::VerificationOutcome::Unavailable:
        updates_log::logger()->warn("Desktop update verification unavailable; continuing startup");
        return;
    case update_safety::VerificationOutcome::DidNotFinish: {
        shell::MessageDialogOptions options;
        options.title = "Update needs another attempt";
        options.kind = "warning";
        // The fallbacks apply only if a DidNotFinish result came without its receipt.
        options.message = fmt::format("The update to {} did not finish. This app is still version {}. You can try the update again.",
            verification.receipt ? verification.receipt->target : std::string("the new version"),
            verification.receipt ? verification.receipt->from : std::string(config::VERSION));
        // The options are moved into the main-thread closure and the answer is ignored; app is
        // captured by reference, so it must outlive that call.
        app.run_on_main([&app, options = std::move(options)]() mutable { app.dialogs().message(std::move(options), [](bool) {}); });
        return;
    }
    }
}

} // namespace vantorix::updates
