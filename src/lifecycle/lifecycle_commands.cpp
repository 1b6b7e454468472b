/*
 * Answers the page's lifecycle and operating-system queries as JSON: the environment id kept in
 * the data directory, desktop OS info tagged with the stream generation, and platform facts from
 * uname, os_info and the locale environment variables. Failures of the data directory or of id
 * creation become JSON error values.
 */
#include "lifecycle/lifecycle_commands.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sys/utsname.h>

#include "lifecycle/environment_identity.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "lifecycle/os_info.h"
#include "stream/stream_lifecycle.h"

namespace vantorix::lifecycle_commands {

using json = nlohmann::json;

namespace {

// The BCP 47 form of the user's message locale, or nothing for C/POSIX or when unset.
std::optional<std::string> locale_tag()
{
    const char* value = nullptr;
    // Takes the first non-empty variable of LC_ALL, LC_MESSAGES and LANG, in that order of
    // precedence.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        value = std::getenv(name);
        if (value && *value)
            break;
    }
    // When every variable is unset or empty, value is either null or points at an empty LANG, so
    // both cases are checked.
    if (!value || !*value)
        return std::nullopt;
    std::string text(value);
    // Drops the codeset and the modifier: "en_US.UTF-8" becomes "en_US", and then "en-US" below.
    // Text with neither is kept whole.
    text = text.substr(0, text.find_first_of(".@"));
    if (text.empty() || text == "C" || text == "POSIX")
        return std::nullopt;
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

} // namespace

CommandResult get_environment_id(CommandContext& context, const Invocation&)
{
    auto dir = context.app.data_dir();
    if (!dir)
        return std::unexpected(json(dir.error()));
    auto id = environment_identity::get_or_create_id(*dir);
    if (!id)
        return std::unexpected(json(id.error()));
    return json(*id);
}

CommandResult get_desktop_os_info(CommandContext& context, const Invocation&)
{
    // The registry lock and the lifecycle mutex are taken one after the other, never together.
    auto* streams = context.app.state<stream_lifecycle::StreamLifecycle>();
    // Generation 0 is used when no stream lifecycle is registered.
    std::uint64_t generation = streams ? streams->generation() : 0;
    return os_info::desktop_os_info(generation, context.app.state<lifecycle_diagnostics::LifecycleDiagnostics>());
}

CommandResult os_arch(CommandContext&, const Invocation&)
{
    utsname name {};
    uname(&name);
    return json(name.machine);
}

// Linux executables carry no extension, so the answer is always empty.
CommandResult os_exe_extension(CommandContext&, const Invocation&) { return json(""); }
CommandResult os_family(CommandContext&, const Invocation&) { return json("unix"); }
CommandResult os_type(CommandContext&, const Invocation&) { return json("linux"); }
CommandResult os_platform(CommandContext&, const Invocation&) { return json("linux"); }
CommandResult os_version(CommandContext&, const Invocation&) { return json(os_info::detect_release()); }
CommandResult os_hostname(CommandContext&, const Invocation&) { return json(os_info::host_name()); }

CommandResult os_locale(CommandContext&, const Invocation&)
{
    auto tag = locale_tag();
    return tag ? json(*tag) : json(nullptr);
}

} // namespace vantorix::lifecycle_commands
