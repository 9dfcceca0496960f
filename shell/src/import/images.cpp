/*
 * Turns remote image references into data URLs or local files. fetch_remote_image downloads one
 * image through http_get, checks with sniff_image_type that the bytes are an image, and returns
 * them as a base64 data URL. localize_images works in two passes: find_references collects
 * Markdown image destinations and `<img>` tags outside fenced code as byte ranges of the original
 * text, each distinct URL is fetched once with fetch_capped and stored under folder/assets (an
 * identical stored file is used again), and the text is then rebuilt front to back, splicing each
 * local path into its range. The references must stay sorted by start offset for that splice.
 */
#include "import/images.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "core/text.hpp"
#include "files/atomic.hpp"
#include "files/fd_io.hpp"
#include "import/fetch.hpp"
#include "net/url.hpp"

namespace nw::import {

namespace {

// The eight-byte PNG signature, compared byte for byte against the start of the body.
constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The first `n` bytes, white space dropped from the front, lower-cased. Bytes
// that are not ASCII stay as they are: only ASCII prefixes are compared.
std::string head_text(std::string_view body, std::size_t n) {
    std::string s(body.substr(0, std::min(n, body.size())));
    std::size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    // Leading white space is dropped only after the cut, so it counts toward `n`: 128 spaces
    // followed by "<html" leave nothing to compare.
    s.erase(0, b);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// substr clamps, so an `s` shorter than `p` compares unequal rather than throwing.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// The checks run in a fixed order: an HTML page is refused first, then the magic bytes decide,
// then SVG text, and only when none of these match is the Content-Type consulted. A body that
// begins "<!doctype html" is therefore refused even when the header says image/png.
std::optional<std::string> sniff_image_type(std::string_view body, const std::optional<std::string>& content_type) {
    const std::string first = head_text(body, 128);
    if (starts(first, "<!doctype html") || starts(first, "<html")) return std::nullopt;
    // Every use of `at` comes after a size check, so no index reads past the body.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
    if (body.size() >= 8 && std::equal(kPng, kPng + 8, body.begin(), [](unsigned char a, char b) {
            return a == static_cast<unsigned char>(b);
        }))
        return ".png";
    // The JPEG start-of-image marker followed by the 0xFF that opens the next marker; three bytes
    // are required.
    if (body.size() >= 3 && at(0) == 0xff && at(1) == 0xd8 && at(2) == 0xff) return ".jpg";
    if (starts(body, "GIF87a") || starts(body, "GIF89a")) return ".gif";
    // A RIFF container whose form type at offset 8 is "WEBP"; 12 bytes are needed so the substr is
    // complete.
    if (body.size() >= 12 && starts(body, "RIFF") && body.substr(8, 4) == "WEBP") return ".webp";
    // Compared on the raw body, so the match is case-sensitive and two bytes suffice.
    if (starts(body, "BM")) return ".bmp";
    // SVG is looked for in the first 512 lowered bytes: either the text opens with "<svg", or it
    // contains "<svg" somewhere (such as after an XML declaration) and does not open with any
    // doctype or an html tag.
    const std::string svg = head_text(body, 512);
    if (starts(svg, "<svg") ||
        (svg.find("<svg") != std::string::npos && !starts(svg, "<!doctype") && !starts(svg, "<html")))
        return ".svg";
    if (!content_type) return std::nullopt;
    // Only the media type before the first ';' counts, trimmed and lowered: " Image/PNG; q=1"
    // becomes "image/png" and gives ".png".
    std::string t = trim(std::string_view(*content_type).substr(0, content_type->find(';')));
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "image/jpeg" || t == "image/jpg") return ".jpg";
    if (t == "image/png") return ".png";
    if (t == "image/gif") return ".gif";
    if (t == "image/webp") return ".webp";
    if (t == "image/avif") return ".avif";
    if (t == "image/bmp" || t == "image/x-ms-bmp") return ".bmp";
    if (t == "image/x-icon" || t == "image/vnd.microsoft.icon") return ".ico";
    if (t == "image/svg+xml") return ".svg";
    // Any other image subtype falls back to ".jpg", so image_mime_type will label it image/jpeg.
    if (starts(t, "image/")) return ".jpg";
    return std::nullopt;
}

// Maps each extension sniff_image_type can return to its MIME type; anything else becomes
// application/octet-stream.
std::string image_mime_type(std::string_view ext) {
    if (ext == ".jpg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".avif") return "image/avif";
    if (ext == ".bmp") return "image/bmp";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".svg") return "image/svg+xml";
    return "application/octet-stream";
}

// Standard base64 with '=' padding: each 3 input bytes become 4 characters from the 64-character
// alphabet, 6 bits at a time from the high end.
std::string base64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact output length, ceil(n/3)*4: 5 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "=": "Ma"
    // packs to 0x4D6100 and encodes as "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += rest == 2 ? abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Only http and https URLs are fetched, with a 25 second timeout, an 8 MiB cap and an Accept
// header that asks for images first. The whole body is returned as one data URL on success;
// otherwise `ok` is false and `text` holds a user message.
RemoteImage fetch_remote_image(std::string_view raw, const std::set<std::string>& allow) {
    const std::string url = trim(raw);
    auto parsed = net::parse_url(url);
    if (!parsed) return {false, "这不是一个有效的链接"};
    if (parsed->scheme != "http" && parsed->scheme != "https") return {false, "只支持 http 和 https 图片"};
    FetchRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(25);
    req.max_bytes = 8ull << 20;
    req.allow = allow;
    req.accept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
    auto got = http_get(req);
    if (auto* e = std::get_if<FetchError>(&got)) {
        // For NeedsPrivate the error text holds the host key, so a fixed message is returned
        // instead of passing it on.
        if (e->kind == FetchError::Kind::NeedsPrivate) return {false, "这张图片在本机或局域网上，没有随文件下载"};
        return {false, e->text};
    }
    auto& f = std::get<Fetched>(got);
    auto ext = sniff_image_type(f.body, f.content_type);
    if (!ext) return {false, "返回的内容不是图片"};
    // The MIME type comes from the sniffed extension, not from the server's Content-Type.
    return {true, "data:" + image_mime_type(*ext) + ";base64," + base64(f.body)};
}

}  // namespace nw::import

namespace nw::import {

namespace {

bool starts_exact(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Offsets index the original text. A Markdown reference spans only its destination, so the alt
// text and any title survive the rewrite; an HTML reference spans the whole tag, which
// with_local_src rebuilds.
struct Reference {
    std::string url;
    bool html = false;
    std::size_t begin = 0, end = 0;  // a Markdown destination, or the whole HTML tag
};

// Byte ranges [begin, end) that lie inside fenced code.
std::vector<std::pair<std::size_t, std::size_t>> fenced_ranges(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::string_view fence;
    std::size_t open_at = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        // line_end includes the newline, so the next line starts right after it.
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, line_end - pos);
        std::size_t k = 0;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        std::string_view rest = line.substr(k);
        if (fence.empty()) {
            if (starts_exact(rest, "```") || starts_exact(rest, "~~~")) {
                // Only the three fence characters are kept, so a ~~~ line never closes a ```
                // fence, and a longer run such as ```` still matches.
                fence = rest.substr(0, 3);
                open_at = pos;
            }
        } else if (starts_exact(rest, fence)) {
            out.emplace_back(open_at, line_end);
            fence = {};
        }
        pos = line_end;
    }
    if (!fence.empty()) out.emplace_back(open_at, text.size());
    return out;
}

// A linear scan over half-open ranges: an offset equal to a range's end is outside it.
bool inside(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t at) {
    for (const auto& [b, e] : ranges)
        if (at >= b && at < e) return true;
    return false;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns 0 unless the whole string parses as a number: "800" gives 800, while "" and "8a" give 0.
double leading_number(std::string_view s) {
    const std::string t(s);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || t.empty()) return 0;
    return v;
}

// Picks one candidate from a srcset list split at commas. The URL is the first run of non-space
// characters; a width descriptor "800w" scores 800, a density "2x" scores 20000, and none scores
// 0, so any density beats any width under 10000. Ties go to the later candidate because of `>=`:
// "a.jpg 1x, b.jpg 2x" picks b.jpg. Skipped sources (data:, blob:, javascript:) never win.
std::optional<std::string> best_srcset(std::string_view value) {
    std::optional<std::string> best;
    double best_score = -1;
    std::size_t i = 0;
    // `<=` lets the text after the last comma be read; a trailing comma yields an empty part,
    // which is skipped.
    while (i <= value.size()) {
        std::size_t j = value.find(',', i);
        if (j == std::string_view::npos) j = value.size();
        const std::string part = trim(value.substr(i, j - i));
        i = j + 1;
        std::size_t sp = 0;
        while (sp < part.size() && !std::isspace(static_cast<unsigned char>(part[sp]))) ++sp;
        const std::string url = part.substr(0, sp);
        if (url.empty() || is_skipped_image_src(url)) continue;
        const std::string d = trim(std::string_view(part).substr(sp));
        double score = 0;
        if (!d.empty() && (d.back() == 'w' || d.back() == 'W')) score = leading_number(std::string_view(d).substr(0, d.size() - 1));
        else if (!d.empty() && (d.back() == 'x' || d.back() == 'X'))
            score = leading_number(std::string_view(d).substr(0, d.size() - 1)) * 10000;
        if (score >= best_score) {
            best_score = score;
            best = url;
        }
    }
    return best;
}

// The value is unescaped and trimmed, and an empty or skipped source counts as absent, so the
// caller falls through to its next attribute.
std::optional<std::string> usable_attr(std::string_view tag, std::string_view name) {
    auto v = html_attr_value(tag, name);
    if (!v) return std::nullopt;
    std::string s = trim(html_unescape(*v));
    if (is_skipped_image_src(s)) return std::nullopt;
    return s;
}

// Markdown images are collected first, then HTML tags, and the sort at the end merges both into
// text order.
std::vector<Reference> find_references(std::string_view text, std::string_view base, bool allow_relative) {
    const auto fences = fenced_ranges(text);
    std::vector<Reference> refs;
    // Markdown images.
    for (std::size_t at = text.find("!["); at != std::string_view::npos; at = text.find("![", at)) {
        // With no "](" left after this "![", no later Markdown image can exist either, so the scan
        // ends.
        const std::size_t close = text.find("](", at + 2);
        if (close == std::string_view::npos) break;
        // Alt text that crosses a blank line is not one image; only the "![" is stepped over.
        if (text.substr(at, close - at).find("\n\n") != std::string_view::npos) {
            at += 2;
            continue;
        }
        std::size_t b = close + 2, e = b;
        // An angle-bracket destination may hold spaces; without a closing '>' the search resumes
        // from the '<'.
        if (b < text.size() && text[b] == '<') {
            const std::size_t gt = text.find('>', b + 1);
            if (gt == std::string_view::npos) {
                at = b;
                continue;
            }
            b += 1;
            e = gt;
        } else {
            // A bare destination ends at white space or at a ')' that closes no '(' it opened:
            // "a(b).png)" yields "a(b).png".
            int depth = 0;
            while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e]))) {
                if (text[e] == '(') ++depth;
                else if (text[e] == ')' && depth-- == 0) break;
                ++e;
            }
        }
        // The fence test uses the position of "![", and the scan advances past the destination
        // whether or not a reference was kept.
        if (!inside(fences, at))
            if (auto url = resolve_image_src(base, text.substr(b, e - b), allow_relative))
                refs.push_back({*url, false, b, e});
        at = e;
    }
    // HTML images.
    std::string lowered(text);
    // Lowering byte by byte keeps every offset equal to the original's, so positions found in
    // `lowered` index `text`.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = lowered.find("<img"); at != std::string::npos; at = lowered.find("<img", at + 4)) {
        // "<img" at the very end has no following character to check, and nothing after it can
        // match.
        if (at + 4 >= lowered.size()) break;
        const char next = lowered[at + 4];
        // Only "<img" followed by white space, '/' or '>' counts, so "<image" and "<imgx" are
        // passed over.
        if (!is_html_space(next) && next != '/' && next != '>') continue;
        const std::size_t gt = text.find('>', at);
        if (gt == std::string_view::npos) break;
        std::string_view tag = text.substr(at, gt + 1 - at);
        if (inside(fences, at)) continue;
        std::optional<std::string> src;
        // Lazy-loading attributes are read before `src`, then `src`, and a srcset only when none
        // of those gave a usable value.
        for (const char* a : {"data-src", "data-original", "data-lazy-src"})
            if (!src) src = usable_attr(tag, a);
        if (!src) src = usable_attr(tag, "src");
        for (const char* a : {"srcset", "data-srcset"})
            if (!src)
                if (auto v = html_attr_value(tag, a)) src = best_srcset(trim(html_unescape(*v)));
        if (!src) continue;
        if (auto url = resolve_image_src(base, *src, allow_relative))
            refs.push_back({*url, true, at, gt + 1});
    }
    // localize_images rewrites in this order and relies on ascending start offsets.
    std::sort(refs.begin(), refs.end(), [](const Reference& a, const Reference& b) { return a.begin < b.begin; });
    return refs;
}

}  // namespace

