#pragma once
// JSON text from outside (the page, peers): a lone UTF-16 surrogate escape,
// which a JavaScript string may hold but a strict reader refuses, is turned
// into U+FFFD before parsing, so one odd character does not cost the whole value.
#include <string>
#include <string_view>

namespace nw {

inline std::string mend_lone_surrogates(std::string_view text) {
    auto hex4 = [&](std::size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
        int v = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        const int v = hex4(i);
        if (v < 0) {  // another escape: copy both bytes, so "\\u" is not misread
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
            const int low = hex4(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
            out += "\\uFFFD";
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
            out += "\\uFFFD";
        } else {
            out.append(text.substr(i, 6));
        }
        i += 6;
    }
    return out;
}

// How many bytes `text` takes inside a JSON string as the shell writes it
// (UTF-8 kept, nothing escaped beyond what JSON needs): the quote and the
// backslash take two, the control characters with a short escape two, the
// other control characters six ("\u0001").
inline std::size_t json_escaped_size(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else ++n;
    }
    return n;
}

}  // namespace nw
