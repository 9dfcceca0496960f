#include "import/images.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "import/fetch.hpp"
#include "net/url.hpp"

namespace nw::import {

namespace {

constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The first `n` bytes, white space dropped from the front, lower-cased. Bytes
// that are not ASCII stay as they are: only ASCII prefixes are compared.
std::string head_text(std::string_view body, std::size_t n) {
    std::string s(body.substr(0, std::min(n, body.size())));
    std::size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    s.erase(0, b);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::optional<std::string> sniff_image_type(std::string_view body, const std::optional<std::string>& content_type) {
    const std::string first = head_text(body, 128);
    if (starts(first, "<!doctype html") || starts(first, "<html")) return std::nullopt;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
    if (body.size() >= 8 && std::equal(kPng, kPng + 8, body.begin(), [](unsigned char a, char b) {
            return a == static_cast<unsigned char>(b);
        }))
        return ".png";
    if (body.size() >= 3 && at(0) == 0xff && at(1) == 0xd8 && at(2) == 0xff) return ".jpg";
    if (starts(body, "GIF87a") || starts(body, "GIF89a")) return ".gif";
    if (body.size() >= 12 && starts(body, "RIFF") && body.substr(8, 4) == "WEBP") return ".webp";
    if (starts(body, "BM")) return ".bmp";
    const std::string svg = head_text(body, 512);
    if (starts(svg, "<svg") ||
        (svg.find("<svg") != std::string::npos && !starts(svg, "<!doctype") && !starts(svg, "<html")))
        return ".svg";
    if (!content_type) return std::nullopt;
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
    if (starts(t, "image/")) return ".jpg";
    return std::nullopt;
}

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

std::string base64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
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
        if (e->kind == FetchError::Kind::NeedsPrivate) return {false, "这张图片在本机或局域网上，没有随文件下载"};
        return {false, e->text};
    }
    auto& f = std::get<Fetched>(got);
    auto ext = sniff_image_type(f.body, f.content_type);
    if (!ext) return {false, "返回的内容不是图片"};
    return {true, "data:" + image_mime_type(*ext) + ";base64," + base64(f.body)};
}

}  // namespace nw::import