// Replaces the six entities in the table, one full pass per entry in table order; any other
// entity, such as "&nbsp;", stays as written.
std::string html_unescape(std::string_view text) {
    std::string s(text);
    const std::pair<const char*, const char*> table[] = {{"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"},
                                                         {"&apos;", "'"}, {"&lt;", "<"},   {"&gt;", ">"}};
    for (const auto& [from, to] : table) {
        std::string out;
        const std::string_view f(from);
        for (std::size_t i = 0; i < s.size();) {
            if (s.compare(i, f.size(), f) == 0) {
                out += to;
                i += f.size();
            } else {
                out += s[i++];
            }
        }
        s = std::move(out);
    }
    return s;
}

// The source is trimmed first; the prefixes are compared exactly as written, lower-case.
bool is_skipped_image_src(std::string_view src) {
    const std::string s = trim(src);
    return s.empty() || starts_exact(s, "data:") || starts_exact(s, "blob:") || starts_exact(s, "javascript:");
}

namespace {

// Where an attribute stands in a tag: its name, its value (inside the quotes
// when quoted) and the end of the whole attribute.
struct AttrSpan {
    // `name` is where the attribute name starts; [value, value_end) is the value inside any
    // quotes; `end` is one past the closing quote, or value_end when unquoted.
    std::size_t name = 0, value = 0, value_end = 0, end = 0;
    bool quoted = false;
};

// Looks for "name=" in a lowered copy, so names match in any case but no space is allowed around
// '='. A hit preceded by a letter, digit, '-' or ':' belongs to a longer name ("src=" inside
// "data-src=") and is passed over. The first accepted hit decides: an unclosed quote or a value
// cut off at the end gives nullopt. An unquoted value ends at '>' or at a code point
// is_white_space accepts.
std::optional<AttrSpan> html_attr_span(std::string_view tag, std::string_view name) {
    std::string lowered(tag);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string needle = std::string(name) + "=";
    for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, at + 1)) {
        if (at > 0) {
            const char p = lowered[at - 1];
            if (std::isalnum(static_cast<unsigned char>(p)) || p == '-' || p == ':') continue;
        }
        const std::size_t v = at + needle.size();
        if (v >= tag.size()) return std::nullopt;
        if (tag[v] == '"' || tag[v] == '\'') {
            const std::size_t q = tag.find(tag[v], v + 1);
            if (q == std::string_view::npos) return std::nullopt;
            return AttrSpan{at, v + 1, q, q + 1, true};
        }
        std::size_t e = v;
        while (e < tag.size() && tag[e] != '>') {
            auto [cp, len] = code_point_at(tag, e);
            if (is_white_space(cp)) break;
            e += len;
        }
        return AttrSpan{at, v, e, e, false};
    }
    return std::nullopt;
}

