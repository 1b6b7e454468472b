/*
 * Renders the text of a freedesktop desktop entry for an executable. The entry registers the
 * executable as the handler for each given URL scheme through x-scheme-handler MIME types.
 */
#include "config/desktop_entry.h"

#include <fmt/format.h>

#include "config/config.h"

namespace vantorix::config {

namespace {

// Quotes an Exec argument as desktop entries require: inside double quotes, backslash-escape
// '"', '`', '$' and '\'; then escape every backslash again for the string-value level.
std::string quote_exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second pass also doubles '%', so a percent sign in the path is not read as a field code.
    // For example, a"b becomes "a\"b" after the first pass and "a\\"b" after the second.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        if (c == '%')
            escaped += '%';
        escaped += c;
    }
    return escaped;
}

} // namespace

std::string desktop_entry(std::string_view executable, const std::vector<std::string>& schemes)
{
    std::string mime_types;
    // Each scheme adds "x-scheme-handler/<scheme>;". The list therefore ends with a semicolon, and
    // it is empty when no schemes are given.
    for (const auto& scheme : schemes)
        mime_types += fmt::format("x-scheme-handler/{};", scheme);
    // %u after the quoted executable makes the launcher pass one URL as the argument. The icon
    // name is the identifier and the window class is the package name.
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Comment={}\n"
                       "Exec={} %u\n"
                       "Icon={}\n"
                       "Terminal=false\n"
                       "Categories=Development;Utility;\n"
                       "StartupWMClass={}\n"
                       "MimeType={}\n",
        PRODUCT_NAME, PACKAGE_DESCRIPTION, quote_exec_argument(executable), IDENTIFIER, PACKAGE_NAME, mime_types);
}

} // namespace vantorix::config
