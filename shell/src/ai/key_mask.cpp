#include "ai/key_mask.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace nw::ai {

namespace {

// Keys shorter than this are ordinary words often enough ("test", "1234"):
// they count only where they stand apart. Runs of a longer key from this
// many characters on count as the key; its last four are in its mask anyway.
constexpr std::size_t kShortKey = 6;
constexpr std::size_t kLeastRun = 8;

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One character as a service may have written it: a byte, or "%XX".
struct Unit {
    unsigned char c;
    std::size_t width;
};

Unit unit_at(std::string_view t, std::size_t i) {
    if (t[i] == '%' && i + 2 < t.size()) {
        const int a = hex(t[i + 1]), b = hex(t[i + 2]);
        if (a >= 0 && b >= 0) return {lower(static_cast<unsigned char>(a * 16 + b)), 3};
    }
    return {lower(static_cast<unsigned char>(t[i])), 1};
}

}  // namespace

std::string key_without_scheme(std::string_view typed) {
    std::string_view k = trim_white(typed);
    constexpr std::string_view kScheme = "bearer";
    if (k.size() > kScheme.size() && (k[kScheme.size()] == ' ' || k[kScheme.size()] == '\t')) {
        bool same = true;
        for (std::size_t i = 0; i < kScheme.size(); ++i) same = same && lower(static_cast<unsigned char>(k[i])) == kScheme[i];
        if (same) k = trim_white(k.substr(kScheme.size()));
    }
    return std::string(k);
}

std::string masked_key(std::string_view key) {
    const std::string_view k = trim_white(key);
    if (scalar_count(k) < 12) return "sk-…";
    return "sk-…" + std::string(last_scalars(k, 4));
}

KeyMask::KeyMask(const std::vector<std::string>& keys) {
    for (const std::string& raw : keys) {
        const std::string key = key_without_scheme(raw);
        if (key.empty()) continue;
        Key k;
        for (char c : key) k.lower += static_cast<char>(lower(static_cast<unsigned char>(c)));
        if (std::any_of(keys_.begin(), keys_.end(), [&](const Key& o) { return o.lower == k.lower; })) continue;
        k.mask = masked_key(key);
        const std::size_t n = k.lower.size();
        k.bounded = n < kShortKey;
        k.least = k.bounded ? n : std::min(n, kLeastRun);
        for (std::size_t j = 0; j + k.least <= n; ++j) k.starts[static_cast<unsigned char>(k.lower[j])].push_back(j);
        keys_.push_back(std::move(k));
    }
}

KeyMask::Found KeyMask::match_at(const Key& k, std::string_view text, std::size_t at, unsigned char prev,
                                  bool final) const {
    Found found;
    // "%" or "%X" at the very end may yet become a character of the key.
    const auto cut_escape = [&](std::size_t pos) { return !final && text[pos] == '%' && pos + 2 >= text.size(); };
    if (cut_escape(at)) found.open = true;
    for (const std::size_t j : k.starts[unit_at(text, at).c]) {
        std::size_t m = 0, pos = at;
        while (j + m < k.lower.size() && pos < text.size()) {
            if (cut_escape(pos)) break;
            const Unit u = unit_at(text, pos);
            if (u.c != static_cast<unsigned char>(k.lower[j + m])) break;
            pos += u.width;
            ++m;
        }
        // Stopped by the end of the text, not by a difference: more text may
        // make this run longer, or make it a run at all.
        if (j + m < k.lower.size() && (pos == text.size() || cut_escape(pos))) found.open = true;
        if (m < k.least) continue;
        if (k.bounded) {
            if (is_alnum(prev)) continue;
            if (pos == text.size() && final) {
                // The end of the text stands apart too.
            } else if (pos == text.size() || cut_escape(pos)) {
                found.open = true;  // the character after it decides
                continue;
            } else if (is_alnum(unit_at(text, pos).c)) {
                continue;
            }
        }
        found.length = std::max(found.length, pos - at);
    }
    return found;
}

std::size_t KeyMask::scan(std::string_view text, std::size_t from, bool final, unsigned char& prev,
                          std::string& out) const {
    std::size_t i = from;
    while (i < text.size()) {
        std::size_t best = 0;
        const Key* which = nullptr;
        // No match starts inside a character, so stopping is always on a boundary.
        if (!is_continuation(text[i])) {
            bool open = false;
            for (const Key& k : keys_) {
                const Found f = match_at(k, text, i, prev, final);
                open = open || f.open;
                if (f.length > best) {
                    best = f.length;
                    which = &k;
                }
            }
            // What may still turn into a key, or a longer run of one, waits.
            if (open && !final) break;
        }
        if (which) {
            out += which->mask;
            prev = lower(static_cast<unsigned char>(text[i + best - 1]));
            i += best;
        } else {
            prev = lower(static_cast<unsigned char>(text[i]));
            out += text[i++];
        }
    }
    return i;
}

std::string KeyMask::apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    unsigned char prev = 0;
    scan(text, 0, true, prev, out);
    return out;
}

std::string StreamMask::advance(std::string_view text, bool final) {
    const std::size_t start = shown_.size();
    done_ = mask_.scan(text, done_, final, prev_, shown_);
    return shown_.substr(start);
}

}  // namespace nw::ai
