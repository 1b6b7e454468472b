/*
 * Runs the GTK application that hosts the main web view and the page bridge. Built-in assets are
 * served under the app scheme from the GResource bundle, with a Content-Security-Policy extended
 * by hashes of their inline scripts and styles. Bridge requests pass a chain of header checks on
 * the GTK thread, have their bodies read and parsed on a worker thread, then return to the GTK
 * thread for dispatch_ipc. There the epoch check, the capability check and hooks.invoke decide the
 * outcome, and the answer travels back through the page queue. The web view handle feeds that
 * queue into the page by JavaScript calls. The file also builds the menu and handles its actions,
 * tracks deep links, and runs the startup, command-line and shutdown lifecycle, with run_on_main
 * as the way other threads reach the GTK thread.
 */
#include "shell/gtk_shell.h"

#include <charconv>
#include <cstring>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <fmt/format.h>

#include "shell/capability.h"
#include "shell/glib_handle.h"
#include "shell/gtk_shell_impl.h"
#include "shell/ipc_request.h"
#include "shell/shell_log.h"
#include "trust/url.h"

// Generated with the built-in assets; referencing it keeps the resource object (and its
// registering constructor) in a static link.
extern "C" GResource* vantorix_get_resource(void);

namespace vantorix::shell {

namespace {

// App-scheme paths map under this prefix in the resource bundle, e.g. path /app.js looks up prefix
// + "/app.js".
constexpr const char* RESOURCE_PREFIX = "/com/vantorix/desktop";
// Header carrying the page's invocation id; parse_invocation_id turns it into a number.
constexpr const char* INVOKE_ID_HEADER = "Vantorix-Invoke";
// The one asset whose reload link is filled in per request and which gets its own policy.
constexpr std::string_view RECOVERY_PAGE_RESOURCE = "/com/vantorix/desktop/recovery.html";

// Text safe inside a double-quoted HTML attribute.
std::string html_attribute_text(std::string_view text)
{
    // Escapes the four characters that matter; a single quote passes unchanged, so the result
    // suits double-quoted attributes only, e.g. a"b becomes a&quot;b.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string resource_text(const char* path)
{
    // An absent resource gives an empty string, which callers cannot tell from an empty file.
    GBytesHandle bytes(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!bytes)
        return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // Copies the data out before the handle drops the bytes.
    return std::string(data, size);
}

namespace {

std::string sha256_base64(std::string_view text)
{
    // A SHA-256 digest is 32 bytes and encodes to 44 base64 characters.
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    GCharHandle encoded(g_base64_encode(digest, length));
    return encoded.get();
}

// Hashes of every inline element between open and close tags, as CSP sources.
std::vector<std::string> inline_hashes(const std::string& html, std::string_view open, std::string_view close)
{
    std::vector<std::string> hashes;
    std::size_t position = 0;
    // The hashed text runs from after the first '>' of the opening tag up to the close tag. For
    // example, <script type="module">a()</script> hashes only a(). An element left unclosed stops
    // the scan.
    while ((position = html.find(open, position)) != std::string::npos) {
        auto start = html.find('>', position);
        if (start == std::string::npos)
            break;
        ++start;
        auto end = html.find(close, start);
        if (end == std::string::npos)
            break;
        hashes.push_back(fmt::format("'sha256-{}'", sha256_base64(std::string_view(html).substr(start, end - start))));
        // The next search starts at this element's close tag, past its content.
        position = end;
    }
    return hashes;
}

// Adds sources to one directive of a policy ("name a b;").
std::string add_sources(std::string policy, std::string_view directive, const std::vector<std::string>& sources)
{
    // Matches the directive name followed by a space and inserts the sources before its ';'. For
    // example, "script-src 'self';" with one hash becomes "script-src 'self' 'sha256-…';". A
    // missing directive or an empty list leaves the policy as it was.
    auto at = policy.find(std::string(directive) + " ");
    if (at == std::string::npos || sources.empty())
        return policy;
    auto end = policy.find(';', at);
    std::string extra;
    for (const auto& source : sources)
        extra += " " + source;
    policy.insert(end, extra);
    return policy;
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view body, const char* content_type,
    const std::vector<std::pair<std::string, std::string>>& headers)
{
    // g_bytes_new copies the body, so the caller's view need not outlive the response.
    GBytesHandle bytes(g_bytes_new(body.data(), body.size()));
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    SoupMessageHeaders* response_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(response_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), response_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Reads a request body; stops one byte past the gate's limit, which then refuses it. Runs on a
// worker thread: a large body must not hold up the main loop.
std::optional<std::string> read_body(GInputStream* stream)
{
    // A request without a body stream counts as an empty body.
    if (!stream)
        return std::string();
    std::string body;
    char buffer[64 * 1024];
    for (;;) {
        GError* raw_error = nullptr;
        // Reads in 64 KiB chunks; a read error gives nullopt, which dispatch_ipc answers with a
        // 400.
        gssize read = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &raw_error);
        GErrorHandle error(raw_error);
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;
        body.append(buffer, static_cast<std::size_t>(read));
        // Stops as soon as the size exceeds the limit, so the rest of the stream is never read and
        // the parser receives a body already over it.
        if (body.size() > MAX_INVOCATION_BODY_BYTES)
            break;
    }
    return body;
}

} // namespace

// An invocation whose headers passed the gate, while its body is read and parsed off the GTK thread.
struct PendingInvocation {
    // Owned by the GTask as its data; freed by the task's destroy notify after dispatch.
    GtkShell::Impl* impl;
    GObjectHandle<WebKitURISchemeRequest> request;
    std::shared_ptr<GtkWebviewHandle> webview;
    std::string page_url;
    std::string command;
    std::uint64_t invoke_id;
    // The queue epoch when the headers arrived; dispatch_ipc compares it to tell whether the
    // sending document is still loaded.
    std::uint64_t epoch;
    std::vector<std::pair<std::string, std::string>> cors;
    GObjectHandle<GInputStream> body;
    // Empty error until the worker thread fills it; read only afterwards on the GTK thread.
    std::expected<json, std::string> args = std::unexpected(std::string());
};

namespace {

void read_invocation_body_thread(GTask* task, gpointer, gpointer data, GCancellable*)
{
    // The worker touches only the body stream, the command name and args; everything else waits
    // for the callback.
    auto* pending = static_cast<PendingInvocation*>(data);
    auto body = read_body(pending->body.get());
    if (!body)
        pending->args = std::unexpected(std::string("Desktop bridge could not read the invocation body"));
    else
        pending->args = parse_invocation_body(pending->command, *body);
    g_task_return_boolean(task, TRUE);
}

void invocation_body_read_cb(GObject*, GAsyncResult* result, gpointer)
{
    // The callback runs in the main context that was thread-default where g_task_new was called,
    // which is the GTK thread in handle_ipc.
    auto* pending = static_cast<PendingInvocation*>(g_task_get_task_data(G_TASK(result)));
    pending->impl->dispatch_ipc(*pending);
}

const char* content_type_for(std::string_view path)
{
    // Any other suffix is served as application/octet-stream.
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".css"))
        return "text/css";
    if (path.ends_with(".png"))
        return "image/png";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

} // namespace

// --- GtkWebviewHandle ---

GtkWebviewHandle::GtkWebviewHandle(std::string label, WebKitWebView* view, GtkWidget* window)
    : m_label(std::move(label))
    , m_view(view)
    , m_window(window)
    , m_queue(std::make_shared<PageQueue>([this](const PageCall& call, std::function<void(ScriptOutcome)> done) {
        // detach clears m_view; calls queued after that report not run without touching the
        // engine.
        if (!m_view) {
            done({ false, "the web view is gone" });
            return;
        }
        // The completion tells the queue the page has run the call, with the bridge's report of
        // the entries it could not run; it arrives on the main loop (with an error if the page
        // went away first or the call did not run).
        auto* boxed = new std::function<void(ScriptOutcome)>(std::move(done));
        // Takes back ownership of the boxed completion, which is freed once the engine's single
        // callback has run.
        auto finished = [](WebKitWebView* view, GAsyncResult* result, gpointer data, bool as_call) {
            std::unique_ptr<std::function<void(ScriptOutcome)>> done(static_cast<std::function<void(ScriptOutcome)>*>(data));
            GError* raw_error = nullptr;
            ScriptOutcome outcome;
            // as_call picks the finish function matching how the call was started.
            JSCValue* value = as_call ? webkit_web_view_call_async_javascript_function_finish(view, result, &raw_error)
                                      : webkit_web_view_evaluate_javascript_finish(view, result, &raw_error);
            if (value) {
                // Only a string result becomes the message, as the bridge's report of entries it
                // could not run.
                if (jsc_value_is_string(value)) {
                    GCharHandle text(jsc_value_to_string(value));
                    if (text)
                        outcome.message = text.get();
                }
                g_object_unref(value);
            }
            GErrorHandle error(raw_error);
            // An error overrides any message and marks the call as not run.
            if (error) {
                outcome.ran = false;
                outcome.message = error->message ? error->message : "unknown error";
            }
            (*done)(std::move(outcome));
        };
        // The entries go as a string argument of a call whose body never changes: the engine
        // compiles the body once and parses only data, where a fresh script per batch cost a
        // compilation and left its source and code behind as garbage (about 1 GiB of growth over a
        // 1 GiB stream to a slow page, against about 200 MiB this way). An argument must be UTF-8;
        // the queue makes entries so, and anything else still goes as a script.
        if (g_utf8_validate(call.entries.data(), static_cast<gssize>(call.entries.size()), nullptr)) {
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
            // The sequence travels as a JavaScript number, exact for values up to 2^53.
            g_variant_builder_add(&arguments, "{sv}", "sequence", g_variant_new_double(static_cast<double>(call.sequence)));
            // Entries are not null-terminated, so a length-bounded copy is made and the variant
            // takes ownership of it.
            g_variant_builder_add(&arguments, "{sv}", "entries", g_variant_new_take_string(g_strndup(call.entries.data(), call.entries.size())));
            // If the bridge object is missing, the call yields undefined instead of throwing, and
            // the outcome carries no message.
            std::string body = "return window.__VANTORIX_IPC__ && window.__VANTORIX_IPC__." + call.text_function() + "(sequence, entries);";
            // Held here whether or not the engine takes over the floating reference.
            GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
            webkit_web_view_call_async_javascript_function(m_view, body.c_str(), static_cast<gssize>(body.size()), values,
                nullptr, nullptr, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    // The lambda type of finished has no captures, so a default-constructed
                    // instance is the same function and can be called from this plain callback.
                    decltype(finished) {}(WEBKIT_WEB_VIEW(source), result, data, true);
                },
                boxed);
            // Drops the reference taken by ref_sink once the call is started.
            g_variant_unref(values);
            return;
        }
        // Entries that are not valid UTF-8 fall back to evaluating the whole call as a script.
        std::string script = call.script();
        webkit_web_view_evaluate_javascript(
            m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                decltype(finished) {}(WEBKIT_WEB_VIEW(source), result, data, false);
            },
            boxed);
    }))
{
}

