/*
 * Routes a page invocation to the command-table row with its name and runs that row's body where
 * the row says. route_invocation first checks that the body kind fits the row. It then answers on
 * the spot, hands the body to a runtime worker or the blocking pool, lets a later body answer by
 * itself, or starts a coroutine task on its own strand. Every outcome ends in answer or fail,
 * which resolve or reject the shared Invocation. The shared_ptr keeps the invocation alive until
 * then, while the CommandContext is held by reference and must outlive any spawned work.
 */
#include "shell/command.h"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "runtime/runtime.h"
#include "shell/shell_log.h"

namespace vantorix::shell {

namespace {

std::string describe(std::exception_ptr error)
{
    try {
        // Rethrows to read the message; an exception not derived from std::exception is described
        // as "unknown error".
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

void fail(Invocation& invocation, std::exception_ptr error)
{
    auto what = describe(error);
    shell_log::logger()->error("Command {} failed: {}", invocation.command(), what);
    invocation.reject(json(fmt::format("Desktop command {} failed: {}", invocation.command(), what)));
}

void answer(Invocation& invocation, CommandResult result)
{
    // Success sends the answer's already-serialized text, so ordered keys keep their order; an
    // error value goes to the page unchanged.
    if (result)
        invocation.resolve_serialized(std::move(result->text));
    else
        invocation.reject(result.error());
}

void run_sync(SyncBody body, CommandContext& context, const std::shared_ptr<Invocation>& invocation)
{
    try {
        answer(*invocation, body(context, *invocation));
    } catch (...) {
        fail(*invocation, std::current_exception());
    }
}

void run_task(TaskBody body, CommandContext& context, const std::shared_ptr<Invocation>& invocation)
{
    // Placeholder until the body returns; if the body throws, that path returns at once and the
    // placeholder is never read.
    std::expected<CommandTask, json> task = std::unexpected(json(nullptr));
    try {
        task = body(context, invocation);
    } catch (...) {
        fail(*invocation, std::current_exception());
        return;
    }
    // The body refused the request on the GTK thread, so no coroutine is started and the body's
    // error is the answer.
    if (!task) {
        invocation->reject(task.error());
        return;
    }
    // One strand per task: the branches of its parallel waits (a stop request against the output
    // pump, say) then never run on two threads at once, and a branch's cancellation is never
    // emitted while another thread is installing or clearing that branch's handler.
    asio::co_spawn(asio::make_strand(context.runtime.executor()), std::move(*task), [invocation](std::exception_ptr error, CommandResult result) {
        // An exception escaping the coroutine arrives as error and is logged and rejected like a
        // synchronous failure.
        if (error)
            fail(*invocation, error);
        else
            answer(*invocation, std::move(result));
    });
}

} // namespace

bool body_fits(const Command& command)
{
    switch (command.runs_on) {
    case RunsOn::MainThread:
    case RunsOn::RuntimeWorker:
    case RunsOn::BlockingPool:
        // Both the variant kind and a non-null pointer are required: a MainThread row holding a
        // null SyncBody does not fit.
        return std::holds_alternative<SyncBody>(command.body) && std::get<SyncBody>(command.body);
    case RunsOn::MainThreadLater:
        return std::holds_alternative<LaterBody>(command.body) && std::get<LaterBody>(command.body);
    case RunsOn::Coroutine:
        return std::holds_alternative<TaskBody>(command.body) && std::get<TaskBody>(command.body);
    }
    // Reached only for a runs_on value outside the listed enumerators.
    return false;
}

bool route_invocation(std::span<const Command> table, CommandContext& context, const std::shared_ptr<Invocation>& invocation)
{
    // The first row with the invocation's name wins; a later row with the same name is never
    // reached.
    auto row = std::find_if(table.begin(), table.end(), [&](const Command& command) { return command.name == invocation->command(); });
    if (row == table.end())
        return false;
    if (!body_fits(*row)) {
        // A table fault, caught by the table's own test; answered rather than crashing the page's call.
        shell_log::logger()->error("Command {} has a body that does not fit where it runs", row->name);
        invocation->reject(json(fmt::format("Desktop command {} failed: misconfigured", invocation->command())));
        return true;
    }
    switch (row->runs_on) {
    case RunsOn::MainThread:
        run_sync(std::get<SyncBody>(row->body), context, invocation);
        break;
    case RunsOn::RuntimeWorker:
        // The body pointer and the shared invocation are copied into the work; context is captured
        // by reference.
        context.runtime.spawn([body = std::get<SyncBody>(row->body), &context, invocation] { run_sync(body, context, invocation); });
        break;
    case RunsOn::BlockingPool:
        context.runtime.spawn_blocking([body = std::get<SyncBody>(row->body), &context, invocation] { run_sync(body, context, invocation); });
        break;
    case RunsOn::MainThreadLater:
        try {
            // A later body answers by itself from a GTK callback; only exceptions thrown while it
            // starts are caught here.
            std::get<LaterBody>(row->body)(context, invocation);
        } catch (...) {
            fail(*invocation, std::current_exception());
        }
        break;
    case RunsOn::Coroutine:
        run_task(std::get<TaskBody>(row->body), context, invocation);
        break;
    }
    return true;
}

} // namespace vantorix::shell
