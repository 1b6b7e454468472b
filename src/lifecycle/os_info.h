#pragma once

// OS facts for the page: get_desktop_os_info and get_command_stdin_support.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorix::lifecycle_diagnostics {
class LifecycleDiagnostics;
}

namespace vantorix::os_info {

// The operating system's release as detected from /etc/os-release (VERSION_ID), or "unknown".
std::string detect_release();
// The host name, invalid UTF-8 replaced by U+FFFD.
std::string host_name();
// "x64" on x86_64, "arm64" on aarch64, otherwise the machine name.
std::string arch();

// The get_desktop_os_info answer, keys in order platform, arch, release, hostname[, lifecycle].
// lifecycle is omitted when diagnostics is null; page_generation is 0 without a stream registry.
nlohmann::ordered_json desktop_os_info(std::uint64_t page_generation,
    const lifecycle_diagnostics::LifecycleDiagnostics* diagnostics);

} // namespace vantorix::os_info
