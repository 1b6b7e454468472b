// Events between pages and the deep links this process received.

#include "shell/plugin_commands.h"
#include "shell/plugin_support.h"

namespace vantorix::shell::plugin {

namespace {

GtkWebviewHandle& calling_view(const Invocation& invocation) { return static_cast<GtkWebviewHandle&>(*invocation.webview()); }

} // namespace

CommandResult deep_link_get_current(CommandContext& context, const Invocation&)
{
    // impl_of is called for its check: it throws when the application is not the GTK shell, and
    // the router turns that into a failed command.
    auto& impl = impl_of(context);
    // The mutex keeps any writer of current_deep_links out while the list is read and converted.
    std::lock_guard lock(impl.deep_link_mutex);
    // An empty list answers null rather than [], so a page can test for "no link" with one check.
    return impl.current_deep_links.empty() ? json(nullptr) : json(impl.current_deep_links);
}

CommandResult event_listen(CommandContext& context, const Invocation& invocation)
{
    // Called only for its shell check; the returned reference is unused.
    impl_of(context);
    Args args(invocation.command(), invocation.args());
    auto event = args.string("event");
    auto handler = args.integer("handler");
    // Both arguments are read before either is checked; when both are bad, the event error is the
    // one reported.
    if (!event || !handler)
        return std::unexpected(json(!event ? event.error() : handler.error()));
    // Listeners are kept per calling view. The page's handler number is echoed back unchanged so
    // the page can pair the answer with its callback.
    calling_view(invocation).add_listener(*event);
    return json(*handler);
}

CommandResult event_unlisten(CommandContext& context, const Invocation& invocation)
{
    impl_of(context);
    Args args(invocation.command(), invocation.args());
    auto event = args.string("event");
    if (!event)
        return std::unexpected(json(event.error()));
    calling_view(invocation).remove_listener(*event);
    return json(nullptr);
}

CommandResult event_emit(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto event = args.string("event");
    if (!event)
        return std::unexpected(json(event.error()));
    auto payload = args.value("payload");
    // A missing payload is sent as null, and nullopt passes no target label.
    context.app.emit(*event, payload ? *payload : json(nullptr), std::nullopt);
    return json(nullptr);
}

CommandResult event_emit_to(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    auto event = args.string("event");
    auto target = args.value("target");
    if (!event)
        return std::unexpected(json(event.error()));
    if (!target)
        return std::unexpected(json(target.error()));
    // A target is either a bare label such as "main" or an object such as {"label": "main"};
    // anything else is rejected as the wrong type.
    std::optional<std::string> label;
    if (target->is_string())
        label = target->get<std::string>();
    else if (target->is_object() && target->value("label", json()).is_string())
        label = (*target)["label"].get<std::string>();
    else
        return std::unexpected(json(args.wrong_type("target", "a label")));
    auto payload = args.value("payload");
    context.app.emit(*event, payload ? *payload : json(nullptr), label);
    return json(nullptr);
}

} // namespace vantorix::shell::plugin