std::expected<std::string, std::string> GtkWebviewHandle::current_url() const
{
    std::lock_guard lock(m_mutex);
    // After detach the stored URL is no longer reported; callers get an error instead.
    if (m_detached)
        return std::unexpected(std::string("The web view is gone"));
    return m_url;
}

std::expected<void, std::string> GtkWebviewHandle::navigate(const std::string& url)
{
    if (!m_view)
        return std::unexpected(std::string("The web view is gone"));
    // Only absolute URIs that GLib accepts reach the engine; e.g. a relative "page.html" is
    // refused.
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
        return std::unexpected(fmt::format("Invalid navigation URL"));
    webkit_web_view_load_uri(m_view, url.c_str());
    return {};
}

std::expected<void, std::string> GtkWebviewHandle::set_focus()
{
    if (!m_window)
        return std::unexpected(std::string("The window is gone"));
    gtk_window_present(GTK_WINDOW(m_window));
    return {};
}

std::expected<bool, std::string> GtkWebviewHandle::is_focused() const
{
    if (!m_window)
        return std::unexpected(std::string("The window is gone"));
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(m_window)));
}

std::expected<void, std::string> GtkWebviewHandle::unminimize()
{
    if (!m_window)
        return std::unexpected(std::string("The window is gone"));
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return {};
}