// The tag pointing at the local copy, and nothing else changed: its `src`
// names the copy (added when the tag had none), and a `srcset`, which a
// browser would prefer over `src`, goes. The tag stays HTML, so the block
// around it (a centred paragraph, a link) keeps working.
std::string with_local_src(std::string tag, const std::string& local) {
    // srcset is removed before `src` is looked up, so the `src` span is measured on the shortened
    // tag; the white space before srcset goes with it.
    if (auto set = html_attr_span(tag, "srcset")) {
        std::size_t from = set->name;
        while (from > 0 && is_html_space(tag[from - 1])) --from;
        tag.erase(from, set->end - from);
    }
    if (auto src = html_attr_span(tag, "src")) {
        // An unquoted value gains quotes around the local path.
        if (src->quoted) tag.replace(src->value, src->value_end - src->value, local);
        else tag.replace(src->value, src->value_end - src->value, "\"" + local + "\"");
    } else {
        // Offset 4 is just past "<img", which find_references matched case-insensitively at the
        // tag's start.
        tag.insert(4, " src=\"" + local + "\"");  // after "<img"
    }
    return tag;
}

// A name that stands in a Markdown link or an HTML attribute as it is, as
// the copies' own numbered names do.
bool plain_file_name(const std::string& name) {
    // Only ASCII letters, digits, '.', '-' and '_' are accepted, so the name needs no escaping in
    // a link or attribute.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// A file of `assets` with the extension `ext`, a plain name and exactly these
// bytes (a link is never taken for one); of several, the first by name.
std::optional<std::string> stored_copy(const std::filesystem::path& assets, std::string_view ext, std::string_view bytes) {
    std::optional<std::string> found;
    std::error_code ec;
    // An error opening or advancing the directory ends the scan with what was found so far; a
    // missing assets folder gives nullopt.
    for (std::filesystem::directory_iterator it(assets, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ext || !plain_file_name(p.filename().string())) continue;
        OpenedFile f = open_regular_read(p, false);
        // The size from the open file's status is compared first, so only files of the right
        // length are read whole.
        if (!f.fd || static_cast<std::uint64_t>(f.st.st_size) != bytes.size()) continue;
        std::string held;
        if (read_to_end(f.fd.get(), held) != 0 || held != bytes) continue;
        const std::string name = p.filename().string();
        // The smallest name as a string wins: of "10.png" and "2.png", "10.png".
        if (!found || name < *found) found = name;
    }
    return found;
}

}  // namespace

