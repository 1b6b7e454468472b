// Link opening: only http, https, mailto and tel links leave the program.

#include <fmt/format.h>

#include "config/config.h"
#include "shell/plugin_commands.h"
#include "shell/plugin_support.h"
#include "trust/url.h"

namespace vantorix::shell::plugin {

namespace {

// Answers false for text that does not parse as a URL; otherwise true only when the parsed scheme
// exactly equals an entry of config::OPENER_URL_SCHEMES.
bool opener_allows(const std::string& url)
{
    auto parsed = trust::parse_url(url);
    if (!parsed)
        return false;
    for (auto scheme : config::OPENER_URL_SCHEMES)
        if (parsed->scheme == scheme)
            return true;
    return false;
}

} // namespace

CommandResult shell_open(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto path = args.string("path");
    if (!path)
        return std::unexpected(json(path.error()));
    // The scheme check runs before the opener is touched, so a refused link never reaches the
    // system.
    if (!opener_allows(*path))
        return std::unexpected(json(fmt::format("Not allowed to open {}: only http, https, mailto and tel links may be opened", *path)));
    auto opened = impl_of(context).opener.open_url(*path);
    // An opener failure becomes a rejection carrying the opener's message; success answers null.
    return opened ? CommandResult(json(nullptr)) : std::unexpected(json(opened.error()));
}

CommandResult opener_open_url(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto url = args.string("url");
    if (!url)
        return std::unexpected(json(url.error()));
    if (!opener_allows(*url))
        return std::unexpected(json(fmt::format("Not allowed to open url {}", *url)));
    auto opened = impl_of(context).opener.open_url(*url);
    return opened ? CommandResult(json(nullptr)) : std::unexpected(json(opened.error()));
}

CommandResult opener_reveal_item_in_dir(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    std::vector<std::string> paths;
    auto list = args.value("paths");
    // "paths" is used only when it is an array whose every item is a string. Otherwise, including
    // a mixed array, the single "path" argument is tried instead.
    if (list && list->is_array() && std::all_of(list->begin(), list->end(), [](const json& item) { return item.is_string(); })) {
        for (const auto& item : *list)
            paths.push_back(item.get<std::string>());
    } else if (auto path = args.string("path")) {
        paths.push_back(*path);
    } else {
        // path is still in scope from the else-if condition, so this reports why "path" could not
        // be read.
        return std::unexpected(json(path.error()));
    }
    // Paths are revealed in order and the first failure stops the loop; those before it have
    // already been revealed.
    for (const auto& path : paths)
        if (auto revealed = impl_of(context).opener.reveal_item_in_dir(path); !revealed)
            return std::unexpected(json(revealed.error()));
    return json(nullptr);
}

} // namespace vantorix::shell::plugin
