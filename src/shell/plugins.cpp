// The shell's own commands that the capability grants: OS facts, process control, link opening,
// native dialogs, deep links, events, application facts, window, web-view and path queries.

#include <clocale>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "config/config.h"
#include "lifecycle/os_info.h"
#include "shell/args.h"
#include "shell/gtk_shell_impl.h"
#include "trust/url.h"

namespace vantorix::shell {

namespace {

using Result = std::expected<json, std::string>;
using Handler = std::function<void(GtkShell::Impl&, const std::shared_ptr<Invocation>&, const Args&)>;

// Adapts a body that answers at once.
Handler sync(std::function<Result(GtkShell::Impl&, const Args&)> body)
{
    // The adapter calls body once and settles the invocation before returning: a value resolves
    // it, and a message rejects it as a JSON string.
    return [body = std::move(body)](GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation, const Args& args) {
        auto result = body(impl, args);
        if (result)
            invocation->resolve(*result);
        else
            invocation->reject(json(result.error()));
    };
}

// Derives a language tag from the environment, or nullopt when none is set or the locale names no
// language.
std::optional<std::string> locale_tag()
{
    const char* value = nullptr;
    // Variables are tried in precedence order LC_ALL, LC_MESSAGES, LANG, and the first non-empty
    // one wins.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        value = std::getenv(name);
        if (value && *value)
            break;
    }
    // value is null or empty here only when none of the three holds text.
    if (!value || !*value)
        return std::nullopt;
    std::string text(value);
    // Cuts at the first '.' or '@', dropping codeset and modifier: "en_US.UTF-8" becomes "en_US"
    // and "de_DE@euro" becomes "de_DE".
    text = text.substr(0, text.find_first_of(".@"));
    // The C and POSIX locales name no language, so they answer no locale.
    if (text.empty() || text == "C" || text == "POSIX")
        return std::nullopt;
    // Underscores become hyphens, turning "en_US" into "en-US".
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// Accepts a link only when it parses as a URL and its scheme exactly matches an entry of
// config::OPENER_URL_SCHEMES; unparsable text is refused.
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

// Null when no window has been created.
GtkWindow* main_window(GtkShell::Impl& impl) { return impl.window ? GTK_WINDOW(impl.window) : nullptr; }

// body is called only with a non-null window; otherwise the answer is "window not found".
Result with_window(GtkShell::Impl& impl, const std::function<json(GtkWindow*)>& body)
{
    GtkWindow* window = main_window(impl);
    if (!window)
        return std::unexpected(std::string("window not found"));
    return body(window);
}

// Scales logical sizes to device pixels: 800x600 at scale 2 gives 1600x1200.
json size_of(int width, int height, int scale) { return json { { "width", width * scale }, { "height", height * scale } }; }

std::expected<FileDialogOptions, std::string> file_dialog_options(const Args& args, const json& raw)
{
    // Options may arrive nested, as {"options": {"title": "Pick"}}, or flat, as {"title": "Pick"}.
    // The nested value is used only when it is an object.
    const json options = raw.contains("options") && raw["options"].is_object() ? raw["options"] : raw;
    // The second reader keeps the command name, so its messages still name the real command.
    Args reader(args.command(), options);
    FileDialogOptions result;
    auto title = reader.optional_string("title");
    auto default_path = reader.optional_string("defaultPath");
    auto multiple = reader.optional_boolean("multiple");
    auto directory = reader.optional_boolean("directory");
    auto create = reader.optional_boolean("canCreateDirectories");
    // Every option is read before any is checked; the first failure in the order title,
    // defaultPath, multiple, directory, canCreateDirectories is reported.
    for (const auto* error : { title ? nullptr : &title.error(), default_path ? nullptr : &default_path.error(),
             multiple ? nullptr : &multiple.error(), directory ? nullptr : &directory.error(), create ? nullptr : &create.error() })
        if (error)
            return std::unexpected(*error);
    result.title = title->value_or("");
    // The default path stays optional, so absent means no preset location.
    result.default_path = *default_path;
    result.multiple = multiple->value_or(false);
    result.directory = directory->value_or(false);
    // Creating folders is allowed unless the page turns it off.
    result.can_create_directories = create->value_or(true);
    // A missing or non-array "filters" means no filters rather than an error.
    if (options.contains("filters") && options["filters"].is_array()) {
        for (const auto& filter : options["filters"]) {
            // Each filter must be an object with a string name and an array of extensions; one bad
            // filter fails the whole request.
            if (!filter.is_object() || !filter.value("name", json()).is_string() || !filter.value("extensions", json()).is_array())
                return std::unexpected(fmt::format("invalid args `filters` for command `{}`: each filter needs a name and extensions", args.command()));
            FileDialogFilter entry { filter["name"].get<std::string>(), {} };
            // Non-string extensions are skipped rather than rejected, so ["png", 3] keeps only
            // "png".
            for (const auto& extension : filter["extensions"])
                if (extension.is_string())
                    entry.extensions.push_back(extension.get<std::string>());
            result.filters.push_back(std::move(entry));
        }
    }
    return result;
}

// Maps a page's directory name to a path. Unknown names, and lookups that yield null or "", answer
// nullopt.
std::optional<std::filesystem::path> named_directory(GtkShell::Impl& impl, const std::string& name)
{
    // GLib's special-directory lookup gives null when a folder is unset; from turns that and ""
    // into nullopt.
    auto from = [](const char* value) -> std::optional<std::filesystem::path> {
        if (!value || !*value)
            return std::nullopt;
        return std::filesystem::path(value);
    };
    if (name == "home")
        return from(g_get_home_dir());
    // Both names resolve to the process data directory.
    if (name == "appData" || name == "appLocalData") {
        auto dir = impl.self.data_dir();
        return dir ? std::optional(*dir) : std::nullopt;
    }
    // The app identifier is appended to the config root, as in "/home/u/.config" plus
    // "com.example.app". This branch bypasses from, so it never answers nullopt.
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
    // Downloads come from the process object, not from the GLib lookup used for the other user
    // folders.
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

// A missing key, a value that is not an array, or one non-string item fails the whole list.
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

// Maps each command name to its handler. The table is built once, on first use; a function-local
// static is initialized only once even when several threads arrive together.
const std::map<std::string, Handler, std::less<>>& handlers()
{
    // std::less<> makes lookups transparent, so find can take string-like keys without first
    // building a std::string.
    static const std::map<std::string, Handler, std::less<>> HANDLERS = {
        // OS facts.
        { "plugin:os|arch", sync([](auto&, auto&) -> Result {
              // utsname is zeroed before the call; machine holds the hardware name, such as
              // "x86_64".
              utsname name {};
              uname(&name);
              return json(name.machine);
          }) },
        { "plugin:os|exe_extension", sync([](auto&, auto&) -> Result { return json(""); }) },
        { "plugin:os|family", sync([](auto&, auto&) -> Result { return json("unix"); }) },
        { "plugin:os|locale", sync([](auto&, auto&) -> Result {
              auto tag = locale_tag();
              // An unset locale, or C or POSIX, answers null.
              return tag ? json(*tag) : json(nullptr);
          }) },
        { "plugin:os|os_type", sync([](auto&, auto&) -> Result { return json("linux"); }) },
        { "plugin:os|platform", sync([](auto&, auto&) -> Result { return json("linux"); }) },
        { "plugin:os|version", sync([](auto&, auto&) -> Result { return json(os_info::detect_release()); }) },
        { "plugin:os|hostname", sync([](auto&, auto&) -> Result { return json(os_info::host_name()); }) },

        // Process control; exit goes through the exit sequence.
        { "plugin:process|exit", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              // Absent code means exit status 0; a code of the wrong type rejects without exiting.
              auto code = args.optional_integer("code");
              if (!code)
                  return std::unexpected(code.error());
              // Exit goes through the process object, and the null answer is sent only if this
              // call returns.
              impl.self.exit(static_cast<int>(code->value_or(0)));
              return json(nullptr);
          }) },
        { "plugin:process|restart", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              impl.self.restart();
              return json(nullptr);
          }) },

