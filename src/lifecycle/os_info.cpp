/*
 * Gathers the OS facts the page asks for: architecture, release from os-release, host name and,
 * when diagnostics exist, a lifecycle block drawn from LifecycleDiagnostics. Each fact falls back
 * to a fixed value or an empty string instead of failing. Text from the system passes through
 * utf8_lossy before it enters the JSON.
 */
#include "lifecycle/os_info.h"

#include <climits>
#include <fstream>
#include <optional>
#include <string_view>
#include <sys/utsname.h>
#include <unistd.h>

#include "lifecycle/lifecycle_diagnostics.h"
#include "util/utf8.h"

namespace vantorix::os_info {

namespace {

// The value of an os-release assignment: shell-style, optionally quoted, with backslash escapes
// inside double quotes.
std::string unquote(std::string_view value)
{
    // Single quotes are taken literally, with no escapes. A value that is one quote character
    // alone is returned unchanged.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash drops itself and keeps the next character, so a"b written with an
            // escaped quote inside double quotes gives a"b. A backslash at the very end is kept.
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

// nullopt when the file cannot be opened, so that the fallback file is tried; an empty string
// when it opens but has no usable VERSION_ID.
std::optional<std::string> version_id_of(const char* path)
{
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    constexpr std::string_view KEY = "VERSION_ID=";
    std::string line;
    std::string found;
    while (std::getline(file, line)) {
        std::string_view text(line);
        // Only trailing CR, space and tab are stripped, so an indented VERSION_ID line is not
        // recognised. When the key appears more than once, the last line wins.
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        if (text.starts_with(KEY))
            found = unquote(text.substr(KEY.size()));
    }
    return found;
}

} // namespace

std::string detect_release()
{
    // /etc/os-release takes precedence; /usr/lib/os-release is the vendor's copy.
    for (const char* path : { "/etc/os-release", "/usr/lib/os-release" }) {
        auto version = version_id_of(path);
        if (!version)
            continue;
        // A file that opens but has no usable VERSION_ID ends the search: the vendor copy is not
        // consulted, and the answer is "unknown".
        if (version->empty())
            break;
        return util::utf8_lossy(*version);
    }
    return "unknown";
}

std::string host_name()
{
    // The buffer is zero-filled and one byte larger than the size passed to gethostname. The final
    // byte therefore stays NUL even if a truncated name comes back unterminated.
    char buffer[HOST_NAME_MAX + 2] {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return util::utf8_lossy(buffer);
}

std::string arch()
{
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#else
    struct utsname name { };
    if (::uname(&name) != 0)
        return "unknown";
    return util::utf8_lossy(name.machine);
#endif
}

nlohmann::ordered_json desktop_os_info(
    std::uint64_t page_generation, const lifecycle_diagnostics::LifecycleDiagnostics* diagnostics)
{
    nlohmann::ordered_json info;
    info["platform"] = "linux";
    info["arch"] = arch();
    info["release"] = detect_release();
    info["hostname"] = host_name();
    if (diagnostics) {
        nlohmann::ordered_json lifecycle;
        lifecycle["launchId"] = diagnostics->launch_id();
        lifecycle["previousExit"] = lifecycle_diagnostics::serialise(diagnostics->previous_exit());
        lifecycle["previousWebProcessTermination"] = lifecycle_diagnostics::serialise(diagnostics->previous_termination());
        lifecycle["pageGeneration"] = page_generation;
        // current_termination reads under the diagnostics mutex, while the previous-run fields are
        // fixed when the object is built.
        lifecycle["webProcessTermination"] = lifecycle_diagnostics::serialise(diagnostics->current_termination());
        info["lifecycle"] = std::move(lifecycle);
    }
    return info;
}

} // namespace vantorix::os_info
