#pragma once

// Whole-file replacement: a new temporary file beside the target (created exclusively), every byte
// written and flushed to stable storage, then renamed over the target and the directory synced. A
// failure removes the temporary file, so the target is replaced as a whole or not at all.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantorix::local_files {

struct AtomicWrite {
    // The temporary file is "<temp_prefix><uuid v4>.tmp" in the target's directory.
    std::string_view temp_prefix;
    mode_t mode = 0600;
};

// On failure, the errno of the step that failed.
std::expected<void, int> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& how);

} // namespace vantorix::local_files
