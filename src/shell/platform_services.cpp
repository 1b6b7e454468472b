// Platform services of the GTK shell: native dialogs, the opener, deep-link registration and
// notifications.

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include <gio/gio.h>

#include <fmt/format.h>

#include "config/desktop_entry.h"
#include "shell/glib_handle.h"
#include "shell/gtk_shell_impl.h"

namespace vantorix::shell {

namespace {

// Calls the completion exactly once: on the response, or with the cancel value when the dialog
// goes away without one (the application is quitting).
template <class Result>
struct DialogCall {
    // Completion supplied by the caller; it is only ever invoked through answer, which makes sure
    // it runs once.
    std::function<void(Result)> done;
    // Value handed to the completion when the dialog goes away without a response: std::nullopt
    // for the file choosers, false for the message dialog.
    Result cancelled;
    // Needed because two paths call answer for one dialog: the response handler first, and then
    // the closure's destroy notify when the handler is released.
    bool answered = false;

    // The first call wins. For example, a response delivers a path and sets answered; the later
    // destroy notify calls answer(cancelled), which returns early, so the completion never sees
    // the cancel value.
    void answer(Result result)
    {
        if (answered)
            return;
        answered = true;
        done(std::move(result));
    }
};

// Returns null when there is no main window, so the dialog is created without a transient parent.
GtkWindow* parent_window(GtkShell::Impl& impl) { return impl.window ? GTK_WINDOW(impl.window) : nullptr; }

// The window of the web view that asked for the dialog, else the main window.
GtkWindow* parent_window(GtkShell::Impl& impl, const std::shared_ptr<Webview>& caller)
{
    // A caller that is null or not a GtkWebviewHandle makes the cast yield null. A handle whose
    // widget is not a GtkWindow fails GTK_IS_WINDOW. Both cases use the main window instead.
    if (auto handle = std::dynamic_pointer_cast<GtkWebviewHandle>(caller); handle && handle->window() && GTK_IS_WINDOW(handle->window()))
        return GTK_WINDOW(handle->window());
    return parent_window(impl);
}

// Copies the options onto the chooser. When saving, multiple selection is turned off, overwrite
// confirmation is turned on, and a default path is split into a folder and a name.
void apply_file_options(GtkFileChooser* chooser, const FileDialogOptions& options, bool saving)
{
    gtk_file_chooser_set_select_multiple(chooser, options.multiple && !saving);
    gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
    if (saving)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Each filter becomes one GtkFileFilter with a "*.<extension>" pattern per extension, used as
    // given. For example {name "Images", extensions ["png", "jpg"]} adds "*.png" and "*.jpg".
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, fmt::format("*.{}", extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (options.default_path) {
        std::filesystem::path path(*options.default_path);
        std::error_code error;
        // With the error_code overload, a missing or unreadable path yields false instead of
        // throwing, and the code falls through to the save or open branch.
        if (std::filesystem::is_directory(path, error)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (saving) {
            if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error))
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
            // When opening, a path that is not a directory is preselected as a file.
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    // Runs after the default path is applied, so a suggested name replaces any file name taken
    // from default_path.
    if (saving && options.suggested_name)
        gtk_file_chooser_set_current_name(chooser, options.suggested_name->c_str());
}

// Shows a file chooser without waiting for it: GtkFileChooserNative goes through the desktop
// portal where one is in use and is an in-process dialog otherwise. The answer comes from its
// response; the dialog's own reference is dropped there.
template <class Result>
void run_native_chooser(GtkFileChooserNative* dialog, DialogCall<Result>* call, Result (*collect)(GtkFileChooser*, int))
{
    // Holds call and collect for the C callbacks. It lives on the heap because it has to outlive
    // this function until the signal closure is released.
    struct Box {
        DialogCall<Result>* call;
        Result (*collect)(GtkFileChooser*, int);
    };
    auto* box = new Box { call, collect };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
            auto* box = static_cast<Box*>(data);
            box->call->answer(box->collect(GTK_FILE_CHOOSER(native), response));
            // gtk_file_chooser_native_new returned the only reference held here, and the unref
            // drops it. Finalizing the dialog then releases the closure and runs the destroy
            // notify below.
            gtk_native_dialog_destroy(native);
            g_object_unref(native);
        }),
        box, [](gpointer data, GClosure*) {
            auto* box = static_cast<Box*>(data);
            box->call->answer(box->call->cancelled);
            delete box->call;
            delete box;
        },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Showing does not block; this function returns at once and the answer arrives later on the
    // GTK main loop.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Same scheme as run_native_chooser, for ordinary GtkDialog widgets. Here no extra reference is
// dropped, because gtk_widget_destroy is what releases the toplevel and, with it, the closure
// whose destroy notify frees box and call.
template <class Result>
void run_dialog(GtkWidget* dialog, DialogCall<Result>* call, Result (*collect)(GtkWidget*, int))
{
    struct Box {
        DialogCall<Result>* call;
        Result (*collect)(GtkWidget*, int);
    };
    auto* box = new Box { call, collect };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkWidget* widget, int response, gpointer data) {
            auto* box = static_cast<Box*>(data);
            box->call->answer(box->collect(widget, response));
            gtk_widget_destroy(widget);
        }),
        box, [](gpointer data, GClosure*) {
            auto* box = static_cast<Box*>(data);
            box->call->answer(box->call->cancelled);
            delete box->call;
            delete box;
        },
        GConnectFlags(0));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
}

} // namespace