std::expected<void, std::string> GtkWebviewHandle::show()
{
    if (!m_window)
        return std::unexpected(std::string("The window is gone"));
    gtk_widget_show(m_window);
    return {};
}

std::shared_ptr<Channel> GtkWebviewHandle::channel(std::uint64_t id)
{
    // The channel records the epoch current now, so it stays tied to the document loaded when it
    // was made.
    return std::make_shared<QueueChannel>(m_queue, m_queue->epoch(), id);
}

void GtkWebviewHandle::set_url(std::string url)
{
    std::lock_guard lock(m_mutex);
    m_url = std::move(url);
}

void GtkWebviewHandle::begin_document()
{
    // The epoch moves first, so calls bound to the old document differ from the new one's; the new
    // page must register its listeners again.
    m_queue->advance_epoch();
    std::lock_guard lock(m_mutex);
    m_listeners.clear();
}

void GtkWebviewHandle::detach()
{
    // The queue closes before the view is cleared, so no further page call targets it.
    m_queue->close();
    std::lock_guard lock(m_mutex);
    m_detached = true;
    m_view = nullptr;
    m_window = nullptr;
}

void GtkWebviewHandle::add_listener(const std::string& event)
{
    std::lock_guard lock(m_mutex);
    m_listeners.insert(event);
}

