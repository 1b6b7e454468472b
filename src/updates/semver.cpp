/*
 * Parses semantic version text and ranks versions by precedence. Parsing strips an optional v or
 * V. It then takes the build part after the first '+' and the pre-release after the first '-' of
 * what remains, and requires exactly three numeric core parts without leading zeros. Comparison
 * goes by major, minor and patch, then by pre-release identifiers, and ignores build metadata.
 */
#include "updates/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vantorix::updates {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Rejects non-digits and leading zeros ("01" fails, "0" passes). Values beyond 64 bits make
// from_chars fail and are reported as too large.
std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what)
{
    if (!is_digits(part))
        return std::unexpected(fmt::format("{} version is not a number", what));
    if (part.size() > 1 && part.front() == '0')
        return std::unexpected(fmt::format("{} version has a leading zero", what));
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return std::unexpected(fmt::format("{} version is too large", what));
    return value;
}

// Keeps empty parts, so "a." gives "a" and "", and "" gives one empty part; callers reject these
// as invalid identifiers.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& left, const std::string& right)
{
    bool left_numeric = is_digits(left);
    bool right_numeric = is_digits(right);
    if (left_numeric && right_numeric) {
        // Numeric identifiers have no leading zeros, so the longer one is the larger.
        if (left.size() != right.size())
            return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha". Two alphanumeric
    // identifiers compare byte by byte, so "Beta" < "alpha".
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

} // namespace

std::string_view strip_version_prefix(std::string_view text)
{
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    return text;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    std::string_view rest = strip_version_prefix(text);
    if (rest.empty())
        return std::unexpected(std::string("Version is empty"));

    SemanticVersion version;
    // Build metadata is split off first, so a '-' inside it is not taken for a pre-release:
    // "1.2.3-rc.1+b-7" gives build "b-7" and pre-release rc, 1.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto identifier : split(build, '.'))
            if (!is_identifier(identifier))
                return std::unexpected(fmt::format("Invalid build metadata in version {}", text));
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto identifier : split(rest.substr(dash + 1), '.')) {
            // Numeric pre-release identifiers may not have leading zeros; build identifiers,
            // checked above, may.
            if (!is_identifier(identifier) || (is_digits(identifier) && identifier.size() > 1 && identifier.front() == '0'))
                return std::unexpected(fmt::format("Invalid pre-release in version {}", text));
            version.pre_release.emplace_back(identifier);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3)
        return std::unexpected(fmt::format("Version {} is not of the form MAJOR.MINOR.PATCH", text));
    // All three parts are parsed before any error is returned, so the reported error is the first
    // failing part in major, minor, patch order.
    auto major = parse_number(core[0], "Major");
    auto minor = parse_number(core[1], "Minor");
    auto patch = parse_number(core[2], "Patch");
    for (const auto* part : { &major, &minor, &patch })
        if (!*part)
            return std::unexpected(fmt::format("Invalid version {}: {}", text, part->error()));
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const
{
    if (auto order = major <=> other.major; order != 0)
        return order;
    if (auto order = minor <=> other.minor; order != 0)
        return order;
    if (auto order = patch <=> other.patch; order != 0)
        return order;
    // A release ranks above any pre-release of the same core, so 1.0.0-rc.1 < 1.0.0. Two releases
    // are equal.
    if (pre_release.empty() || other.pre_release.empty())
        return other.pre_release.size() == 0 ? (pre_release.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
                                             : std::strong_ordering::greater;
    std::size_t common = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (auto order = compare_identifier(pre_release[i], other.pre_release[i]); order != 0)
            return order;
    // When all shared identifiers match, the version with more identifiers ranks higher:
    // 1.0.0-alpha < 1.0.0-alpha.1.
    return pre_release.size() <=> other.pre_release.size();
}

} // namespace vantorix::updates
