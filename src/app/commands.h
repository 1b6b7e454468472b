#pragma once

// The command table of the desktop bridge and the dispatch that routes an invocation to its body.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vantorix::runtime {
class Runtime;
}

namespace vantorix::app {

using json = nlohmann::json;
// A command's answer as JSON text, so that ordered objects keep their key order on the wire.
struct Answer {
    std::string text;
    Answer(const json& value) : text(shell::to_json_text(value)) { }
    Answer(const nlohmann::ordered_json& value) : text(shell::to_json_text(value)) { }
};
// A command answers a JSON value or fails with an error value (a message string, or the one
// structured error of the streamed commands).
using CommandResult = std::expected<Answer, json>;

struct Context {
    shell::AppHandle& app;
    runtime::Runtime& runtime;
};

enum class RunsOn { MainThread, Runtime };

struct Command {
    RunsOn runs_on;
    std::function<CommandResult(Context&, const shell::Invocation&)> body;
};

using CommandTable = std::map<std::string, Command, std::less<>>;
const CommandTable& command_table();

// Routes one invocation that passed the capability check. Main-thread commands answer before
// this returns; runtime commands answer later from a worker. False when no command has the name.
bool with_authorized_stream_dispatch(Context& context, const std::shared_ptr<shell::Invocation>& invocation);

// Advances the page generation and tells the streamed commands of the previous page to stop.
void invalidate_page_generation(shell::AppHandle& app, std::string_view reason);

} // namespace vantorix::app