void GtkWebviewHandle::remove_listener(const std::string& event)
{
    std::lock_guard lock(m_mutex);
    // Removing an event that was never added does nothing.
    auto it = m_listeners.find(event);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

bool GtkWebviewHandle::listens(const std::string& event) const
{
    std::lock_guard lock(m_mutex);
    return m_listeners.contains(event);
}

// --- Impl ---

GtkShell::Impl::Impl(GtkShell& owner, config::AppConfig app_config, ShellHooks shell_hooks)
    : self(owner)
    , config(std::move(app_config))
    , hooks(std::move(shell_hooks))
    , deep_link_registrar(config.deep_link_schemes)
{
    (void)vantorix_get_resource();
    // Read once: the start page's inline scripts and styles are hashed into start_page_csp, on top
    // of the configured policy.
    auto html = resource_text("/com/vantorix/desktop/index.html");
    start_page_csp = add_sources(config.csp, "script-src", inline_hashes(html, "<script", "</script>"));
    start_page_csp = add_sources(start_page_csp, "style-src", inline_hashes(html, "<style", "</style>"));
}

std::shared_ptr<GtkWebviewHandle> GtkShell::Impl::handle_for(WebKitWebView* view) const
{
    // Only the main web view is known; any other view gets nullptr, which the bridge refuses.
    if (main_webview && main_webview->view() == view)
        return main_webview;
    return nullptr;
}

void GtkShell::Impl::quit()
{
    // app is null before run and after it returns, making quit a no-op then.
    if (app)
        g_application_quit(G_APPLICATION(app));
}

void GtkShell::Impl::handle_app_scheme(WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = trust::parse_url(uri ? uri : "");
    if (!url || url->host != std::optional<std::string>("localhost")) {
        finish_request(request, 404, "Not found", "text/plain", {});
        return;
    }
    // An empty or root path serves index.html.
    std::string path = url->path.empty() || url->path == "/" ? "/index.html" : url->path;
    GCharHandle unescaped(g_uri_unescape_string(path.c_str(), nullptr));
    // Any ".." after unescaping is refused, so an encoded %2E%2E cannot climb out of the prefix
    // either.
    if (!unescaped || std::strstr(unescaped.get(), "..")) {
        finish_request(request, 404, "Not found", "text/plain", {});
        return;
    }
    std::string resource = std::string(RESOURCE_PREFIX) + unescaped.get();
    GBytesHandle bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!bytes) {
        finish_request(request, 404, "Not found", "text/plain", {});
        return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // Every asset other than the recovery page gets the start page's policy, whatever its type.
    if (resource != RECOVERY_PAGE_RESOURCE) {
        finish_request(request, 200, std::string_view(data, size), content_type_for(resource),
            { { "Content-Security-Policy", start_page_csp } });
        return;
    }
    // The recovery page links back to the page that stopped; the link is ours, never the page's.
    std::string html(data, size);
    auto at = html.find("{{RELOAD_URL}}");
    // Only the first placeholder is replaced; without a recovery target the link points to the
    // configured main URL.
    if (at != std::string::npos)
        html.replace(at, std::string_view("{{RELOAD_URL}}").size(), html_attribute_text(recovery_target.empty() ? config.main_url : recovery_target));
    // The recovery page's policy adds its own style hashes only, no script hashes.
    auto policy = add_sources(config.csp, "style-src", inline_hashes(html, "<style", "</style>"));
    finish_request(request, 200, html, content_type_for(resource), { { "Content-Security-Policy", policy } });
}

void GtkShell::Impl::handle_ipc(WebKitURISchemeRequest* request)
{
    // Once the origin is known to be the page's own, refusals carry the CORS header so the page
    // can read the reason; refusals for anyone else stay opaque.
    std::vector<std::pair<std::string, std::string>> cors;
    // refuse reads cors by reference, so refusals made after the origin check carry the header and
    // earlier ones do not.
    auto refuse = [&](int status, std::string_view message) {
        shell_log::logger()->warn("{}", message);
        finish_request(request, status, to_json_text(json(std::string(message))), "application/json", cors);
    };

    auto webview = handle_for(webkit_uri_scheme_request_get_web_view(request));
    if (!webview) {
        refuse(403, "Desktop bridge refused a request from an unknown web view");
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Any method other than POST, a preflight included, is refused with 405.
    if (!method || std::strcmp(method, "POST") != 0) {
        refuse(405, "Desktop bridge accepts only POST requests");
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    auto page_url = webview->current_url();
    // The expected origin comes from the URL the shell recorded for the page, never from the
    // request.
    auto expected_origin = page_url ? request_origin_of(*page_url) : std::nullopt;
    // The engine sets Origin and a page cannot forge it; requests from another origin (a
    // cross-origin frame) or without one never reach a command.
    if (!origin || !expected_origin || *expected_origin != origin) {
        refuse(403, "Desktop bridge refused a request from another origin");
        return;
    }
    cors.emplace_back("Access-Control-Allow-Origin", origin);
    const char* id_text = headers ? soup_message_headers_get_one(headers, INVOKE_ID_HEADER) : nullptr;
    // A missing or unparsable id gets a 400.
    auto invoke_id = id_text ? parse_invocation_id(id_text) : std::nullopt;
    if (!invoke_id) {
        refuse(400, "Desktop bridge request has no invocation id");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // One leading slash is stripped and the rest unescaped, e.g. path "/open%20file" names the
    // command "open file".
    GCharHandle command_text(g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr));
    if (!command_text || !*command_text.get()) {
        refuse(400, "Desktop bridge request names no command");
        return;
    }
    // The body is read and parsed on a worker thread; the rest continues on the GTK thread.
    auto* pending = new PendingInvocation { this, GObjectHandle<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        webview, page_url.value_or(""), std::string(command_text.get()), *invoke_id, webview->queue()->epoch(), std::move(cors),
        GObjectHandle<GInputStream>(webkit_uri_scheme_request_get_http_body(request)) };
    GTask* task = g_task_new(nullptr, nullptr, invocation_body_read_cb, nullptr);
    // The task owns pending from here on.
    g_task_set_task_data(task, pending, [](gpointer data) { delete static_cast<PendingInvocation*>(data); });
    g_task_run_in_thread(task, read_invocation_body_thread);
    // Only this function's reference is dropped; the running task keeps itself alive until its
    // callback has run.
    g_object_unref(task);
}

void GtkShell::Impl::dispatch_ipc(PendingInvocation& pending)
{
    WebKitURISchemeRequest* request = pending.request.get();
    // A body that could not be read or parsed gets a 400 with the reason.
    if (!pending.args) {
        shell_log::logger()->warn("{}", pending.args.error());
        finish_request(request, 400, to_json_text(json(pending.args.error())), "application/json", pending.cors);
        return;
    }
    auto queue = pending.webview->queue();
    // The document that sent it is gone: its command must not run for the next one.
    if (queue->epoch() != pending.epoch) {
        finish_request(request, 409, to_json_text(json("Desktop bridge request outlived its page")), "application/json", pending.cors);
        return;
    }
    // The HTTP request is answered at once with an empty 200; the command's result reaches the
    // page later through the queue, under its invocation id.
    finish_request(request, 200, "", "application/json", pending.cors);

    auto invocation = std::make_shared<Invocation>(std::move(pending.command), std::move(*pending.args), pending.webview,
        queue_responder(queue, pending.epoch, pending.invoke_id));
    // The capability check comes after the 200, so its refusal reaches the page as the
    // invocation's rejection.
    if (auto refusal = check_capability(pending.webview->label(), pending.page_url, invocation->command(), config.additional_granted_commands)) {
        invocation->reject(json(*refusal));
        return;
    }
    // hooks.invoke returning true means it took the invocation; otherwise the page hears that the
    // command was not found.
    if (hooks.invoke && hooks.invoke(invocation))
        return;
    invocation->reject(json(fmt::format("Command {} not found", invocation->command())));
}

namespace {

GMenu* to_gmenu(const MenuItem& menu, std::map<std::string, std::pair<GMenu*, int>>& places)
{
    // Each leaf's containing menu and index go into places for set_menu_label; submenu entries are
    // not recorded.
    GMenu* result = g_menu_new();
    for (const auto& child : menu.children) {
        if (child.submenu) {
            GMenu* sub = to_gmenu(child, places);
            GMenuItem* item = g_menu_item_new_submenu(child.label.c_str(), G_MENU_MODEL(sub));
            g_menu_item_set_attribute(item, "id", "s", child.id.c_str());
            g_menu_append_item(result, item);
            g_object_unref(item);
            // The submenu item holds its own reference to sub.
            g_object_unref(sub);
            continue;
        }
        GMenuItem* item = g_menu_item_new(child.label.c_str(), nullptr);
        // Disabled items point at the disabled action, so they show greyed out but keep their id.
        g_menu_item_set_action_and_target_value(item, child.enabled ? "app.menu" : "app.menu-disabled", g_variant_new_string(child.id.c_str()));
        // The count before appending equals the item's index; a repeated id keeps only its last
        // place.
        places[child.id] = { result, g_menu_model_get_n_items(G_MENU_MODEL(result)) };
        g_menu_append_item(result, item);
        g_object_unref(item);
    }
    return result;
}

void collect_accelerators(GtkApplication* app, const MenuItem& menu)
{
    for (const auto& child : menu.children) {
        if (child.submenu) {
            collect_accelerators(app, child);
            continue;
        }
        if (child.accelerator.empty())
            continue;
        // Binds the accelerator to app.menu with the item's id as target, the same detailed action
        // its menu entry uses.
        GCharHandle detailed(g_action_print_detailed_name("app.menu", g_variant_new_string(child.id.c_str())));
        const char* accels[] = { child.accelerator.c_str(), nullptr };
        gtk_application_set_accels_for_action(app, detailed.get(), accels);
    }
}

} // namespace

void GtkShell::Impl::build_menu()
{
    GSimpleAction* action = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
    // The handler reaches handle_menu through this, so Impl must outlive the action.
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
        static_cast<Impl*>(data)->handle_menu(g_variant_get_string(parameter, nullptr));
    }),
        this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    GSimpleAction* disabled = g_simple_action_new("menu-disabled", G_VARIANT_TYPE_STRING);
    // Stays disabled so items pointing at it cannot be activated.
    g_simple_action_set_enabled(disabled, FALSE);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(disabled));
    g_object_unref(disabled);

    // The builder receives the default menu and may return any tree in its place.
    MenuItem menu = hooks.menu_builder ? hooks.menu_builder(default_menu()) : default_menu();
    GMenu* model = to_gmenu(menu, menu_items);
    gtk_application_set_menubar(app, G_MENU_MODEL(model));
    g_object_unref(model);
    collect_accelerators(app, menu);
}

