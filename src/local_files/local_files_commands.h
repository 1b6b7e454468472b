#pragma once

// Page commands for local files: picking and reading granted files, save dialogs, the Downloads
// folder and generated text attachments. One row each in the command table.

#include <memory>

#include "shell/command.h"

namespace vantorix::local_files::command {

void pick_local_files(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation);
shell::CommandResult get_local_file_metadata(shell::CommandContext& context, const shell::Invocation& invocation);
shell::CommandResult read_local_file(shell::CommandContext& context, const shell::Invocation& invocation);
shell::CommandResult read_local_preview_file(shell::CommandContext& context, const shell::Invocation& invocation);

void save_file_with_dialog(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation);
void save_binary_file_with_dialog(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation);
shell::CommandResult open_downloads_folder(shell::CommandContext& context, const shell::Invocation& invocation);

shell::CommandResult write_generated_text_attachment(shell::CommandContext& context, const shell::Invocation& invocation);
shell::CommandResult read_generated_text_attachment(shell::CommandContext& context, const shell::Invocation& invocation);
shell::CommandResult remove_generated_text_attachment(shell::CommandContext& context, const shell::Invocation& invocation);

} // namespace vantorix::local_files::command
