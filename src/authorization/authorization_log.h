#pragma once

// The log target of this module, declared once. Its lines belong to the library root target,
// as do those of the application; filter them with VANTORIX_LOG="vantorix_desktop_lib=debug".

#include <memory>
#include <string_view>

#include "log/log.h"

namespace vantorix::authorization_log {

inline constexpr std::string_view TARGET = "vantorix_desktop_lib";
inline std::shared_ptr<spdlog::logger> logger() { return log::get(TARGET); }

} // namespace vantorix::authorization_log