void GtkDialogs::open(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done)
{
    using Result = std::optional<std::vector<std::string>>;
    // A directory request uses the folder-selection action and the "_Select" label; anything else
    // opens files.
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog
        = gtk_file_chooser_native_new(options.title.empty() ? (options.directory ? "Select Folder" : "Open File") : options.title.c_str(),
            parent_window(m_impl, options.parent), action, options.directory ? "_Select" : "_Open", "_Cancel");
    apply_file_options(GTK_FILE_CHOOSER(dialog), options, false);
    run_native_chooser<Result>(
        dialog, new DialogCall<Result> { std::move(done), std::nullopt }, +[](GtkFileChooser* chooser, int response) -> Result {
            if (response != GTK_RESPONSE_ACCEPT)
                return std::nullopt;
            std::vector<std::string> paths;
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            // The caller owns both the list nodes and the strings. Each string is copied into
            // paths and then g_freed, and g_slist_free afterwards frees the nodes.
            for (GSList* it = files; it; it = it->next) {
                paths.emplace_back(static_cast<char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
            return paths;
        });
}

void GtkDialogs::save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done)
{
    using Result = std::optional<std::string>;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.empty() ? "Save File" : options.title.c_str(),
        parent_window(m_impl, options.parent), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    apply_file_options(GTK_FILE_CHOOSER(dialog), options, true);
    run_native_chooser<Result>(
        dialog, new DialogCall<Result> { std::move(done), std::nullopt }, +[](GtkFileChooser* chooser, int response) -> Result {
            if (response != GTK_RESPONSE_ACCEPT)
                return std::nullopt;
            // GCharHandle takes ownership of the returned string. A selection with no local path
            // gives null, which is reported as nullopt just like a cancel.
            GCharHandle name(gtk_file_chooser_get_filename(chooser));
            if (!name)
                return std::nullopt;
            return std::string(name.get());
        });
}

void GtkDialogs::message(MessageDialogOptions options, std::function<void(bool)> done)
{
    GtkMessageType type = GTK_MESSAGE_INFO;
    // Only "warning" and "error" change the icon type; any other kind, including an unknown one,
    // stays informational.
    if (options.kind == "warning")
        type = GTK_MESSAGE_WARNING;
    else if (options.kind == "error")
        type = GTK_MESSAGE_ERROR;
    // The message is passed as the "%s" argument, so a "%" inside it is shown literally and not
    // read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(m_impl), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (!options.title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // The cancel button exists only when a label is given. Without one, closing the window still
    // yields a non-OK response and therefore false.
    if (options.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
    // Pressing Enter activates OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    run_dialog<bool>(
        dialog, new DialogCall<bool> { std::move(done), false },
        +[](GtkWidget*, int response) -> bool { return response == GTK_RESPONSE_OK; });
}

std::expected<void, std::string> GtkOpener::open_url(const std::string& url)
{
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
        GErrorHandle error(raw_error);
        // The launch can fail without filling the GError, so a null error falls back to "unknown
        // error".
        return std::unexpected(fmt::format("Failed to open {}: {}", url, error ? error->message : "unknown error"));
    }
    return {};
}

