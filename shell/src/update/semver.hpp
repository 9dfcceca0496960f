#pragma once
// Release versions as the update feed and the signatures name them:
// MAJOR.MINOR.PATCH with optional pre-release and build parts, ordered by
// semantic-version precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nw {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers after "-"
    std::string build;             // after "+"; never part of the order

    // The version's own text, without a leading "v": only [0-9A-Za-z.+-].
    std::string text() const;

    // Precedence order: build metadata is ignored, a pre-release sorts before
    // its release, numeric identifiers compare as numbers and below others.
    std::strong_ordering operator<=>(const SemVer& other) const;
    // Same precedence and the same build part.
    bool same_release(const SemVer& other) const { return (*this <=> other) == 0 && build == other.build; }
};

// A leading "v" is allowed; anything else outside the grammar (leading zeros,
// empty identifiers, numbers past 64 bits, spaces) gives nullopt.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace nw