void GtkShell::Impl::set_menu_label(const std::string& id, const std::string& label)
{
    auto place = menu_items.find(id);
    if (place == menu_items.end())
        return;
    auto [menu, index] = place->second;
    // A menu item is immutable: the new one takes the old one's place, with the same action.
    GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(menu), index);
    g_menu_item_set_label(item, label.c_str());
    g_menu_remove(menu, index);
    g_menu_insert_item(menu, index, item);
    g_object_unref(item);
}

void GtkShell::Impl::handle_menu(const std::string& id)
{
    WebKitWebView* view = main_webview ? main_webview->view() : nullptr;
    auto edit = [&](const char* command) {
        if (view)
            webkit_web_view_execute_editing_command(view, command);
    };
    // Built-in ids are handled here; any other id goes to hooks.menu_event.
    if (id == "quit")
        quit();
    else if (id == "close-window") {
        if (window)
            gtk_window_close(GTK_WINDOW(window));
    } else if (id == "undo")
        edit(WEBKIT_EDITING_COMMAND_UNDO);
    else if (id == "redo")
        edit(WEBKIT_EDITING_COMMAND_REDO);
    else if (id == "cut")
        edit(WEBKIT_EDITING_COMMAND_CUT);
    else if (id == "copy")
        edit(WEBKIT_EDITING_COMMAND_COPY);
    else if (id == "paste")
        edit(WEBKIT_EDITING_COMMAND_PASTE);
    else if (id == "select-all")
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (id == "reload") {
        if (view)
            webkit_web_view_reload(view);
    } else if (id == "fullscreen") {
        if (window) {
            GdkWindow* gdk_window = gtk_widget_get_window(window);
            // Toggles: a window already fullscreen per its GDK state is unfullscreened, otherwise
            // it goes fullscreen.
            bool fullscreen = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
            fullscreen ? gtk_window_unfullscreen(GTK_WINDOW(window)) : gtk_window_fullscreen(GTK_WINDOW(window));
        }
    } else if (id == "minimize") {
        if (window)
            gtk_window_iconify(GTK_WINDOW(window));
    } else if (id == "maximize") {
        if (window)
            gtk_window_is_maximized(GTK_WINDOW(window)) ? gtk_window_unmaximize(GTK_WINDOW(window)) : gtk_window_maximize(GTK_WINDOW(window));
    } else if (hooks.menu_event)
        hooks.menu_event(id);
}

