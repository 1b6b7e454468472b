#pragma once

// The log target of this module, declared once. Only the notification plugin logs (its start-up
// warning); filter it with VANTORIX_LOG="vantorix_desktop_lib::notifications::plugin=debug".

#include <memory>
#include <string_view>

#include "log/log.h"

namespace vantorix::notifications_log {

inline constexpr std::string_view PLUGIN_TARGET = "vantorix_desktop_lib::notifications::plugin";
inline std::shared_ptr<spdlog::logger> plugin_logger() { return log::get(PLUGIN_TARGET); }

} // namespace vantorix::notifications_log
