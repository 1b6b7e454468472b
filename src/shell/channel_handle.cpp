/*
 * Parses a channel handle, CHANNEL_HANDLE_PREFIX followed by decimal digits, into its 64-bit id;
 * any other text gives nullopt.
 */
#include <charconv>

#include "shell/shell.h"

namespace vantorix::shell {

std::optional<std::uint64_t> parse_channel_handle(std::string_view text)
{
    if (!text.starts_with(CHANNEL_HANDLE_PREFIX))
        return std::nullopt;
    auto digits = text.substr(CHANNEL_HANDLE_PREFIX.size());
    if (digits.empty() || digits.size() > 20)
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Twenty digits can still exceed the 64-bit range, e.g. 99999999999999999999; from_chars
    // reports that as an error and the handle is refused.
    if (error != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return id;
}

} // namespace vantorix::shell
