// Application facts, process control, window and web-view queries.

#include <stdexcept>

#include "shell/plugin_commands.h"
#include "shell/plugin_support.h"

namespace vantorix::shell::plugin {

GtkShell::Impl& impl_of(CommandContext& context)
{
    // dynamic_cast yields null for any application handle that is not a GtkShell, and that case
    // becomes the exception below.
    auto* shell = dynamic_cast<GtkShell*>(&context.app);
    if (!shell)
        throw std::runtime_error("the window shell is unavailable");
    return shell->impl();
}

namespace {

// Runs body on the main window. When no window exists it answers "window not found" without
// calling body, so bodies may assume a non-null window.
Result with_window(CommandContext& context, const std::function<json(GtkWindow*)>& body)
{
    auto& impl = impl_of(context);
    if (!impl.window)
        return std::unexpected(std::string("window not found"));
    return body(GTK_WINDOW(impl.window));
}

// Converts GTK's logical size to device pixels with the integer scale factor; 800x600 at scale 2
// gives 1600x1200.
json size_of(int width, int height, int scale) { return json { { "width", width * scale }, { "height", height * scale } }; }

} // namespace

CommandResult process_exit(CommandContext& context, const Invocation& invocation)
{
    Args args(invocation.command(), invocation.args());
    // The code is optional: absent means 0, while a present value of the wrong type rejects before
    // anything exits.
    auto code = args.optional_integer("code");
    if (!code)
        return std::unexpected(json(code.error()));
    // Exit goes through the process object, and the null answer is sent only if this call returns.
    impl_of(context).self.exit(static_cast<int>(code->value_or(0)));
    return json(nullptr);
}

CommandResult process_restart(CommandContext& context, const Invocation&)
{
    impl_of(context).self.restart();
    return json(nullptr);
}

// These three facts come from the configuration alone and need no window.
CommandResult app_name(CommandContext& context, const Invocation&) { return json(impl_of(context).config.product_name); }
CommandResult app_version(CommandContext& context, const Invocation&) { return json(impl_of(context).config.version); }
CommandResult app_identifier(CommandContext& context, const Invocation&) { return json(impl_of(context).config.identifier); }

CommandResult app_show(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) {
        gtk_window_present(window);
        return json(nullptr);
    }));
}

CommandResult app_hide(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) {
        gtk_widget_hide(GTK_WIDGET(window));
        return json(nullptr);
    }));
}

CommandResult window_get_all_windows(CommandContext& context, const Invocation&)
{
    auto& impl = impl_of(context);
    // There is at most one window, so the list holds its configured label or is empty.
    return impl.window ? json::array({ impl.config.window_label }) : json::array();
}

CommandResult window_title(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) {
        // gtk_window_get_title gives null for an untitled window, which answers "".
        const char* title = gtk_window_get_title(window);
        return json(title ? title : "");
    }));
}

CommandResult window_is_maximized(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) { return json(static_cast<bool>(gtk_window_is_maximized(window))); }));
}

CommandResult window_is_focused(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) { return json(static_cast<bool>(gtk_window_is_active(window))); }));
}

CommandResult window_is_visible(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) { return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))); }));
}

CommandResult window_inner_size(CommandContext& context, const Invocation&)
{
    auto& impl = impl_of(context);
    return answer_of(with_window(context, [&impl](GtkWindow* window) {
        // When a live web view exists its allocation is measured, so only the page area counts;
        // otherwise the window's allocation is used.
        GtkWidget* view = impl.main_webview && impl.main_webview->view() ? GTK_WIDGET(impl.main_webview->view()) : GTK_WIDGET(window);
        return size_of(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), gtk_widget_get_scale_factor(view));
    }));
}

CommandResult window_outer_size(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) {
        int width = 0;
        int height = 0;
        // gtk_window_get_size reports logical units, which size_of scales to device pixels.
        gtk_window_get_size(window, &width, &height);
        return size_of(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    }));
}

CommandResult window_scale_factor(CommandContext& context, const Invocation&)
{
    // GTK's scale factor is an integer; it is sent as a floating-point number.
    return answer_of(with_window(context, [](GtkWindow* window) { return json(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)))); }));
}

CommandResult window_internal_toggle_maximize(CommandContext& context, const Invocation&)
{
    return answer_of(with_window(context, [](GtkWindow* window) {
        // The current state picks the action, so repeated calls alternate.
        gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
        return json(nullptr);
    }));
}

CommandResult webview_get_all_webviews(CommandContext& context, const Invocation&)
{
    auto& impl = impl_of(context);
    json list = json::array();
    // A handle without a live view is left out, so the list has zero or one entry.
    if (impl.main_webview && impl.main_webview->view())
        list.push_back({ { "label", impl.main_webview->label() }, { "windowLabel", impl.config.window_label } });
    return list;
}

CommandResult webview_internal_toggle_devtools(CommandContext& context, const Invocation&)
{
    auto& impl = impl_of(context);
    WebKitWebView* view = impl.main_webview ? impl.main_webview->view() : nullptr;
    if (!view)
        return std::unexpected(json("webview not found"));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector counts as open when it is attached or has its own view; an open one is closed
    // and a closed one shown, so each call toggles.
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return json(nullptr);
}

} // namespace vantorix::shell::plugin