std::expected<void, std::string> GtkOpener::open_path(const std::string& path)
{
    GObjectHandle<GFile> file(g_file_new_for_path(path.c_str()));
    GCharHandle uri(g_file_get_uri(file.get()));
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error)) {
        GErrorHandle error(raw_error);
        return std::unexpected(fmt::format("Failed to open {}: {}", path, error ? error->message : "unknown error"));
    }
    return {};
}

std::expected<void, std::string> GtkOpener::reveal_item_in_dir(const std::string& path)
{
    std::error_code error;
    // The error_code overload makes an inaccessible path count as missing, and that is reported
    // instead of a later launch failure.
    if (!std::filesystem::exists(path, error))
        return std::unexpected(fmt::format("Path does not exist: {}", path));
    GObjectHandle<GFile> file(g_file_new_for_path(path.c_str()));
    GCharHandle uri(g_file_get_uri(file.get()));
    GError* raw_error = nullptr;
    // On failure bus stays null and bus_error takes ownership of the error; control then drops to
    // opening the parent folder.
    GObjectHandle<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorHandle bus_error(raw_error);
    if (bus) {
        // The file manager's own "show item" selects the file in its folder. When no file
        // manager answers, the folder is opened instead.
        struct Fallback {
            std::string parent;
        };
        // Carries the parent folder into the async callback, which takes ownership with a
        // unique_ptr, so the object is freed on both the success and the fallback path.
        auto* fallback = new Fallback { std::filesystem::path(path).parent_path().string() };
        const char* uris[] = { uri.get(), nullptr };
        // "(^ass)" packs the NULL-terminated URI array and an empty startup id, and the call times
        // out after 2000 ms. The function returns success right away, so neither the D-Bus outcome
        // nor the fallback's result reaches the caller.
        g_dbus_connection_call(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Fallback> fallback(static_cast<Fallback*>(data));
                GError* raw_error = nullptr;
                // Any reply counts as shown. Every error, such as no file manager owning the name
                // or a timeout, opens the parent folder instead, and that launch's own failure is
                // ignored.
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
                GErrorHandle error(raw_error);
                if (reply) {
                    g_variant_unref(reply);
                    return;
                }
                GObjectHandle<GFile> folder(g_file_new_for_path(fallback->parent.c_str()));
                GCharHandle folder_uri(g_file_get_uri(folder.get()));
                g_app_info_launch_default_for_uri(folder_uri.get(), nullptr, nullptr);
            },
            fallback);
        return {};
    }
    // Without a session bus, the parent folder is opened through open_path and its error is
    // returned. For example, "/home/u/a.txt" opens "/home/u".
    return open_path(std::filesystem::path(path).parent_path().string());
}