// The value is returned raw; callers unescape it themselves.
std::optional<std::string> html_attr_value(std::string_view tag, std::string_view name) {
    auto span = html_attr_span(tag, name);
    if (!span) return std::nullopt;
    return std::string(tag.substr(span->value, span->value_end - span->value));
}

// Gives an absolute http or https URL, or nullopt. The source is unescaped and trimmed;
// fragment-only and skipped sources are refused, as is a single letter before a colon, such as
// "C:\pic.png".
std::optional<std::string> resolve_image_src(std::string_view base, std::string_view raw, bool allow_relative) {
    std::string src = trim(html_unescape(raw));
    if (src.empty() || src[0] == '#' || is_skipped_image_src(src)) return std::nullopt;
    if (src.size() >= 2 && std::isalpha(static_cast<unsigned char>(src[0])) && src[1] == ':' && !starts_exact(src, "http"))
        return std::nullopt;
    const bool absolute = starts_exact(src, "http://") || starts_exact(src, "https://");
    const bool protocol_relative = starts_exact(src, "//");
    // A relative path is resolved against `base` only when allow_relative is set; absolute and
    // "//" sources are always accepted.
    if (!allow_relative && !absolute && !protocol_relative) return std::nullopt;
    std::string spaced;
    // Only spaces are percent-encoded; every other character goes through unchanged.
    for (char c : src) spaced += c == ' ' ? std::string("%20") : std::string(1, c);
    std::optional<std::string> joined;
    if (absolute) {
        joined = net::join_url(spaced, spaced);
    } else if (protocol_relative) {
        auto b = net::parse_url(base);
        // A "//" source takes the base's scheme, or https when the base does not parse.
        const std::string scheme = b ? b->scheme : "https";
        joined = net::join_url(scheme + ":" + spaced, scheme + ":" + spaced);
    } else {
        joined = net::join_url(base, spaced);
    }
    if (!joined) return std::nullopt;
    auto u = net::parse_url(*joined);
    // The joined result is parsed again, and anything that is not http or https is refused.
    if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
    return joined;
}

