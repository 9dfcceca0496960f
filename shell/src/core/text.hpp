#pragma once
// Byte-level text helpers shared by the commands that take names and links
// from the page: percent-decoding and walking UTF-8 by code point.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nw {

namespace detail {
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace detail

// "%XY" with two hex digits becomes that byte; any other "%" stays as it is.
// The result is bytes: it need not be valid UTF-8.
inline std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = detail::hex_digit(s[i + 1]), lo = detail::hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Appends one code point as UTF-8.
inline void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode White_Space, the property's own list.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters a file name never shows: C0 and C1 controls, DEL, the line and
// paragraph separators, Unicode's default-ignorable code points (the zero-width
// characters, joiners and soft hyphen that make two names look the same,
// the invisible operators, the Hangul fillers that render as blanks,
// variation selectors and tag characters), every format character (general
// category Cf: the bidirectional marks, embeddings, overrides and isolates
// that make "evil\u202Elmth.exe" read as "evilexe.html", the interlinear
// annotation marks, the prepended number signs, the hieroglyph format
// controls) and the blank braille pattern, which shows as a space that is
// none.
inline bool is_hidden_name_char(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x2800) return true;
    struct Range {
        char32_t from, to;
    };
    // Default_Ignorable_Code_Point and General_Category=Cf (Unicode 15), merged.
    static constexpr Range kIgnorable[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const Range& r : kIgnorable)
        if (c >= r.from && c <= r.to) return true;
    return false;
}

// The code point starting at `i` and its length; a byte that starts no valid
// sequence counts as U+FFFD, one byte long.
inline std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    if (len == 1) return {b0, 1};
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// The text without the characters a file name never shows; every name the
// program makes goes through here. Broken bytes are left to the caller.
inline std::string without_hidden_name_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = code_point_at(s, i);
        if (!is_hidden_name_char(cp)) out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// The text without leading and trailing Unicode White_Space.
inline std::string_view trim_white(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto [cp, len] = code_point_at(s, b);
        if (!is_white_space(cp)) break;
        b += len;
    }
    std::size_t e = b, end = b;
    while (e < s.size()) {
        auto [cp, len] = code_point_at(s, e);
        e += len;
        if (!is_white_space(cp)) end = e;
    }
    return s.substr(b, end - b);
}

// Characters are Unicode scalar values (a broken byte counts as one).
inline std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += code_point_at(s, i).second) ++n;
    return n;
}

// The first `n` characters.
inline std::string_view first_scalars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (; i < s.size() && n > 0; --n) i += code_point_at(s, i).second;
    return s.substr(0, i);
}

// The last `n` characters.
inline std::string_view last_scalars(std::string_view s, std::size_t n) {
    const std::size_t total = scalar_count(s);
    if (total <= n) return s;
    return s.substr(first_scalars(s, total - n).size());
}

// At most `bytes` bytes of `s`, never ending inside a multi-byte character.
inline std::string_view first_bytes(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
    return s.substr(0, bytes);
}

}  // namespace nw
