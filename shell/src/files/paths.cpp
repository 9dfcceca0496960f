/*
 * Pure string helpers for spelling, keying and comparing paths, plus a few disk-touching helpers
 * (realpath/stat canonicalisation and getcwd-based absolutising). Windows forms are recognised by
 * their leading text, and only they treat "\" as a separator or get case-folded keys. A private
 * decode_utf8 underlies UTF-8 validation, lower-casing and display_path's guard. The Rooted
 * reduction compares paths component by component; it serves same_path and rebase_prefix.
 */
#include "files/paths.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/text.hpp"

namespace nw {

namespace {

// display_path tests the UNC prefix before this one; otherwise "\\?\UNC\srv\x" would match the
// shorter prefix and become "UNC\srv\x".
constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
constexpr std::string_view kVerbatim = "\\\\?\\";

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_drive(std::string_view t) { return t.size() >= 2 && is_ascii_alpha(t[0]) && t[1] == ':'; }

// A spelling that can only have come from a Windows system: a drive letter or
// a leading pair of backslashes (UNC and verbatim forms). Everything else is
// read as POSIX, where "\" is an ordinary file-name character.
bool is_windows_form(std::string_view t) {
    // For example "C:x" and "\\srv" are Windows forms, while "/a\b" and "a\b" are POSIX names
    // containing a backslash.
    return t.size() >= 2 && ((t[0] == '\\' && t[1] == '\\') || has_drive(t));
}

// Decodes one code point at `i`; on an invalid sequence returns false and
// leaves `i` unchanged.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
    // Requires i < s.size(); every caller loops while i is in range.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    std::size_t len;
    char32_t min;
    // 0xC0, 0xC1 and 0xF5 upward are excluded because they can only start overlong forms or values
    // above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` rejects overlong encodings. Example: "C3 A9" gives (0x03 << 6) | 0x29 = 0xE9, which is
    // at least 0x80, so it decodes as é.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

// Simple (one code point to one) Unicode lower-casing from the C.UTF-8 tables,
// independent of the user's locale. Without that locale only ASCII folds.
locale_t utf8_ctype() {
    // The lookup runs once per process, and every later call reuses it. It is null when neither
    // locale name exists.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}


bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

std::vector<std::string> split_on(std::string_view text, bool windows) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The loop runs to i == size so the last component is flushed. Empty runs are skipped, so
    // "a//b/" gives {"a", "b"}.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i], windows)) {
            if (i > start) out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A path reduced to what component comparison looks at: how it is rooted and
// its non-empty, non-"." components.
struct Rooted {
    std::string root;
    std::vector<std::string> parts;
    bool operator==(const Rooted&) const = default;
};

// Examples: "\\srv\x" gives root "\\\\" with parts {srv, x}; "C:\x" gives root "C:/" with {x};
// "/a/./b" gives root "/" with {a, b}. ".." is kept as a part.
Rooted rooted(std::string_view t) {
    Rooted r;
    const bool win = is_windows_form(t);
    std::string_view rest = t;
    if (win && t[0] == '\\') {
        r.root = "\\\\";
        rest = t.substr(2);
    } else if (win) {
        // "C:\x" is rooted on its drive, "C:x" is relative to it.
        r.root = std::string(t.substr(0, 2));
        if (t.size() > 2 && is_separator(t[2], true)) r.root += '/';
        rest = t.substr(2);
    } else if (!t.empty() && t[0] == '/') {
        r.root = "/";
    }
    for (auto& part : split_on(rest, win)) {
        if (part != ".") r.parts.push_back(std::move(part));
    }
    return r;
}

// A path with no extension, or one that is not UTF-8, is never in any table.
bool ext_in(const fs::path& p, const auto& table) {
    const auto ext = lower_extension(p);
    return ext && std::find(table.begin(), table.end(), *ext) != table.end();
}

constexpr std::array<std::string_view, 12> kImageExts = {"png", "jpg", "jpeg", "gif", "webp", "avif",
                                                          "svg", "bmp", "ico", "tif", "tiff", "heic"};

// The path is made absolute first. realpath then resolves links and "..", and stat checks the kind
// of what was finally reached.
std::optional<fs::path> canonical_of_kind(const fs::path& p, mode_t kind) {
    const fs::path abs = absolute_path(p.native());
    const std::string& text = abs.native();
    // A NUL would silently cut the name short inside the system call.
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(text.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    struct stat st {};
    // Only the file-type bits are compared, so a FIFO, socket or device passes neither
    // canonical_file nor canonical_dir.
    if (::stat(out.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != kind) return std::nullopt;
    return fs::path(std::move(out));
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    const locale_t loc = utf8_ctype();
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        if (!decode_utf8(s, i, cp)) {
            // decode_utf8 left i in place, so advancing by one byte here keeps the loop moving.
            out += s[i++];  // bytes that are not text keep their value
            continue;
        }
        // ASCII folds without the locale, so it lowers even when utf8_ctype() is null.
        if (cp < 0x80) {
            out += ascii_lower(static_cast<char>(cp));
        } else if (loc) {
            // towlower_l returns a code point with no lower form unchanged.
            encode_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
        } else {
            encode_utf8(cp, out);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    char32_t cp;
    while (i < bytes.size()) {
        // On failure i has not moved, so the function must return here rather than retry.
        if (!decode_utf8(bytes, i, cp)) return false;
    }
    return true;
}

fs::path display_path(const fs::path& p) {
    const std::string& t = p.native();
    // Text that is not UTF-8 is returned as given, prefixes and all.
    if (!is_valid_utf8(t)) return p;
    if (t.starts_with(kVerbatimUnc)) return fs::path("\\\\" + t.substr(kVerbatimUnc.size()));
    if (t.starts_with(kVerbatim)) return fs::path(t.substr(kVerbatim.size()));
    return p;
}

std::string path_key(const fs::path& p) {
    std::string t = display_path(p).native();
    const bool win = is_windows_form(t);
    // "\" only separates in Windows spellings; on Linux it can be part of a name,
    // and "a\b.md" must not collide with "a/b.md".
    if (win) std::replace(t.begin(), t.end(), '\\', '/');
    while (t.size() >= 2 && t.back() == '/' && !(win && t.size() == 3 && t[1] == ':')) t.pop_back();
    if (win) t = unicode_lower(t);
    return t;
}

bool same_path(const fs::path& a, const fs::path& b) {
    // The component test catches "/a/./b" against "/a//b". The key test catches case and separator
    // differences in Windows forms, such as "C:\A" against "c:/a/".
    return rooted(a.native()) == rooted(b.native()) || path_key(a) == path_key(b);
}

std::vector<std::string> split_components(std::string_view text) {
    return split_on(text, is_windows_form(text));
}

fs::path absolute_path(std::string_view text, const fs::path& cwd) {
    if (text.empty()) return {};
    // With an empty cwd, relative text comes back unchanged.
    if (text.front() == '/' || cwd.empty()) return fs::path(std::string(text));
    std::string base = cwd.native();
    if (base.back() != '/') base += '/';
    base.append(text);
    return fs::path(std::move(base));
}

fs::path absolute_path(std::string_view text) {
    if (text.empty() || text.front() == '/') return absolute_path(text, fs::path());
    // getcwd fails when the current folder was deleted; the text is then all we have.
    char* cwd = ::getcwd(nullptr, 0);
    // When getcwd fails the text is returned as given, still relative.
    if (!cwd) return fs::path(std::string(text));
    fs::path base(cwd);
    std::free(cwd);
    return absolute_path(text, base);
}

std::optional<fs::path> parent_folder(const fs::path& abs) {
    std::string t = abs.native();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    const fs::path trimmed(t);
    // The root has no relative part. A bare "b.md" has an empty parent; both cases give nullopt.
    if (!trimmed.has_relative_path()) return std::nullopt;
    fs::path parent = trimmed.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

std::optional<fs::path> canonical_file(const fs::path& p) { return canonical_of_kind(p, S_IFREG); }

std::optional<fs::path> canonical_dir(const fs::path& p) { return canonical_of_kind(p, S_IFDIR); }

std::optional<fs::path> canonical_image_file(const fs::path& p) {
    auto c = canonical_file(p);
    // The extension is checked on the resolved path. A link "x.png" to "notes.txt" fails, while a
    // link with no extension to a real .png passes.
    if (!c || !is_image_ext(*c)) return std::nullopt;
    return c;
}

std::vector<std::string> path_components(std::string_view text, const fs::path& cwd) {
    const std::string abs = absolute_path(text, cwd).native();
    std::vector<std::string> out;
    const bool rooted_path = !abs.empty() && abs.front() == '/';
    if (rooted_path) out.emplace_back("/");
    std::size_t start = 0;
    for (std::size_t i = 0; i <= abs.size(); ++i) {
        if (i != abs.size() && abs[i] != '/') continue;
        const std::string_view part = std::string_view(abs).substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const std::size_t floor = rooted_path ? 1 : 0;
            // Leading ".." in a relative path piles up: "a/../../x" with an empty cwd gives {"..",
            // "x"}. In a rooted path, "/a/../../b" gives {"/", "b"}.
            if (out.size() > floor && out.back() != "..") {
                out.pop_back();
                continue;
            }
            if (rooted_path) continue;  // ".." at the root stays at the root
        }
        out.emplace_back(part);
    }
    return out;
}

std::optional<fs::path> rebase_prefix(const fs::path& p, const fs::path& old_prefix,
                                      const fs::path& new_prefix) {
    const Rooted path = rooted(p.native());
    const Rooted old = rooted(old_prefix.native());
    // Roots must match exactly and old's parts must be a prefix. Example: p "/a/b/c", old "/a/",
    // new "/x" gives "/x/b/c". p "/ab" against old "/a" gives nullopt.
    if (path.root != old.root || path.parts.size() < old.parts.size() ||
        !std::equal(old.parts.begin(), old.parts.end(), path.parts.begin())) {
        return std::nullopt;
    }
    if (path.parts.size() == old.parts.size()) return new_prefix;
    std::string out = new_prefix.native();
    const bool win = is_windows_form(out);
    const char sep = win ? '\\' : '/';
    for (std::size_t i = old.parts.size(); i < path.parts.size(); ++i) {
        // The separator follows the new prefix's form, and none is added when the prefix already
        // ends in one, so "C:\" plus "b" gives "C:\b".
        if (!out.empty() && !is_separator(out.back(), win)) out += sep;
        out += path.parts[i];
    }
    return fs::path(std::move(out));
}

std::optional<std::string> lower_extension(const fs::path& p) {
    const auto parts = split_components(p.native());
    if (parts.empty()) return std::nullopt;
    const std::string& name = parts.back();
    if (name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot is a hidden name, not an extension, so ".md" has none. In "a.", the dot at 1
    // gives the empty extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // Only ASCII letters are lowered, so "PNG" matches "png" but non-ASCII letters keep their
    // case.
    std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
    return ext;
}

bool is_document_ext(const fs::path& p) { return ext_in(p, kDocumentExtensions); }

bool is_image_ext(const fs::path& p) { return ext_in(p, kImageExts); }

std::string escape_link_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            // "%" itself is not escaped, so text already holding "%20" passes through unchanged.
            case ' ': out += "%20"; break;
            case '(': out += "%28"; break;
            case ')': out += "%29"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace nw