namespace {

std::filesystem::path executable_path()
{
    // Inside an AppImage the program runs from a temporary mount; the image itself is what the
    // desktop environment must start.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return appimage;
    std::error_code error;
    // /proc/self/exe links to the running binary. If reading the link fails, a bare program name
    // is used instead.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("vantorix-desktop") : path;
}

std::string read_file(const std::filesystem::path& path)
{
    // A missing or unreadable file leaves the stream empty, so the result is an empty string and
    // not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool mimeapps_names_default(const std::string& scheme)
{
    auto path = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
    std::istringstream lines(read_file(path));
    // Only exact lines match. For scheme "myapp" that is "x-scheme-handler/myapp=<entry>" or the
    // same with a trailing ";". Any other spelling, such as several entries or added spaces, does
    // not match, and xdg-mime is run anyway.
    std::string wanted = fmt::format("x-scheme-handler/{}={}", scheme, config::DESKTOP_ENTRY_NAME);
    std::string line;
    bool in_defaults = false;
    while (std::getline(lines, line)) {
        // A line starting with "[" opens a new section, and in_defaults is true only inside
        // "[Default Applications]". Lines before the first header never match.
        if (!line.empty() && line.front() == '[') {
            in_defaults = line == "[Default Applications]";
            continue;
        }
        if (in_defaults && (line == wanted || line == wanted + ";"))
            return true;
    }
    return false;
}

std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, const std::string& content)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("Could not create {}: {}", path.parent_path().string(), error.message()));
    // Identical content is not rewritten, which leaves the file and its modification time
    // untouched when registration repeats.
    if (std::filesystem::exists(path, error) && read_file(path) == content)
        return {};
    // The temporary file sits next to the target, so the rename stays within one directory and
    // readers see either the old file or the complete new one.
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // The stream is flushed and checked here, and the inner block closes it before the rename.
        if (!out.flush())
            return std::unexpected(fmt::format("Could not write {}", temporary.string()));
    }
    std::filesystem::rename(temporary, path, error);
    if (error)
        return std::unexpected(fmt::format("Could not write {}: {}", path.string(), error.message()));
    return {};
}

} // namespace

std::expected<void, std::string> XdgDeepLinkRegistrar::register_scheme(const std::string& scheme)
{
    auto entry_path = std::filesystem::path(g_get_user_data_dir()) / "applications" / config::DESKTOP_ENTRY_NAME;
    // The entry is built from the current executable and the whole m_schemes list. It is rewritten
    // only when either has changed, and a write failure ends registration before xdg-mime runs.
    if (auto written = write_if_changed(entry_path, config::desktop_entry(executable_path().string(), m_schemes)); !written)
        return written;
    // If the entry is already the default for this scheme, no process is spawned.
    if (mimeapps_names_default(scheme))
        return {};

    std::string mime_type = fmt::format("x-scheme-handler/{}", scheme);
    std::string entry_name(config::DESKTOP_ENTRY_NAME);
    const char* argv[] = { "xdg-mime", "default", entry_name.c_str(), mime_type.c_str(), nullptr };
    gchar* standard_error = nullptr;
    gint status = 0;
    GError* raw_error = nullptr;
    // Blocks until xdg-mime exits. The program is found through PATH, its stdout is discarded, and
    // its stderr is captured for the error text.
    gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, &standard_error, &status, &raw_error);
    GErrorHandle error(raw_error);
    GCharHandle error_output(standard_error);
    if (!spawned)
        return std::unexpected(fmt::format("Failed to run xdg-mime: {}", error ? error->message : "unknown error"));
    GError* raw_status_error = nullptr;
    // A nonzero exit or a signal counts as failure. The stripped stderr text is preferred;
    // otherwise GLib's status message is used, and otherwise "failed".
    if (!g_spawn_check_wait_status(status, &raw_status_error)) {
        GErrorHandle status_error(raw_status_error);
        std::string detail = error_output ? g_strstrip(error_output.get()) : "";
        return std::unexpected(fmt::format("xdg-mime could not set the {} handler: {}", mime_type,
            detail.empty() ? (status_error ? status_error->message : "failed") : detail));
    }
    return {};
}