void GtkShell::Impl::remember_deep_links(const std::vector<std::string>& args, bool deliver_later)
{
    std::vector<std::string> urls;
    // Starts at 1 to skip the program name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto url = trust::parse_url(args[i]);
        if (!url)
            continue;
        // A URL is kept once for each configured scheme it matches.
        for (const auto& scheme : config.deep_link_schemes)
            if (url->scheme == scheme)
                urls.push_back(args[i]);
    }
    if (urls.empty())
        return;
    std::lock_guard lock(deep_link_mutex);
    // current_deep_links holds the latest launch's links; on first launch they also wait in
    // undelivered_deep_links until a listener registers.
    current_deep_links = urls;
    if (deliver_later)
        undelivered_deep_links.insert(undelivered_deep_links.end(), urls.begin(), urls.end());
}

void GtkShell::Impl::deliver_deep_links(std::vector<std::string> urls)
{
    // The listener is copied under the lock and called outside it, so it may take the lock itself.
    std::function<void(const std::vector<std::string>&)> listener;
    {
        std::lock_guard lock(deep_link_mutex);
        listener = deep_link_listener;
    }
    // The page gets the event whether or not a native listener is set.
    self.emit("deep-link://new-url", json(urls), std::nullopt);
    if (listener)
        listener(urls);
}

