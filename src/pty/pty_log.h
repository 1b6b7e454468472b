#pragma once

// The log target of this module, declared once: filter it with VANTORIX_LOG="vantorix_desktop_lib::pty=debug".

#include <memory>
#include <string_view>

#include "log/log.h"

namespace vantorix::pty_log {

inline constexpr std::string_view TARGET = "vantorix_desktop_lib::pty";
inline std::shared_ptr<spdlog::logger> logger() { return log::get(TARGET); }

} // namespace vantorix::pty_log