namespace {

// The application action a click on one of our notifications activates ("app." + this name).
constexpr const char* NOTIFICATION_DEFAULT_ACTION = "notification-default";
// The action name passed to listeners when a notification is clicked.
constexpr const char* NOTIFICATION_TAP = "tap";
// Questions to the bus daemon itself; it answers at once unless the session is in trouble.
constexpr int BUS_QUERY_TIMEOUT_MS = 2000;

// GLib sends notifications through the portal when it runs inside a sandbox; this mirrors its test.
bool sandboxed()
{
    // A Flatpak sandbox is detected by its marker file, and a Snap by a non-empty SNAP variable.
    if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS))
        return true;
    if (const char* snap = g_getenv("SNAP"); snap && *snap)
        return true;
    // A value is counted only when it starts with '1'; "0", an empty value, or an unset variable
    // does not count.
    for (const char* variable : { "GTK_USE_PORTAL", "GIO_USE_PORTALS" })
        if (const char* value = g_getenv(variable); value && value[0] == '1')
            return true;
    return false;
}

GVariantHandle ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type, std::string& error_text)
{
    GError* raw_error = nullptr;
    // The call is synchronous and the reply type is checked. On failure error_text is filled and
    // the returned handle is empty, so callers must test it before reading.
    GVariantHandle reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, BUS_QUERY_TIMEOUT_MS, nullptr, &raw_error));
    GErrorHandle error(raw_error);
    if (!reply)
        error_text = fmt::format("the session bus did not answer {}: {}", method, error ? error->message : "unknown error");
    return reply;
}

// Whether a bus name has an owner now or can be started by the bus on demand.
std::expected<bool, std::string> name_available(GDBusConnection* bus, const char* name)
{
    std::string error;
    // Ownership is checked first. The list of activatable names is requested only when the name
    // currently has no owner.
    auto owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", name), "(b)", error);
    if (!owned)
        return std::unexpected(error);
    gboolean has_owner = FALSE;
    g_variant_get(owned.get(), "(b)", &has_owner);
    if (has_owner)
        return true;
    auto activatable = ask_bus(bus, "ListActivatableNames", nullptr, "(as)", error);
    if (!activatable)
        return std::unexpected(error);
    GVariantIter* names = nullptr;
    g_variant_get(activatable.get(), "(as)", &names);
    bool found = false;
    const gchar* candidate = nullptr;
    // "&s" borrows each string without copying, so stopping the loop early at the first match does
    // not leak. The iterator is freed afterwards.
    while (!found && g_variant_iter_loop(names, "&s", &candidate))
        found = std::strcmp(candidate, name) == 0;
    g_variant_iter_free(names);
    return found;
}

// Whether the service GLib will hand our notifications to is there to take them.
std::expected<void, std::string> notification_service_answers(GDBusConnection* bus)
{
    // Names are tried in order and the first available one wins. A bus error on any query ends the
    // check with that error, even if a later name might have answered.
    std::vector<const char*> names;
    if (sandboxed())
        names = { "org.freedesktop.portal.Desktop" };
    else
        names = { "org.gtk.Notifications", "org.freedesktop.Notifications" };
    for (const char* name : names) {
        auto available = name_available(bus, name);
        if (!available)
            return std::unexpected(available.error());
        if (*available)
            return {};
    }
    return std::unexpected(std::string(sandboxed() ? "no notification portal on the session bus" : "no notification service on the session bus"));
}

GDBusConnection* application_bus(GtkApplication* app)
{
    // Returns null when there is no application or it is not yet registered. The connection
    // belongs to the application and is borrowed here, not referenced.
    if (!app || !g_application_get_is_registered(G_APPLICATION(app)))
        return nullptr;
    return g_application_get_dbus_connection(G_APPLICATION(app));
}

} // namespace

std::expected<void, std::string> GtkNotificationService::connect()
{
    GDBusConnection* bus = application_bus(m_impl.app);
    if (!bus)
        return std::unexpected(std::string("the application has no session bus connection"));
    if (auto answered = notification_service_answers(bus); !answered)
        return answered;
    // Guards against adding the action twice when connect is called again. The action takes a
    // string parameter: the JSON target set by show.
    if (!m_action_added) {
        GSimpleAction* action = g_simple_action_new(NOTIFICATION_DEFAULT_ACTION, G_VARIANT_TYPE_STRING);
        // Each activation calls default_action_activated on this object, which is passed as user
        // data.
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
            static_cast<GtkNotificationService*>(data)->default_action_activated(parameter);
        }),
            this);
        g_action_map_add_action(G_ACTION_MAP(m_impl.app), G_ACTION(action));
        // The action map holds its own reference, so ours is dropped.
        g_object_unref(action);
        m_action_added = true;
    }
    return {};
}