// --- GtkShell ---

GtkShell::GtkShell(config::AppConfig config, ShellHooks hooks)
    : m_impl(std::make_unique<Impl>(*this, std::move(config), std::move(hooks)))
{
}

GtkShell::~GtkShell() = default;

bool GtkShell::restart_requested() const { return m_impl->restart_requested.load(); }

namespace {

gboolean on_exit_signal_cb(gpointer data)
{
    static_cast<GtkShell::Impl*>(data)->quit();
    // Returning CONTINUE keeps the handler for later signals.
    return G_SOURCE_CONTINUE;
}

void on_startup_cb(GApplication*, gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // The menu is built at startup, before any window exists.
    impl->build_menu();
    // Logout, Ctrl-C and kill end the program through the same exit sequence as quitting.
    for (int signal_number : { SIGTERM, SIGINT, SIGHUP })
        g_unix_signal_add(signal_number, on_exit_signal_cb, impl);
}

// The first instance opens its window here; a second launch's arguments arrive here as remote.
int on_command_line_cb(GApplication*, GApplicationCommandLine* command_line, gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    int count = 0;
    gchar** raw = g_application_command_line_get_arguments(command_line, &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.emplace_back(raw[i]);
    g_strfreev(raw);

    if (g_application_command_line_get_is_remote(command_line)) {
        // A second launch's links replace the current ones but are not queued for later delivery.
        impl->remember_deep_links(args, false);
        if (impl->hooks.single_instance)
            impl->hooks.single_instance(args);
        return 0;
    }
    // A repeated local command line is ignored once the window exists.
    if (impl->window)
        return 0;
    // Links are queued before the setup hook, which may register the listener that receives them.
    impl->remember_deep_links(args, true);
    impl->create_main_window();
    if (impl->hooks.setup)
        impl->hooks.setup();
    if (impl->window)
        gtk_widget_show_all(impl->window);
    return 0;
}

void on_shutdown_cb(GApplication*, gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // Set first so run_on_main refuses new work during the exit hook and after.
    impl->accepting_main_work = false;
    if (impl->hooks.exit)
        impl->hooks.exit();
    // Closing the page queue stops further page calls during shutdown.
    if (impl->main_webview)
        impl->main_webview->queue()->close();
}

} // namespace

int GtkShell::run(int argc, char** argv)
{
    Impl& impl = *m_impl;
    // Arguments arrive through the command-line signal, which also opens the first window.
    impl.app = gtk_application_new(impl.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_set_prgname(std::string(config::PACKAGE_NAME).c_str());
    g_set_application_name(impl.config.product_name.c_str());

    g_signal_connect(impl.app, "startup", G_CALLBACK(on_startup_cb), &impl);
    g_signal_connect(impl.app, "command-line", G_CALLBACK(on_command_line_cb), &impl);
    g_signal_connect(impl.app, "shutdown", G_CALLBACK(on_shutdown_cb), &impl);

    int status = g_application_run(G_APPLICATION(impl.app), argc, argv);
    g_object_unref(impl.app);
    impl.app = nullptr;
    // A code given to exit() overrides the status from the main loop.
    return impl.exit_code.value_or(status);
}

void GtkShell::set_menu_label(const std::string& id, const std::string& label) { m_impl->set_menu_label(id, label); }

bool GtkShell::watch_web_process(const std::string& label, std::function<void(int reason)> fn)
{
    auto handle = std::static_pointer_cast<GtkWebviewHandle>(webview(label));
    // An unknown label gives null, and the cast keeps it null.
    if (!handle || !handle->view() || !handle->window() || !GTK_IS_WINDOW(handle->window()))
        return false;
    // Freed by the connection's destroy notify.
    auto* boxed = new std::function<void(int)>(std::move(fn));
    g_signal_connect_data(
        handle->view(), "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            (*static_cast<std::function<void(int)>*>(data))(static_cast<int>(reason));
        }),
        boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); }, GConnectFlags(0));
    return true;
}

