#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorix::config {

// Name of the desktop entry that registers the deep-link scheme with the desktop environment.
inline constexpr std::string_view DESKTOP_ENTRY_NAME = "com.vantorix.desktop.desktop";

// The desktop entry for this executable, handling the given URL schemes.
std::string desktop_entry(std::string_view executable, const std::vector<std::string>& schemes);

} // namespace vantorix::config
