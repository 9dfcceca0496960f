/*
 * Parses, prints and ranks semantic versions. parse_semver works from the right: it cuts off the
 * build part after the first "+", then the pre-release after the first "-", and then needs exactly
 * three dot-separated core numbers. The helpers check identifier characters and turn digit runs
 * into 64-bit numbers. operator<=> compares the core numbers, then the pre-release identifiers one
 * by one through compare_identifiers.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace nw {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Rejects leading zeros such as "01", and rejects overflow: before each step it checks that v*10+d
// still fits, so "18446744073709551615" parses and one more than that gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Empty pieces are kept, so "1..2" gives three pieces and "" gives one empty piece, which callers
// then reject as empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        auto cut = s.find('.');
        out.push_back(s.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        s.remove_prefix(cut + 1);
    }
}

// Digit-only identifiers rank below all others, and two non-numeric ones compare by bytes, so "RC"
// sorts before "rc".
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    SemVer v;
    // The build part is removed first, so a "-" inside it, as in "1.0.0+build-7", is not taken as
    // the start of a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (auto id : split_dots(build))
            if (!identifier_chars(id)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first "-" starts the pre-release, and later hyphens stay inside identifiers, so
    // "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            if (!identifier_chars(id)) return std::nullopt;
            if (all_digits(id) && !number(id)) return std::nullopt;  // a leading zero
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::string SemVer::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    // A release ranks above every pre-release of the same numbers.
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // When one list is a prefix of the other, the longer one ranks higher: "alpha" sorts before
    // "alpha.1".
    for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i)
        if (auto c = compare_identifiers(pre[i], o.pre[i]); c != 0) return c;
    return pre.size() <=> o.pre.size();
}

}  // namespace nw
