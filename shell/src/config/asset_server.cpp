/*
 * Serves the page's embedded, Brotli-compressed files as HTTP-style responses. serve_asset strips
 * the query and fragment from the path, looks the key up with AssetTable::find, and takes the
 * bytes from an AssetWarmup when one is given, falling back to asset_bytes. It then picks a MIME
 * type by extension and lets ranged_response apply any Range header. AssetWarmup::start runs on a
 * detached thread and fills a map under a mutex. take blocks until that thread has finished, so a
 * request never sees a half-filled map.
 */
#include "config/asset_server.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <thread>

namespace nw {

// Binary search that relies on `entries` being sorted by key; lower_bound gives the first key not
// less than `key`, so an absent key lands on a different entry or the end.
const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

// Linear scan comparing names case-insensitively, so "content-type" finds "Content-Type"; returns
// the first match and a pointer into `headers` that lives only as long as the response.
const std::string* HttpResponse::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return &v;
    return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot only counts if it lies after the last slash: "/assets/a.b/file" has no extension and
    // gets octet-stream.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    // The extension is lowercased before lookup, so "LOGO.PNG" matches "png".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"bmp", "image/bmp"},
        {"txt", "text/plain; charset=utf-8"},
    };
    for (auto& [e, m] : table)
        if (e == ext) return m;
    return "application/octet-stream";
}

namespace {

bool parse_number(std::string_view s, std::size_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Rejects trailing text and overflow: "12x" and a number beyond size_t both fail, so the whole
    // range falls back to None.
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Malformed or multi-range headers give None (serve the whole body); a well-formed range starting
// past the end gives Unsatisfiable. For size 1000: "bytes=-500" gives 500..999, "bytes=-2000"
// gives 0..999, "bytes=100-" gives 100..999, "bytes=100-5000" is clamped to 100..999, and
// "bytes=1000-" is Unsatisfiable.
RangeParse parse_range(std::string_view header, std::size_t size, ByteRange& out) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return RangeParse::None;
    std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return RangeParse::None;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeParse::None;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    std::size_t first = 0, last = 0;
    if (a.empty()) {  // suffix: the last N bytes
        std::size_t n;
        if (!parse_number(b, n)) return RangeParse::None;
        // A zero-length suffix or an empty body leaves nothing to send, so no index can be named.
        if (n == 0 || size == 0) return RangeParse::Unsatisfiable;
        first = n >= size ? 0 : size - n;
        last = size - 1;
    } else {
        if (!parse_number(a, first)) return RangeParse::None;
        if (b.empty()) {
            last = size == 0 ? 0 : size - 1;
        } else {
            if (!parse_number(b, last) || last < first) return RangeParse::None;
            if (size > 0) last = std::min(last, size - 1);
        }
        // Checked after clamping; with size 0 every start is past the end, so an empty body never
        // yields Ok.
        if (first >= size) return RangeParse::Unsatisfiable;
    }
    out = {first, last};
    return RangeParse::Ok;
}

// `n` goes in as the buffer's capacity and comes back as the bytes written; a result shorter than
// the recorded size also counts as damage.
std::optional<std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry) {
    std::string out(entry.size, '\0');
    std::size_t n = entry.size;
    auto r = BrotliDecoderDecompress(entry.compressed_size, table.blob + entry.offset, &n,
                                     reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || n != entry.size) return std::nullopt;
    return out;
}

HttpResponse ranged_response(std::string body, std::string_view mime, std::optional<std::string_view> range) {
    HttpResponse r;
    r.headers.emplace_back("Content-Type", std::string(mime));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    ByteRange br;
    RangeParse parsed = range ? parse_range(*range, body.size(), br) : RangeParse::None;
    if (parsed == RangeParse::Unsatisfiable) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
        return r;
    }
    if (parsed == RangeParse::Ok) {
        r.status = 206;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) +
                                                    "/" + std::to_string(body.size()));
        // Inclusive bounds, so 500..999 sends 500 bytes; Content-Range states the same bounds and
        // the full size.
        r.body = body.substr(br.first, br.last - br.first + 1);
    } else {
        r.body = std::move(body);
    }
    return r;
}

std::shared_ptr<AssetWarmup> AssetWarmup::start(const AssetTable& table) {
    // The thread holds its own shared_ptr copy, so the warmup outlives a caller that drops it
    // before the thread ends.
    auto warm = std::make_shared<AssetWarmup>();
    std::thread([warm, &table] {
        // Filled without the lock and moved in at the end, so take never reads a partial map.
        std::map<std::string, std::string, std::less<>> bytes;
        if (const AssetEntry* index = table.find("/index.html")) {
            if (auto html = asset_bytes(table, *index)) {
                // The files the page names itself: its module script, its style sheet.
                static const std::regex named(R"re((?:src|href)="(/assets/[^"?#]+\.(?:js|css))")re");
                for (std::sregex_iterator it(html->begin(), html->end(), named), end; it != end; ++it) {
                    const std::string key = (*it)[1];
                    if (const AssetEntry* e = table.find(key))
                        if (auto b = asset_bytes(table, *e)) bytes.emplace(key, std::move(*b));
                }
                // Inserted after the loop because the regex iterates over `*html`, which must not
                // be moved from until then.
                bytes.emplace("/index.html", std::move(*html));
            }
        }
        // Reached even when index.html is missing or damaged, so take still wakes and returns
        // nullopt rather than waiting forever.
        std::lock_guard lk(warm->mutex_);
        warm->bytes_ = std::move(bytes);
        warm->done_ = true;
        warm->done_cv_.notify_all();
    }).detach();
    return warm;
}

std::optional<std::string> AssetWarmup::take(std::string_view key) {
    std::unique_lock lk(mutex_);
    done_cv_.wait(lk, [this] { return done_; });
    auto it = bytes_.find(key);
    if (it == bytes_.end()) return std::nullopt;
    // The entry is erased once handed out, so a second request for the key gets nullopt and
    // serve_asset decompresses it again.
    std::string out = std::move(it->second);
    bytes_.erase(it);
    return out;
}

HttpResponse serve_asset(const AssetTable& table, std::string_view path, std::optional<std::string_view> range,
                         std::string_view policy, AssetWarmup* warm) {
    path = path.substr(0, path.find_first_of("?#"));
    // An empty path or "/" both map to "/index.html".
    std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
    const AssetEntry* e = table.find(key);
    if (!e) return HttpResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
    std::optional<std::string> bytes = warm ? warm->take(key) : std::nullopt;
    if (!bytes) bytes = asset_bytes(table, *e);
    if (!bytes) return HttpResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "damaged asset"};
    std::string_view mime = mime_type_for(key);
    HttpResponse r = ranged_response(std::move(*bytes), mime, range);
    // Only HTML responses carry the security policy; scripts, styles and images go without it.
    if (mime.starts_with("text/html")) r.headers.emplace_back("Content-Security-Policy", std::string(policy));
    return r;
}

}  // namespace nw
