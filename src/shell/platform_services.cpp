// Platform services of the GTK shell: native dialogs, the opener and deep-link registration.

#include <fstream>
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
    std::function<void(Result)> done;
    Result cancelled;
    bool answered = false;

    void answer(Result result)
    {
        if (answered)
            return;
        answered = true;
        done(std::move(result));
    }
};

GtkWindow* parent_window(GtkShell::Impl& impl) { return impl.window ? GTK_WINDOW(impl.window) : nullptr; }

// The window of the web view that asked for the dialog, else the main window.
GtkWindow* parent_window(GtkShell::Impl& impl, const std::shared_ptr<Webview>& caller)
{
    if (auto handle = std::dynamic_pointer_cast<GtkWebviewHandle>(caller); handle && handle->window() && GTK_IS_WINDOW(handle->window()))
        return GTK_WINDOW(handle->window());
    return parent_window(impl);
}

void apply_file_options(GtkFileChooser* chooser, const FileDialogOptions& options, bool saving)
{
    gtk_file_chooser_set_select_multiple(chooser, options.multiple && !saving);
    gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
    if (saving)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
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
        if (std::filesystem::is_directory(path, error)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (saving) {
            if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error))
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    if (saving && options.suggested_name)
        gtk_file_chooser_set_current_name(chooser, options.suggested_name->c_str());
}

// Shows a file chooser without waiting for it: GtkFileChooserNative goes through the desktop
// portal where one is in use and is an in-process dialog otherwise. The answer comes from its
// response; the dialog's own reference is dropped there.
template <class Result>
void run_native_chooser(GtkFileChooserNative* dialog, DialogCall<Result>* call, Result (*collect)(GtkFileChooser*, int))
{
    struct Box {
        DialogCall<Result>* call;
        Result (*collect)(GtkFileChooser*, int);
    };
    auto* box = new Box { call, collect };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
            auto* box = static_cast<Box*>(data);
            box->call->answer(box->collect(GTK_FILE_CHOOSER(native), response));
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
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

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
            GCharHandle name(gtk_file_chooser_get_filename(chooser));
            if (!name)
                return std::nullopt;
            return std::string(name.get());
        });
}

void GtkDialogs::message(MessageDialogOptions options, std::function<void(bool)> done)
{
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.kind == "warning")
        type = GTK_MESSAGE_WARNING;
    else if (options.kind == "error")
        type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(m_impl), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (!options.title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (options.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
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
    if (!std::filesystem::exists(path, error))
        return std::unexpected(fmt::format("Path does not exist: {}", path));
    GObjectHandle<GFile> file(g_file_new_for_path(path.c_str()));
    GCharHandle uri(g_file_get_uri(file.get()));
    GError* raw_error = nullptr;
    GObjectHandle<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorHandle bus_error(raw_error);
    if (bus) {
        // The file manager's own "show item" selects the file in its folder. When no file
        // manager answers, the folder is opened instead.
        struct Fallback {
            std::string parent;
        };
        auto* fallback = new Fallback { std::filesystem::path(path).parent_path().string() };
        const char* uris[] = { uri.get(), nullptr };
        g_dbus_connection_call(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Fallback> fallback(static_cast<Fallback*>(data));
                GError* raw_error = nullptr;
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
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("vantorix-desktop") : path;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool mimeapps_names_default(const std::string& scheme)
{
    auto path = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
    std::istringstream lines(read_file(path));
    std::string wanted = fmt::format("x-scheme-handler/{}={}", scheme, config::DESKTOP_ENTRY_NAME);
    std::string line;
    bool in_defaults = false;
    while (std::getline(lines, line)) {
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
    if (std::filesystem::exists(path, error) && read_file(path) == content)
        return {};
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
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
    if (auto written = write_if_changed(entry_path, config::desktop_entry(executable_path().string(), m_schemes)); !written)
        return written;
    if (mimeapps_names_default(scheme))
        return {};

    std::string mime_type = fmt::format("x-scheme-handler/{}", scheme);
    std::string entry_name(config::DESKTOP_ENTRY_NAME);
    const char* argv[] = { "xdg-mime", "default", entry_name.c_str(), mime_type.c_str(), nullptr };
    gchar* standard_error = nullptr;
    gint status = 0;
    GError* raw_error = nullptr;
    gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, &standard_error, &status, &raw_error);
    GErrorHandle error(raw_error);
    GCharHandle error_output(standard_error);
    if (!spawned)
        return std::unexpected(fmt::format("Failed to run xdg-mime: {}", error ? error->message : "unknown error"));
    GError* raw_status_error = nullptr;
    if (!g_spawn_check_wait_status(status, &raw_status_error)) {
        GErrorHandle status_error(raw_status_error);
        std::string detail = error_output ? g_strstrip(error_output.get()) : "";
        return std::unexpected(fmt::format("xdg-mime could not set the {} handler: {}", mime_type,
            detail.empty() ? (status_error ? status_error->message : "failed") : detail));
    }
    return {};
}

} // namespace vantorix::shell
