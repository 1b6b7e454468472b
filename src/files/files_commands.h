#pragma once

// The page commands of the project file bridge.

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/command.h"

namespace vantorix::project_files {

// The operation types an authorized file request may carry, in the order they are checked.
inline constexpr std::string_view ALLOWED_TYPES[] = { "file_stat", "file_read", "file_write", "file_append", "file_remove", "file_list" };

// The flat request the dispatcher takes, built from an approved message of the given type.
nlohmann::ordered_json flat_request(const std::string& type, const nlohmann::json& approved);

} // namespace vantorix::project_files

namespace vantorix::project_files::command {

// authorized_desktop_file_request: redeems the message on the runtime, then runs the operation
// on the blocking pool.
std::expected<shell::CommandTask, nlohmann::json> authorized_desktop_file_request(shell::CommandContext&,
    const std::shared_ptr<shell::Invocation>&);
// probe_desktop_file_bridge: a fixed stat of ".", without authorization.
shell::CommandResult probe_desktop_file_bridge(shell::CommandContext&, const shell::Invocation&);

} // namespace vantorix::project_files::command
