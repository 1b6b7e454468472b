#pragma once

// The log target of this module, declared once: filter it with VANTORIX_LOG="vantorix_desktop_lib::activity=debug".

#include <memory>
#include <string_view>

#include "log/log.h"

namespace vantorix::activity_log {

inline constexpr std::string_view TARGET = "vantorix_desktop_lib::activity";
inline std::shared_ptr<spdlog::logger> logger() { return log::get(TARGET); }

} // namespace vantorix::activity_log