// Caps: at most 80 stored images and 96 MiB in total per call, and 16 MiB and 25 seconds per
// download. A reference keeps its remote URL whenever its image is not stored.
Localized localize_images(std::string_view text, std::string_view base, const std::filesystem::path& folder,
                          bool allow_relative, const std::set<std::string>& allow,
                          const std::vector<std::string>& not_to_download) {
    constexpr std::size_t kMaxImages = 80;
    constexpr std::uint64_t kMaxTotal = 96ull << 20;
    const auto refs = find_references(text, base, allow_relative);
    Localized out{std::string(text), 0};
    if (refs.empty()) return out;
    const std::filesystem::path assets = folder / "assets";
    std::map<std::string, std::string> local;
    std::set<std::string> tried;
    std::size_t stored = 0;
    std::uint64_t total = 0;
    unsigned next_number = 1;
    // A URL is left alone when it equals an entry of not_to_download as written, or the entry
    // after join_url.
    auto listed = [&](const std::string& url) {
        for (const std::string& n : not_to_download) {
            if (n == url) return true;
            auto a = net::join_url(n, n);
            if (a && *a == url) return true;
        }
        return false;
    };
    for (const Reference& r : refs) {
        // `tried` makes each distinct URL count once: a repeat reference is neither fetched nor
        // counted as skipped, and gets the same local path from `local`.
        if (listed(r.url) || !tried.insert(r.url).second) continue;
        if (stored >= kMaxImages || total >= kMaxTotal) {
            ++out.skipped;
            continue;
        }
        auto got = fetch_capped(r.url, std::chrono::seconds(25), 16ull << 20, allow);
        auto* f = std::get_if<Fetched>(&got);
        // A failed fetch leaves `f` null, and the short-circuit means its body is never read; an
        // empty body counts as not an image.
        std::optional<std::string> ext = f && !f->body.empty() ? sniff_image_type(f->body, f->content_type) : std::nullopt;
        // An image that would push the total past 96 MiB is skipped, but a smaller later one may
        // still fit: with 90 MiB stored, a 10 MiB image is skipped and a 4 MiB one is kept.
        if (!ext || total + f->body.size() > kMaxTotal) {
            ++out.skipped;
            continue;
        }
        total += f->body.size();
        std::error_code ec;
        // create_directories returns true only when it made a folder, so `created` lists the
        // assets folder once, before any file in it.
        if (std::filesystem::create_directories(assets, ec)) out.created.push_back(assets);
        if (ec) {
            ++out.skipped;
            continue;
        }
        // A repeated import finds its earlier copies rather than piling up
        // new ones; any other new image gets a number past every name there.
        std::optional<std::string> name = stored_copy(assets, *ext, f->body);
        if (!name) {
            do {
                name = std::to_string(next_number++) + *ext;
            } while (std::filesystem::exists(std::filesystem::symlink_status(assets / *name)));
            // write_atomic returns an error when it fails; the image then counts as skipped and
            // its reference stays remote.
            if (write_atomic(assets / *name, f->body)) {
                ++out.skipped;
                continue;
            }
            out.created.push_back(assets / *name);
        }
        ++stored;
        // The path is relative to `folder`, so the rewritten text must be stored in `folder` for
        // it to resolve.
        local[r.url] = "assets/" + *name;
    }
    std::string rewritten;
    std::size_t copied = 0;
    for (const Reference& r : refs) {
        auto it = local.find(r.url);
        // A reference that starts inside text already replaced, such as a Markdown destination
        // written inside an HTML tag, is passed over.
        if (it == local.end() || r.begin < copied) continue;
        rewritten.append(text.substr(copied, r.begin - copied));
        if (r.html) {
            rewritten += with_local_src(std::string(text.substr(r.begin, r.end - r.begin)), it->second);
        } else {
            // A Markdown reference covers only the destination, so the path replaces the URL
            // between the parentheses.
            rewritten += it->second;
        }
        copied = r.end;
    }
    rewritten.append(text.substr(copied));
    out.text = std::move(rewritten);
    return out;
}

}  // namespace nw::import