        // Link opening.
        { "plugin:shell|open", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              auto path = args.string("path");
              if (!path)
                  return std::unexpected(path.error());
              // The link is refused before the opener is called, so a disallowed scheme never
              // reaches the system.
              if (!opener_allows(*path))
                  return std::unexpected(fmt::format("Not allowed to open {}: only http, https, mailto and tel links may be opened", *path));
              auto opened = impl.opener.open_url(*path);
              // Opener failures become rejections carrying the opener's message.
              return opened ? Result(json(nullptr)) : std::unexpected(opened.error());
          }) },
        { "plugin:opener|open_url", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              auto url = args.string("url");
              if (!url)
                  return std::unexpected(url.error());
              if (!opener_allows(*url))
                  return std::unexpected(fmt::format("Not allowed to open url {}", *url));
              auto opened = impl.opener.open_url(*url);
              return opened ? Result(json(nullptr)) : std::unexpected(opened.error());
          }) },
        { "plugin:opener|reveal_item_in_dir", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              std::vector<std::string> paths;
              // "paths" is used when it is a list of strings. Otherwise "path" is tried, and if
              // that also fails only its error is reported.
              if (auto list = string_list(args, "paths"))
                  paths = *list;
              else if (auto path = args.string("path"))
                  paths.push_back(*path);
              else
                  return std::unexpected(path.error());
              // Paths are revealed in order; the first failure rejects and stops, but the earlier
              // ones stay revealed.
              for (const auto& path : paths)
                  if (auto revealed = impl.opener.reveal_item_in_dir(path); !revealed)
                      return std::unexpected(revealed.error());
              return json(nullptr);
          }) },

        // Native dialogs answer when the user closes them.
        { "plugin:dialog|message", [](GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation, const Args& args) {
              MessageDialogOptions options;
              auto message = args.string("message");
              auto title = args.optional_string("title");
              auto kind = args.optional_string("kind");
              auto ok = args.optional_string("okLabel");
              auto ok_button = args.optional_string("okButtonLabel");
              auto cancel = args.optional_string("cancelLabel");
              auto cancel_button = args.optional_string("cancelButtonLabel");
              // All seven arguments are read first, and the first bad one rejects before any
              // dialog opens.
              for (const auto* error : { message ? nullptr : &message.error(), title ? nullptr : &title.error(), kind ? nullptr : &kind.error(),
                       ok ? nullptr : &ok.error(), ok_button ? nullptr : &ok_button.error(), cancel ? nullptr : &cancel.error(),
                       cancel_button ? nullptr : &cancel_button.error() })
                  if (error) {
                      invocation->reject(json(*error));
                      return;
                  }
              options.message = *message;
              // An untitled dialog uses the product name, and the kind defaults to "info".
              options.title = title->value_or(impl.config.product_name);
              options.kind = kind->value_or("info");
              // okLabel wins over okButtonLabel, and cancelLabel over cancelButtonLabel; when the
              // first is absent, the second name's optional is taken as it is, set or not.
              options.ok_label = ok->has_value() ? *ok : *ok_button;
              options.cancel_label = cancel->has_value() ? *cancel : *cancel_button;
              // The callback holds a copy of the shared invocation, which keeps it alive until the
              // user closes the dialog, and resolves with whether the user confirmed.
              impl.dialogs.message(std::move(options), [invocation](bool confirmed) { invocation->resolve(json(confirmed)); });
          } },
        { "plugin:dialog|open", [](GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation, const Args& args) {
              // The raw arguments are passed so a nested "options" object can be found.
              auto options = file_dialog_options(args, invocation->args());
              if (!options) {
                  invocation->reject(json(options.error()));
                  return;
              }
              // multiple is copied out first because the options are moved into the dialog on the
              // next line.
              bool multiple = options->multiple;
              impl.dialogs.open(std::move(*options), [invocation, multiple](std::optional<std::vector<std::string>> paths) {
                  // Cancel or an empty pick answers null; otherwise the answer is a list when
                  // multiple was requested, else only the first path.
                  if (!paths || paths->empty())
                      invocation->resolve(json(nullptr));
                  else if (multiple)
                      invocation->resolve(json(*paths));
                  else
                      invocation->resolve(json(paths->front()));
              });
          } },
        { "plugin:dialog|save", [](GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation, const Args& args) {
              auto options = file_dialog_options(args, invocation->args());
              if (!options) {
                  invocation->reject(json(options.error()));
                  return;
              }
              impl.dialogs.save(std::move(*options), [invocation](std::optional<std::string> path) {
                  // A cancelled save answers null.
                  invocation->resolve(path ? json(*path) : json(nullptr));
              });
          } },

        // Deep links received by this process (first launch or later hand-overs).
        { "plugin:deep-link|get_current", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              // The lock keeps writers of current_deep_links out while it is read.
              std::lock_guard lock(impl.deep_link_mutex);
              // An empty list answers null rather than [].
              return impl.current_deep_links.empty() ? json(nullptr) : json(impl.current_deep_links);
          }) },

        // Events.
        { "plugin:event|listen", [](GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation, const Args& args) {
              auto event = args.string("event");
              auto handler = args.integer("handler");
              if (!event || !handler) {
                  invocation->reject(json(!event ? event.error() : handler.error()));
                  return;
              }
              // The invoking view is cast to the GTK web-view handle, and listeners are registered
              // per view.
              auto* view = static_cast<GtkWebviewHandle*>(invocation->webview().get());
              view->add_listener(*event);
              // The page's handler number is echoed back unchanged so it can pair the answer with
              // its callback.
              invocation->resolve(json(*handler));
          } },
        { "plugin:event|unlisten", [](GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation, const Args& args) {
              auto event = args.string("event");
              if (!event) {
                  invocation->reject(json(event.error()));
                  return;
              }
              static_cast<GtkWebviewHandle*>(invocation->webview().get())->remove_listener(*event);
              invocation->resolve(json(nullptr));
          } },
        { "plugin:event|emit", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              auto event = args.string("event");
              if (!event)
                  return std::unexpected(event.error());
              auto payload = args.value("payload");
              // A missing payload is sent as null, and nullopt gives no target label.
              impl.self.emit(*event, payload ? *payload : json(nullptr), std::nullopt);
              return json(nullptr);
          }) },
        { "plugin:event|emit_to", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              auto event = args.string("event");
              // target is read before event is checked, but an event error is reported first.
              auto target = args.value("target");
              if (!event)
                  return std::unexpected(event.error());
              if (!target)
                  return std::unexpected(target.error());
              std::optional<std::string> label;
              // A target is either a label string such as "main" or an object such as {"label":
              // "main"}; anything else is rejected as the wrong type.
              if (target->is_string())
                  label = target->get<std::string>();
              else if (target->is_object() && target->value("label", json()).is_string())
                  label = (*target)["label"].get<std::string>();
              else
                  return std::unexpected(args.wrong_type("target", "a label"));
              auto payload = args.value("payload");
              impl.self.emit(*event, payload ? *payload : json(nullptr), label);
              return json(nullptr);
          }) },

        // Application facts.
        { "plugin:app|name", sync([](GtkShell::Impl& impl, const Args&) -> Result { return json(impl.config.product_name); }) },
        { "plugin:app|version", sync([](GtkShell::Impl& impl, const Args&) -> Result { return json(impl.config.version); }) },
        { "plugin:app|identifier", sync([](GtkShell::Impl& impl, const Args&) -> Result { return json(impl.config.identifier); }) },
        { "plugin:app|app_show", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              // gtk_window_present shows the window if it is hidden and raises it.
              return with_window(impl, [](GtkWindow* window) { gtk_window_present(window); return json(nullptr); });
          }) },
        { "plugin:app|app_hide", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); return json(nullptr); });
          }) },

        // Window and web-view queries.
        { "plugin:window|get_all_windows", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              // There is at most one window, so this is its configured label or an empty list.
              return impl.window ? json::array({ impl.config.window_label }) : json::array();
          }) },
        { "plugin:window|title", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              // An untitled window answers "".
              return with_window(impl, [](GtkWindow* window) { return json(gtk_window_get_title(window) ? gtk_window_get_title(window) : ""); });
          }) },
        { "plugin:window|is_maximized", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [](GtkWindow* window) { return json(static_cast<bool>(gtk_window_is_maximized(window))); });
          }) },
        { "plugin:window|is_focused", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [](GtkWindow* window) { return json(static_cast<bool>(gtk_window_is_active(window))); });
          }) },
        { "plugin:window|is_visible", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [](GtkWindow* window) { return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))); });
          }) },
        { "plugin:window|inner_size", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [&impl](GtkWindow* window) {
                  // When a live web view exists its allocation is measured, so only the page area
                  // counts; otherwise the window is measured.
                  GtkWidget* view = impl.main_webview && impl.main_webview->view() ? GTK_WIDGET(impl.main_webview->view()) : GTK_WIDGET(window);
                  return size_of(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), gtk_widget_get_scale_factor(view));
              });
          }) },
        { "plugin:window|outer_size", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [](GtkWindow* window) {
                  int width = 0;
                  int height = 0;
                  gtk_window_get_size(window, &width, &height);
                  return size_of(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
              });
          }) },
        { "plugin:window|scale_factor", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              // The integer scale is sent as a floating-point number.
              return with_window(impl, [](GtkWindow* window) { return json(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)))); });
          }) },
        { "plugin:window|internal_toggle_maximize", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              return with_window(impl, [](GtkWindow* window) {
                  // The current state picks the action, so repeated calls alternate.
                  gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
                  return json(nullptr);
              });
          }) },
        { "plugin:webview|get_all_webviews", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              json list = json::array();
              // A handle without a live view is left out, so the list has zero or one entry.
              if (impl.main_webview && impl.main_webview->view())
                  list.push_back({ { "label", impl.main_webview->label() }, { "windowLabel", impl.config.window_label } });
              return list;
          }) },
        { "plugin:webview|internal_toggle_devtools", sync([](GtkShell::Impl& impl, const Args&) -> Result {
              WebKitWebView* view = impl.main_webview ? impl.main_webview->view() : nullptr;
              if (!view)
                  return std::unexpected(std::string("webview not found"));
              WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
              // The inspector counts as open when it is attached or has its own view; each call
              // flips it between closed and shown.
              if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
                  webkit_web_inspector_close(inspector);
              else
                  webkit_web_inspector_show(inspector);
              return json(nullptr);
          }) },

        // Path operations.
        { "plugin:path|resolve_directory", sync([](GtkShell::Impl& impl, const Args& args) -> Result {
              auto directory = args.string("directory");
              if (!directory)
                  return std::unexpected(directory.error());
              // Unknown and unavailable names give the same message.
              auto resolved = named_directory(impl, *directory);
              if (!resolved)
                  return std::unexpected(fmt::format("Unknown or unavailable directory: {}", *directory));
              auto path = args.optional_string("path");
              // Appending with /= puts "a/b.txt" inside the folder, while an absolute "/etc"
              // replaces it. There is no normalization, so ".." survives.
              if (path && path->has_value())
                  *resolved /= **path;
              return json(resolved->string());
          }) },
        { "plugin:path|resolve", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto paths = string_list(args, "paths");
              if (!paths)
                  return std::unexpected(paths.error());
              // Starts at the working directory: with cwd "/work", ["a", "../b"] gives "/work/b"
              // after normalization, and an empty list gives the working directory.
              std::filesystem::path result = std::filesystem::current_path();
              for (const auto& path : *paths)
                  result /= path;
              return json(result.lexically_normal().string());
          }) },
        { "plugin:path|normalize", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto path = args.string("path");
              if (!path)
                  return std::unexpected(path.error());
              return json(std::filesystem::path(*path).lexically_normal().string());
          }) },
        { "plugin:path|join", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto paths = string_list(args, "paths");
              if (!paths)
                  return std::unexpected(paths.error());
              // Starts empty, so [] gives "" and ["a", "/b"] restarts at "/b".
              std::filesystem::path result;
              for (const auto& path : *paths)
                  result /= path;
              return json(result.lexically_normal().string());
          }) },
        { "plugin:path|dirname", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto path = args.string("path");
              if (!path)
                  return std::unexpected(path.error());
              // Lexical: "/a/b" gives "/a" and "b" gives "".
              return json(std::filesystem::path(*path).parent_path().string());
          }) },
        { "plugin:path|extname", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto path = args.string("path");
              if (!path)
                  return std::unexpected(path.error());
              auto extension = std::filesystem::path(*path).extension().string();
              // The dot is dropped: "a.tar.gz" gives "gz", while "README" and ".bashrc" give "".
              return json(extension.empty() ? extension : extension.substr(1));
          }) },
        { "plugin:path|basename", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto path = args.string("path");
              if (!path)
                  return std::unexpected(path.error());
              auto name = std::filesystem::path(*path).filename().string();
              auto ext = args.optional_string("ext");
              // The suffix is cut only on an exact end match, so "file.txt" with ".txt" gives
              // "file".
              if (ext && ext->has_value() && name.ends_with(**ext))
                  name.resize(name.size() - (*ext)->size());
              return json(name);
          }) },
        { "plugin:path|is_absolute", sync([](GtkShell::Impl&, const Args& args) -> Result {
              auto path = args.string("path");
              if (!path)
                  return std::unexpected(path.error());
              return json(std::filesystem::path(*path).is_absolute());
          }) },
    };
    return HANDLERS;
}

} // namespace

// Returns false without touching the invocation when the command is not in the table, so the
// caller can route it elsewhere; true means this table took it.
bool handle_plugin_command(GtkShell::Impl& impl, const std::shared_ptr<Invocation>& invocation)
{
    const auto& table = handlers();
    auto it = table.find(invocation->command());
    if (it == table.end())
        return false;
    // Args is built once and handed to the handler, which reads its own arguments from it.
    Args args(invocation->command(), invocation->args());
    try {
        // Only exceptions thrown while the handler runs are caught here; dialog callbacks that run
        // later fall outside this try.
        it->second(impl, invocation, args);
    } catch (const std::exception& error) {
        // A throwing handler becomes a rejection naming the command and the exception text, and
        // the call still counts as handled.
        invocation->reject(json(fmt::format("Command {} failed: {}", invocation->command(), error.what())));
    }
    return true;
}

} // namespace vantorix::shell
