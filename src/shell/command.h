#pragma once

// The rows of the one command table and the router that runs an invocation's body where its row
// says. Every page command, the shell's own included, is one row; see app/command_table.cpp.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vantorix::runtime {
class Runtime;
}

namespace vantorix::shell {

// A command's answer as JSON text, so that ordered objects keep their key order on the wire.
struct Answer {
    std::string text = "null";
    Answer() = default;
    Answer(const json& value)
        : text(to_json_text(value))
    {
    }
    Answer(const nlohmann::ordered_json& value)
        : text(to_json_text(value))
    {
    }
};

// A command answers a JSON value or fails with an error value (a message string, or the one
// structured error of the streamed commands).
using CommandResult = std::expected<Answer, json>;
using CommandTask = asio::awaitable<CommandResult>;

struct CommandContext {
    AppHandle& app;
    runtime::Runtime& runtime;
};

enum class RunsOn {
    // Answers on the GTK thread before dispatch returns. Nothing here may wait.
    MainThread,
    // Starts on the GTK thread and answers later by itself, from a GTK callback (native dialogs).
    MainThreadLater,
    // Runs on a runtime worker: short work that must not hold up the GTK thread.
    RuntimeWorker,
    // Checks its request on the GTK thread (so it sees the page as it was when invoked), then
    // hands back a task that runs as a coroutine on the runtime and answers when it ends.
    Coroutine,
    // Runs on a blocking-pool thread: file I/O, or waiting for the GTK thread (dialogs).
    BlockingPool,
};

using SyncBody = CommandResult (*)(CommandContext&, const Invocation&);
using LaterBody = void (*)(CommandContext&, const std::shared_ptr<Invocation>&);
using TaskBody = std::expected<CommandTask, json> (*)(CommandContext&, const std::shared_ptr<Invocation>&);

struct Command {
    std::string_view name;
    RunsOn runs_on;
    std::variant<SyncBody, LaterBody, TaskBody> body;
};

// Whether the row's body is of the kind its place calls for: a SyncBody for MainThread,
// RuntimeWorker and BlockingPool, a LaterBody for MainThreadLater, a TaskBody for Coroutine.
bool body_fits(const Command& command);

// Runs the invocation's row. False when no row has the command's name. Exceptions from bodies are
// caught here, logged and answered as "Desktop command {} failed: {}"; none reaches the caller.
bool route_invocation(std::span<const Command> table, CommandContext& context, const std::shared_ptr<Invocation>& invocation);

} // namespace vantorix::shell
