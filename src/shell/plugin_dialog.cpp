// Native dialogs: each answers when the user closes it, from the GTK thread.

#include <fmt/format.h>

#include "shell/plugin_commands.h"
#include "shell/plugin_support.h"

namespace vantorix::shell::plugin {

namespace {

std::expected<FileDialogOptions, std::string> file_dialog_options(const Invocation& invocation)
{
    const json& raw = invocation.args();
    // Accepts the options either nested or at the top level: {"options":{"title":"Pick"}} and
    // {"title":"Pick"} give the same result. An "options" value that is not an object makes the
    // top-level args be read.
    const json options = raw.contains("options") && raw["options"].is_object() ? raw["options"] : raw;
    Args reader(invocation.command(), options);
    FileDialogOptions result;
    auto title = reader.optional_string("title");
    auto default_path = reader.optional_string("defaultPath");
    auto multiple = reader.optional_boolean("multiple");
    auto directory = reader.optional_boolean("directory");
    auto create = reader.optional_boolean("canCreateDirectories");
    // Every field is read first, and then the first error in the order title, defaultPath,
    // multiple, directory, canCreateDirectories is returned. Later errors are not reported.
    for (const auto* error : { title ? nullptr : &title.error(), default_path ? nullptr : &default_path.error(),
             multiple ? nullptr : &multiple.error(), directory ? nullptr : &directory.error(), create ? nullptr : &create.error() })
        if (error)
            return std::unexpected(*error);
    // Defaults are an empty title (the dialog then picks its own), single selection, files rather
    // than folders, and folder creation allowed.
    result.title = title->value_or("");
    // default_path stays an optional, so an absent path leaves the chooser's starting folder
    // unchanged.
    result.default_path = *default_path;
    result.multiple = multiple->value_or(false);
    result.directory = directory->value_or(false);
    result.can_create_directories = create->value_or(true);
    // A missing or non-array "filters" is ignored. One malformed filter rejects the whole command,
    // while non-string extensions are dropped: {"name":"Text","extensions":["txt",3]} keeps only
    // "txt".
    if (options.contains("filters") && options["filters"].is_array()) {
        for (const auto& filter : options["filters"]) {
            if (!filter.is_object() || !filter.value("name", json()).is_string() || !filter.value("extensions", json()).is_array())
                return std::unexpected(
                    fmt::format("invalid args `filters` for command `{}`: each filter needs a name and extensions", invocation.command()));
            FileDialogFilter entry { filter["name"].get<std::string>(), {} };
            for (const auto& extension : filter["extensions"])
                if (extension.is_string())
                    entry.extensions.push_back(extension.get<std::string>());
            result.filters.push_back(std::move(entry));
        }
    }
    return result;
}

} // namespace

void dialog_message(CommandContext& context, const std::shared_ptr<Invocation>& invocation)
{
    auto& impl = impl_of(context);
    Args args(invocation->command(), invocation->args());
    MessageDialogOptions options;
    auto message = args.string("message");
    auto title = args.optional_string("title");
    auto kind = args.optional_string("kind");
    auto ok = args.optional_string("okLabel");
    auto ok_button = args.optional_string("okButtonLabel");
    auto cancel = args.optional_string("cancelLabel");
    auto cancel_button = args.optional_string("cancelButtonLabel");
    // All arguments are checked before anything is shown, and the first failing one in this order
    // rejects the invocation.
    for (const auto* error : { message ? nullptr : &message.error(), title ? nullptr : &title.error(), kind ? nullptr : &kind.error(),
             ok ? nullptr : &ok.error(), ok_button ? nullptr : &ok_button.error(), cancel ? nullptr : &cancel.error(),
             cancel_button ? nullptr : &cancel_button.error() })
        if (error) {
            invocation->reject(json(*error));
            return;
        }
    options.message = *message;
    // A missing title falls back to the product name from the configuration.
    options.title = title->value_or(impl.config.product_name);
    options.kind = kind->value_or("info");
    // okLabel wins over okButtonLabel when both are given. When neither is given the label stays
    // empty and the dialog uses "_OK".
    options.ok_label = ok->has_value() ? *ok : *ok_button;
    // The same precedence applies to the cancel label. With neither given there is no cancel
    // button.
    options.cancel_label = cancel->has_value() ? *cancel : *cancel_button;
    // The shared_ptr capture keeps the invocation alive until the dialog answers, possibly long
    // after this function returns.
    impl.dialogs.message(std::move(options), [invocation](bool confirmed) { invocation->resolve(json(confirmed)); });
}

void dialog_open(CommandContext& context, const std::shared_ptr<Invocation>& invocation)
{
    auto& impl = impl_of(context);
    auto options = file_dialog_options(*invocation);
    if (!options) {
        invocation->reject(json(options.error()));
        return;
    }
    // Copied before options is moved into the dialog call.
    bool multiple = options->multiple;
    impl.dialogs.open(std::move(*options), [invocation, multiple](std::optional<std::vector<std::string>> paths) {
        // A cancel or an empty selection resolves null instead of rejecting. With multiple
        // selection the result is an array; otherwise it is the first path as a string.
        if (!paths || paths->empty())
            invocation->resolve(json(nullptr));
        else if (multiple)
            invocation->resolve(json(*paths));
        else
            invocation->resolve(json(paths->front()));
    });
}

void dialog_save(CommandContext& context, const std::shared_ptr<Invocation>& invocation)
{
    auto& impl = impl_of(context);
    auto options = file_dialog_options(*invocation);
    if (!options) {
        invocation->reject(json(options.error()));
        return;
    }
    // A cancel, or a selection without a local path, resolves null; otherwise the chosen path is
    // returned as a string.
    impl.dialogs.save(std::move(*options), [invocation](std::optional<std::string> path) { invocation->resolve(path ? json(*path) : json(nullptr)); });
}

} // namespace vantorix::shell::plugin
