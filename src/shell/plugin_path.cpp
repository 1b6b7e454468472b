// Path helpers: the user's named folders and lexical path operations.

#include <filesystem>

#include <fmt/format.h>

#include "shell/plugin_commands.h"
#include "shell/plugin_support.h"

namespace vantorix::shell::plugin {

namespace {

// Maps a directory name sent by a page to a path. Unknown names, and lookups that give null or an
// empty string, answer nullopt.
std::optional<std::filesystem::path> named_directory(GtkShell::Impl& impl, const std::string& name)
{
    // from folds a null or empty C string into nullopt; GLib's special-directory lookup returns
    // null when that folder is not configured.
    auto from = [](const char* value) -> std::optional<std::filesystem::path> {
        if (!value || !*value)
            return std::nullopt;
        return std::filesystem::path(value);
    };
    if (name == "home")
        return from(g_get_home_dir());
    // Both names share the process data directory.
    if (name == "appData" || name == "appLocalData") {
        auto dir = impl.self.data_dir();
        return dir ? std::optional(*dir) : std::nullopt;
    }
    // The app identifier is appended to the user config root, e.g. "/home/u/.config" and
    // "com.example.app" give "/home/u/.config/com.example.app". This branch skips from, so it
    // never answers nullopt.
    if (name == "appConfig")
        return std::filesystem::path(g_get_user_config_dir()) / impl.config.identifier;
    if (name == "appCache")
        return std::filesystem::path(g_get_user_cache_dir()) / impl.config.identifier;
    if (name == "data" || name == "localData")
        return from(g_get_user_data_dir());
    if (name == "config")
        return from(g_get_user_config_dir());
    if (name == "cache")
        return from(g_get_user_cache_dir());
    if (name == "temp")
        return from(g_get_tmp_dir());
    if (name == "download") {
        auto dir = impl.self.downloads_dir();
        return dir ? std::optional(*dir) : std::nullopt;
    }
    if (name == "desktop")
        return from(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP));
    if (name == "document")
        return from(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS));
    if (name == "picture")
        return from(g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
    if (name == "video")
        return from(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS));
    if (name == "audio")
        return from(g_get_user_special_dir(G_USER_DIRECTORY_MUSIC));
    return std::nullopt;
}

// A missing key, a value that is not an array, or any single non-string item fails the whole list
// with one message.
std::expected<std::vector<std::string>, std::string> string_list(const Args& args, std::string_view key)
{
    auto value = args.value(key);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_array())
        return std::unexpected(args.wrong_type(key, "a sequence of strings"));
    std::vector<std::string> items;
    for (const auto& item : *value) {
        if (!item.is_string())
            return std::unexpected(args.wrong_type(key, "a sequence of strings"));
        items.push_back(item.get<std::string>());
    }
    return items;
}

// A body over the one string argument "path".
template <class Fn>
CommandResult with_path(const Invocation& invocation, Fn fn)
{
    // Args is passed on to the body so it can read further arguments, as basename does with "ext".
    Args args(invocation.command(), invocation.args());
    auto path = args.string("path");
    if (!path)
        return std::unexpected(json(path.error()));
    return fn(args, std::filesystem::path(*path));
}

} // namespace

CommandResult path_resolve_directory(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto directory = args.string("directory");
    if (!directory)
        return std::unexpected(json(directory.error()));
    // Unknown names and unavailable folders produce the same error.
    auto resolved = named_directory(impl_of(context), *directory);
    if (!resolved)
        return std::unexpected(json(fmt::format("Unknown or unavailable directory: {}", *directory)));
    auto path = args.optional_string("path");
    // The optional "path" is appended with /=, so "a/b.txt" lands inside the folder while an
    // absolute "/etc" replaces it. The result is not normalized, so ".." segments survive.
    if (path && path->has_value())
        *resolved /= **path;
    return json(resolved->string());
}

CommandResult path_resolve(CommandContext&, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto paths = string_list(args, "paths");
    if (!paths)
        return std::unexpected(json(paths.error()));
    // Resolution starts at the process working directory, and any absolute entry restarts from
    // itself. With cwd "/work", ["a", "../b"] builds "/work/a/../b", normalized to "/work/b"; an
    // empty list yields the working directory.
    std::filesystem::path result = std::filesystem::current_path();
    for (const auto& path : *paths)
        result /= path;
    return json(result.lexically_normal().string());
}

CommandResult path_join(CommandContext&, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto paths = string_list(args, "paths");
    if (!paths)
        return std::unexpected(json(paths.error()));
    // This starts from an empty path, so [] answers "" and ["a", "/b"] answers "/b".
    std::filesystem::path result;
    for (const auto& path : *paths)
        result /= path;
    return json(result.lexically_normal().string());
}

CommandResult path_normalize(CommandContext&, const Invocation& invocation)
{
    return with_path(invocation, [](const Args&, const std::filesystem::path& path) -> CommandResult { return json(path.lexically_normal().string()); });
}

CommandResult path_dirname(CommandContext&, const Invocation& invocation)
{
    // parent_path is lexical: "/a/b" gives "/a" and a bare "b" gives "".
    return with_path(invocation, [](const Args&, const std::filesystem::path& path) -> CommandResult { return json(path.parent_path().string()); });
}

CommandResult path_extname(CommandContext&, const Invocation& invocation)
{
    return with_path(invocation, [](const Args&, const std::filesystem::path& path) -> CommandResult {
        auto extension = path.extension().string();
        // The leading dot is dropped, so "a.tar.gz" gives "gz". "README" and ".bashrc" have no
        // extension and give "".
        return json(extension.empty() ? extension : extension.substr(1));
    });
}

CommandResult path_basename(CommandContext&, const Invocation& invocation)
{
    return with_path(invocation, [](const Args& args, const std::filesystem::path& path) -> CommandResult {
        auto name = path.filename().string();
        auto ext = args.optional_string("ext");
        // The suffix is cut only on an exact end match: "dir/file.txt" with ext ".txt" gives
        // "file". A suffix equal to the whole name leaves "".
        if (ext && ext->has_value() && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        return json(name);
    });
}

CommandResult path_is_absolute(CommandContext&, const Invocation& invocation)
{
    // This is a lexical test; on Linux it means the path begins with "/".
    return with_path(invocation, [](const Args&, const std::filesystem::path& path) -> CommandResult { return json(path.is_absolute()); });
}

} // namespace vantorix::shell::plugin
