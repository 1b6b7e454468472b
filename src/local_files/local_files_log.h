#pragma once

// The log target of this module, declared once: filter it with VANTORIX_LOG="vantorix_desktop_lib::local_files=debug".

#include <memory>
#include <string_view>

#include "log/log.h"

namespace vantorix::local_files_log {

inline constexpr std::string_view TARGET = "vantorix_desktop_lib::local_files";
inline std::shared_ptr<spdlog::logger> logger() { return log::get(TARGET); }

} // namespace vantorix::local_files_log
