#pragma once

// Semantic versions as release manifests announce them: MAJOR.MINOR.PATCH with an optional
// pre-release and build part, and an optional leading "v" ("v1.2.3"). Only precedence matters
// here: an update is offered only for a version that ranks above the running one.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::updates {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers; empty for a release
    std::string build;                    // ignored by precedence

    // Precedence: build metadata does not count; a pre-release ranks below its release.
    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// Parses the text, with an optional leading "v"; the error says what is wrong.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The text without its optional leading "v".
std::string_view strip_version_prefix(std::string_view text);

} // namespace vantorix::updates