std::expected<void, std::string> GtkNotificationService::show(const DesktopNotification& notification)
{
    GtkApplication* app = m_impl.app;
    GDBusConnection* bus = application_bus(app);
    if (!bus)
        return std::unexpected(std::string("the application has no session bus connection"));
    // GLib reports no outcome for a notification it hands on; a service that is gone is the
    // failure that can be seen beforehand.
    if (auto answered = notification_service_answers(bus); !answered)
        return answered;

    // Captures the application and a copy of the notification, because the lambda is copied into
    // the closure queued for the GTK thread.
    auto send = [app, notification] {
        GObjectHandle<GNotification> native(g_notification_new(notification.title.c_str()));
        // The extra data travels as JSON text and comes back in default_action_activated. For
        // example, extra {"id":7} becomes the target string "{\"id\":7}".
        std::string target = to_json_text(notification.extra);
        g_notification_set_default_action_and_target_value(native.get(), fmt::format("app.{}", NOTIFICATION_DEFAULT_ACTION).c_str(),
            g_variant_new_string(target.c_str()));
        // The id names the notification, so sending again with the same id replaces the earlier
        // one.
        g_application_send_notification(G_APPLICATION(app), notification.id.c_str(), native.get());
    };
    if (m_impl.self.on_main_thread()) {
        send();
        return {};
    }
    // GApplication and its notification backend belong to the GTK thread.
    struct Handoff {
        // Receives the answer at most once: true after send has run, or false from the destructor.
        std::promise<bool> sent;
        bool answered = false;
        void answer(bool value)
        {
            if (answered)
                return;
            answered = true;
            sent.set_value(value);
        }
        // If the queued function is destroyed without running, the destructor answers false, so
        // the waiting thread wakes instead of blocking forever.
        ~Handoff() { answer(false); }
    };
    auto handoff = std::make_shared<Handoff>();
    auto sent = handoff->sent.get_future();
    m_impl.self.run_on_main([handoff, send] {
        send();
        handoff->answer(true);
    });
    // After this reset, the queued function holds the only reference. Otherwise the destructor
    // could not run until after sent.get(), and a dropped task would leave get() blocked.
    handoff.reset();
    // Blocks until the GTK thread has run send (true) or the task has been discarded (false).
    if (!sent.get())
        return std::unexpected(std::string("the application is quitting"));
    return {};
}

void GtkNotificationService::add_action_listener(ActionListener listener)
{
    // The mutex pairs with the locked copy in default_action_activated.
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

void GtkNotificationService::default_action_activated(GVariant* target)
{
    // The target comes back from outside the process (the notification service, or anyone on the
    // session bus activating our action); listeners check what it holds.
    json extra = nullptr;
    // A missing or non-string target leaves extra as null.
    if (target && g_variant_is_of_type(target, G_VARIANT_TYPE_STRING)) {
        // Parsing with exceptions off marks bad text as discarded, and that becomes null. For
        // example, "{bad" reaches listeners as null.
        extra = json::parse(g_variant_get_string(target, nullptr), nullptr, false);
        if (extra.is_discarded())
            extra = nullptr;
    }
    // Listeners are copied under the lock and called outside it, so a listener can call
    // add_action_listener without deadlocking on the non-recursive mutex.
    std::vector<ActionListener> listeners;
    {
        std::lock_guard lock(m_mutex);
        listeners = m_listeners;
    }
    for (const auto& listener : listeners)
        listener(NOTIFICATION_TAP, extra);
}

} // namespace vantorix::shell