void GtkShell::on_deep_link_urls(std::function<void(const std::vector<std::string>&)> listener)
{
    std::vector<std::string> pending;
    {
        std::lock_guard lock(m_impl->deep_link_mutex);
        m_impl->deep_link_listener = std::move(listener);
        // Takes the queued links, to be delivered once on the GTK thread; later launches reach the
        // listener through deliver_deep_links.
        pending.swap(m_impl->undelivered_deep_links);
    }
    if (!pending.empty())
        run_on_main([this, pending] { m_impl->deliver_deep_links(pending); });
}

std::shared_ptr<Webview> GtkShell::webview(const std::string& label) const
{
    // Only the main web view is known, and only while its view is attached.
    if (m_impl->main_webview && m_impl->main_webview->label() == label && m_impl->main_webview->view())
        return m_impl->main_webview;
    return nullptr;
}

std::vector<std::shared_ptr<Webview>> GtkShell::all_webviews() const
{
    if (m_impl->main_webview && m_impl->main_webview->view())
        return { m_impl->main_webview };
    return {};
}

void GtkShell::emit(const std::string& event, const json& payload, std::optional<std::string> target_label)
{
    auto handle = m_impl->main_webview;
    // Dropped silently when the label does not match or the page has not registered the event.
    if (!handle || (target_label && *target_label != handle->label()) || !handle->listens(event))
        return;
    // Pushed under the current epoch, so the event belongs to the document now loaded.
    if (!handle->queue()->push(handle->queue()->epoch(), event_entry(event, payload)))
        shell_log::logger()->warn("Desktop event {} could not be delivered: the page is gone or not reading; it was dropped", event);
}

bool GtkShell::run_on_main(std::function<void()> fn)
{
    // Returns false once shutdown has begun, and fn is never run.
    if (!m_impl->accepting_main_work)
        return false;
    auto* boxed = new std::function<void()>(std::move(fn));
    // The boxed function runs once and is freed by the destroy notify, which also frees it if the
    // source is removed first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == m_impl->main_thread; }

std::expected<std::filesystem::path, std::string> GtkShell::data_dir() const
{
    const char* base = g_get_user_data_dir();
    if (!base || !*base)
        return std::unexpected(std::string("Unable to resolve the application data directory"));
    // The data directory is the user data directory joined with the configured identifier.
    return std::filesystem::path(base) / m_impl->config.identifier;
}

std::expected<std::filesystem::path, std::string> GtkShell::downloads_dir() const
{
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // Falls back to Downloads under the home directory when no download directory is set.
    if (downloads && *downloads)
        return std::filesystem::path(downloads);
    const char* home = g_get_home_dir();
    if (!home || !*home)
        return std::unexpected(std::string("Unable to resolve the downloads directory"));
    return std::filesystem::path(home) / "Downloads";
}

Dialogs& GtkShell::dialogs() { return m_impl->dialogs; }
Opener& GtkShell::opener() { return m_impl->opener; }
DeepLinkRegistrar& GtkShell::deep_links() { return m_impl->deep_link_registrar; }
NotificationService& GtkShell::notifications() { return m_impl->notification_service; }

void GtkShell::exit(int code)
{
    // The code is recorded before quitting, and run returns it instead of the main loop's status.
    m_impl->exit_code = code;
    run_on_main([this] { m_impl->quit(); });
}

void GtkShell::restart()
{
    // Recorded before quitting; restart_requested reports it after run returns.
    m_impl->restart_requested = true;
    run_on_main([this] { m_impl->quit(); });
}

} // namespace vantorix::shell
