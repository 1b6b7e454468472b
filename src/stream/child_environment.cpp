/*
 * Builds the environment for child processes and decides how LD_LIBRARY_PATH must change when the
 * desktop runs from a mounted bundle. appimage_library_path_override reads APPIMAGE, APPDIR and
 * LD_LIBRARY_PATH, and library_path_override validates them. It then splits the path on colons and
 * uses filter_appimage_libraries to drop entries that lie under APPDIR, compared component by
 * component. The result is Keep when nothing was dropped, Remove when no non-empty entry is left,
 * and Set with the survivors rejoined otherwise. build copies the base environment and applies
 * that decision before the caller's entries, which always win.
 */
#include "stream/child_environment.h"

#include <cstdlib>

// Used by build when no base environment is given.
extern char** environ;

namespace vantorix::child_environment {

namespace {

constexpr std::string_view LD_LIBRARY_PATH = "LD_LIBRARY_PATH";

std::optional<std::string_view> env_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string_view(value);
}

// Components of a path text, without empty and "." components.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // Runs while i <= size so the last component is still taken; "/a//./b" yields "a" and "b", and
    // "/" yields nothing.
    while (i <= path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos)
            next = path.size();
        auto part = path.substr(i, next - i);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        i = next + 1;
    }
    return parts;
}

bool has_parent_component(const std::vector<std::string_view>& parts)
{
    for (auto part : parts)
        if (part == "..")
            return true;
    return false;
}

std::vector<std::string> split_entries(std::string_view value)
{
    std::vector<std::string> entries;
    std::size_t i = 0;
    for (;;) {
        // Empty entries are kept: "a::b" gives "a", "" and "b", and an empty value gives one empty
        // entry, so rejoining keeps the entry count.
        std::size_t next = value.find(':', i);
        if (next == std::string_view::npos) {
            entries.emplace_back(value.substr(i));
            return entries;
        }
        entries.emplace_back(value.substr(i, next - i));
        i = next + 1;
    }
}

} // namespace

std::vector<std::string> filter_appimage_libraries(const std::vector<std::string>& entries, std::string_view appdir)
{
    auto root = components(appdir);
    // Components drop the leading slash, so absoluteness is compared separately; a relative
    // "opt/app/lib" never matches an absolute "/opt/app".
    bool root_absolute = !appdir.empty() && appdir.front() == '/';
    std::vector<std::string> kept;
    for (const auto& entry : entries) {
        // Empty entries are never judged to be under APPDIR and stay in their place.
        if (entry.empty()) {
            kept.push_back(entry);
            continue;
        }
        auto parts = components(entry);
        // With "..", where the entry really points cannot be judged from its text.
        if (has_parent_component(parts)) {
            kept.push_back(entry);
            continue;
        }
        bool entry_absolute = entry.front() == '/';
        // With APPDIR "/tmp/.mount_x", "/tmp/.mount_x/usr/lib" and "/tmp/.mount_x" itself are
        // dropped; "/tmp/.mount_xy/lib" differs in its second component and stays.
        bool under = entry_absolute == root_absolute && parts.size() >= root.size()
            && std::equal(root.begin(), root.end(), parts.begin());
        if (!under)
            kept.push_back(entry);
    }
    return kept;
}

LibraryPathOverride library_path_override(std::optional<std::string_view> appimage,
    std::optional<std::string_view> appdir, std::optional<std::string_view> ld_library_path)
{
    if (!appimage || !appdir || !ld_library_path)
        return Keep {};
    // Both APPIMAGE and APPDIR must be non-empty absolute paths, otherwise the inherited value is
    // left alone.
    if (appimage->empty() || appimage->front() != '/')
        return Keep {};
    if (appdir->empty() || appdir->front() != '/')
        return Keep {};
    auto root = components(*appdir);
    // The file-system root has no parent: it cannot be a mounted bundle.
    if (root.empty() || has_parent_component(root))
        return Keep {};

    auto entries = split_entries(*ld_library_path);
    auto kept = filter_appimage_libraries(entries, *appdir);
    // Nothing lay under the bundle, so the inherited value passes through unchanged.
    if (kept.size() == entries.size())
        return Keep {};
    bool any_non_empty = false;
    for (const auto& entry : kept)
        any_non_empty = any_non_empty || !entry.empty();
    // Only empty entries are left: "/tmp/.mount_x/lib:" splits into that entry and "", keeps just
    // "", and the variable is removed rather than set to an empty string.
    if (!any_non_empty)
        return Remove {};
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i)
            joined += ':';
        joined += kept[i];
    }
    return Set { std::move(joined) };
}

LibraryPathOverride appimage_library_path_override()
{
    return library_path_override(env_value("APPIMAGE"), env_value("APPDIR"), env_value(LD_LIBRARY_PATH.data()));
}

std::vector<std::string> build(const LibraryPathOverride& library_path, const EnvMap* caller, char* const* base)
{
    if (!base)
        base = environ;
    std::vector<std::string> entries;
    // Copies every entry up to the null terminator.
    for (char* const* entry = base; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    auto named = [](std::string_view name) {
        return [name](const std::string& entry) {
            // Matches only "NAME=..."; the character after the name must be '=', so PATH does not
            // match "PATHX=...".
            return entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name);
        };
    };
    // Every duplicate goes too, so no stale value stays visible to the child.
    auto remove = [&](std::string_view name) { std::erase_if(entries, named(name)); };
    auto set = [&](std::string_view name, std::string_view value) {
        remove(name);
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value);
        entries.push_back(std::move(entry));
    };

    // The override goes in before the caller's entries, so a caller's LD_LIBRARY_PATH replaces it.
    if (std::holds_alternative<Remove>(library_path))
        remove(LD_LIBRARY_PATH);
    else if (auto* value = std::get_if<Set>(&library_path))
        set(LD_LIBRARY_PATH, value->value);
    if (caller)
        for (const auto& [name, value] : *caller)
            set(name, value);
    return entries;
}

} // namespace vantorix::child_environment
