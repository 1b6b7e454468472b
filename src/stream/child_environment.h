#pragma once

// The environment of the children the desktop starts. When the desktop runs from a self-mounting
// application bundle, the bundle's runtime prepends the bundle's private library directories to
// LD_LIBRARY_PATH; the user's commands must not load those libraries, so they are removed for
// every child (streamed commands and terminals alike).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorix::child_environment {

// The child inherits LD_LIBRARY_PATH unchanged (or does not have it).
struct Keep {
    bool operator==(const Keep&) const = default;
};
// LD_LIBRARY_PATH is removed.
struct Remove {
    bool operator==(const Remove&) const = default;
};
// LD_LIBRARY_PATH is set to value (bytes; need not be valid UTF-8).
struct Set {
    std::string value;
    bool operator==(const Set&) const = default;
};
using LibraryPathOverride = std::variant<Keep, Remove, Set>;

// Reads APPIMAGE, APPDIR and LD_LIBRARY_PATH from this process's environment. Never fails: any
// irregularity in them means Keep.
LibraryPathOverride appimage_library_path_override();
// The same decision from given values (nullopt: unset).
LibraryPathOverride library_path_override(std::optional<std::string_view> appimage,
    std::optional<std::string_view> appdir, std::optional<std::string_view> ld_library_path);

// The entries to keep: those not under appdir (component-wise), those with a ".." component and
// empty ones, in their order.
std::vector<std::string> filter_appimage_libraries(const std::vector<std::string>& entries, std::string_view appdir);

using EnvMap = std::map<std::string, std::string>;

// A child's environment as "NAME=value" entries: base (this process's environment when null),
// then the override, then every caller entry set on top (caller entries win, including a caller
// LD_LIBRARY_PATH).
std::vector<std::string> build(const LibraryPathOverride& library_path, const EnvMap* caller, char* const* base = nullptr);

} // namespace vantorix::child_environment
