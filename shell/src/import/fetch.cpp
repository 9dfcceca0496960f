/*
 * Downloads an http or https address under a byte cap and one overall deadline, following
 * redirects, and refuses loopback, private, link-local, multicast and similar addresses unless the
 * host is in the caller's allow set. On each hop http_get takes the host as a literal address or
 * through the resolver (the test hook when set, else getaddrinfo). resolve_and_guard then either
 * picks one address to connect to or names the host key that needs permission. Header and body
 * callbacks stop the transfer early on a non-2xx status or too many bytes.
 */
#include "import/fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace nw::import {

namespace {

constexpr int kMaxHop = 8;  // the first request plus at most eight redirects

std::mutex resolver_mutex;
Resolver test_resolver;

// Returns nullopt when getaddrinfo fails and an empty vector when only other families come back;
// http_get words these two cases differently.
std::optional<std::vector<Address>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
    std::vector<Address> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        Address a;
        if (p->ai_family == AF_INET) {
            std::memcpy(a.b, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        } else if (p->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.b, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
}

// Copies the hook under the lock and calls it after releasing it, so a slow test resolver never
// holds the mutex.
std::optional<std::vector<Address>> resolve_name(const std::string& host) {
    Resolver r;
    {
        std::lock_guard lock(resolver_mutex);
        r = test_resolver;
    }
    return r ? r(host) : system_resolve(host);
}

// Only tab and bytes 0x20–0x7e pass, so a Location with control or non-ASCII bytes is refused and
// such a Content-Type is dropped.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string strip_brackets(std::string_view h) {
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    return std::string(h);
}

FetchError failed(std::string text) { return {FetchError::Kind::Failed, std::move(text)}; }

std::string transport_error_text(const net::Response& r) {
    switch (r.error) {
        case net::ErrorKind::Timeout:
            return "连接超时";
        case net::ErrorKind::Connect:
            return "连不上这个地址（检查网络或代理）";
        default:
            return "下载出错：" + r.error_text;
    }
}

// An IPv4 address carried inside an IPv6 one: mapped (::ffff:a.b.c.d),
// the old compatible form (::a.b.c.d) and the NAT64 prefix (64:ff9b::/96).
const unsigned char* embedded_ipv4(const Address& a) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char compat[12] = {};
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a.b, mapped, 12) == 0 || std::memcmp(a.b, nat64, 12) == 0) return a.b + 12;
    // ::a.b.c.d, but not :: and ::1 themselves
    if (std::memcmp(a.b, compat, 12) == 0 && (a.b[12] | a.b[13]) != 0) return a.b + 12;
    return nullptr;
}

bool in_benchmark4(const unsigned char* v4) { return v4[0] == 198 && (v4[1] & 0xfe) == 18; }

}  // namespace

// v6 is set before the IPv6 attempt so that result comes back flagged; an IPv4 result keeps v6 as
// default-constructed.
std::optional<Address> Address::parse(std::string_view text) {
    const std::string s(text);
    Address a;
    // inet_pton takes only the dotted quad, never "127.1" or "0x7f.1".
    if (inet_pton(AF_INET, s.c_str(), a.b) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.b) == 1) return a;
    return std::nullopt;
}

std::string Address::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, b, buf, sizeof buf);
    return buf;
}

// Tests each range by prefix bits: 100.64–100.127 is the second byte's top two bits being 01,
// 172.16–172.31 its top four being 0001, and (a[0] & 0xf0) == 224 covers 224–239.
bool is_private_ipv4(const unsigned char a[4]) {
    return a[0] == 0 || a[0] == 10 || (a[0] == 100 && (a[1] & 0xc0) == 64) || a[0] == 127 ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           in_benchmark4(a) || (a[0] & 0xf0) == 224 || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

// In IPv6 only the mapped form ::ffff:198.18.x.x counts; NAT64 and compatible forms do not.
bool is_benchmark_range(const Address& a) {
    if (!a.v6) return in_benchmark4(a.b);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.b, mapped, 12) == 0 && in_benchmark4(a.b + 12);
}

bool is_private_address(const Address& a) {
    if (!a.v6) return is_private_ipv4(a.b);
    static const unsigned char zero[16] = {};
    if (std::memcmp(a.b, zero, 15) == 0 && (a.b[15] == 0 || a.b[15] == 1)) return true;  // :: and ::1
    if ((a.b[0] & 0xfe) == 0xfc) return true;                                             // fc00::/7
    if (a.b[0] == 0xff) return true;                                                      // ff00::/8
    if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0xc0) return true;                           // fec0::/10
    if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80) return true;                           // fe80::/10
    // 64:ff9b:1::/48 is for NAT64 inside one network.
    if (a.b[0] == 0 && a.b[1] == 0x64 && a.b[2] == 0xff && a.b[3] == 0x9b && a.b[4] == 0 && a.b[5] == 1) return true;
    if (const unsigned char* v4 = embedded_ipv4(a)) return is_private_ipv4(v4);
    return false;
}

// Allow-set entries must be in this form, since resolve_and_guard looks hosts up by it; "
// Example.COM " becomes "example.com".
std::string host_key(std::string_view host) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    // " [::1] " from the page is the same host as "::1".
    return lower(std::string(trim(strip_brackets(trim(host)))));
}

// Below 1 MiB whole kilobytes by integer division (1500 bytes gives "1 KB", 500 gives "0 KB");
// above it one decimal, so 1572864 gives "1.5 MB".
std::string size_text(std::uint64_t bytes) {
    if (bytes < (1ull << 20)) return std::to_string(bytes / 1024) + " KB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// The tab-separated marker in front of the host key lets the caller tell a permission request from
// ordinary error text.
std::string fetch_error_text(const FetchError& e) {
    if (e.kind == FetchError::Kind::NeedsPrivate) return "NEED_PRIVATE\t" + e.text;
    return e.text;
}

std::variant<Guarded, FetchError> resolve_and_guard(std::string_view host, std::string_view port,
                                                    const std::vector<Address>& candidates, const AllowSet& allow,
                                                    bool literal) {
    bool any_private = false;
    for (const Address& a : candidates) {
        if (!literal && is_benchmark_range(a)) continue;
        if (is_private_address(a)) any_private = true;
    }
    if (any_private) {
        std::string key = host_key(host);
        if (!allow.count(key)) return FetchError{FetchError::Kind::NeedsPrivate, key};
    }
    const Address* chosen = nullptr;
    for (const Address& a : candidates)
        if (!is_benchmark_range(a)) {
            chosen = &a;
            break;
        }
    if (!chosen) chosen = &candidates.front();
    return Guarded{*chosen, std::string(port)};
}

void set_resolver_for_tests(Resolver r) {
    std::lock_guard lock(resolver_mutex);
    test_resolver = std::move(r);
}

// The deadline is set once, so all redirects share req.timeout.
Fetch<Fetched> http_get(const FetchRequest& req) {
    auto current = net::join_url(req.url, req.url);
    auto parsed = current ? net::parse_url(*current) : std::nullopt;
    if (!parsed) return failed("这不是一个有效的链接");
    if (parsed->scheme != "http" && parsed->scheme != "https") return failed("只支持 http 和 https 链接");

    const auto deadline = std::chrono::steady_clock::now() + req.timeout;
    // Each hop resolves and guards its own host, so a redirect from a public host to a private one
    // also needs permission.
    for (int hop = 0;; ++hop) {
        if (hop > kMaxHop) return failed("这个地址跳转太多次");
        auto url = net::parse_url(*current);
        if (!url || url->host.empty()) return failed("这个链接没有主机名");
        const std::string host = strip_brackets(url->host);
        const std::string port = url->port.empty() ? (url->scheme == "https" ? "443" : "80") : url->port;

        std::vector<Address> candidates;
        bool literal = false;
        // A literal address skips the resolver, adds no resolve entry, and makes resolve_and_guard
        // treat the benchmark range as private.
        if (auto a = Address::parse(host)) {
            candidates.push_back(*a);
            literal = true;
        } else {
            auto found = resolve_name(host);
            if (!found) return failed("解析不了 " + host + "（检查网络或代理）");
            if (found->empty()) return failed("解析不了 " + host);
            candidates = std::move(*found);
        }
        auto guarded = resolve_and_guard(host, port, candidates, req.allow, literal);
        if (auto* e = std::get_if<FetchError>(&guarded)) return *e;
        const Guarded& g = std::get<Guarded>(guarded);

        net::Request r;
        r.url = *current;
        r.isolated = true;
        r.env_proxy = false;
        // The client may reach only the guarded address; for names the resolve entry ties the
        // lowercased host and port to it, with IPv6 bracketed as host:port:[addr].
        r.connect_only_to = g.address.text();
        if (!literal) {
            const std::string addr = g.address.v6 ? "[" + g.address.text() + "]" : g.address.text();
            r.resolve.push_back(lower(host) + ":" + port + ":" + addr);
        }
        // Time left shrinks with each hop; once used up, the loop fails before sending.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failed("连接超时");
        r.timeout_ms = static_cast<long>(left.count());
        r.connect_timeout_ms = std::min<long>(15000, r.timeout_ms);
        // No Accept header at all unless the caller names one.
        r.headers.emplace_back("Accept", req.accept.value_or(""));

        bool declared_too_big = false, streamed_too_big = false;
        std::uint64_t declared = 0;
        std::string body;
        // Stopping on a non-2xx head means redirects and error pages never download a body; a
        // declared length over max_bytes stops before any body arrives.
        r.on_head = [&](const net::Head& h) {
            if (h.status < 200 || h.status > 299) return false;  // the head is all that matters
            if (h.content_length && *h.content_length > req.max_bytes) {
                declared = *h.content_length;
                declared_too_big = true;
                return false;
            }
            return true;
        };
        // The total is checked before appending, so body never exceeds max_bytes even when the
        // server sends no length or a wrong one.
        r.on_body = [&](std::string_view piece) {
            if (body.size() + piece.size() > req.max_bytes) {
                streamed_too_big = true;
                return false;
            }
            body.append(piece);
            return true;
        };
        net::Response resp = net::perform(r);
        if (!resp.head_seen) return failed(transport_error_text(resp));
        const long status = resp.head.status;
        // Location is joined against the current URL, so relative targets work, and only http or
        // https targets are followed.
        if (status >= 300 && status <= 399) {
            const std::string& location = resp.head.header("location");
            if (location.empty() || !visible_ascii(location)) return failed("这个地址的跳转没有目标");
            auto next = net::join_url(*current, location);
            if (!next) return failed("这个地址的跳转无效");
            auto next_url = net::parse_url(*next);
            if (!next_url) return failed("这个地址的跳转无效");
            if (next_url->scheme != "http" && next_url->scheme != "https")
                return failed("跳转之后不再是 http 或 https 链接");
            current = std::move(next);
            continue;
        }
        if (status < 200 || status > 299) {
            FetchError e;
            if (status == 404) e = {FetchError::Kind::NotFound, "这个链接指向的内容不存在（404）"};
            else if (status == 401 || status == 403) e = failed("对方拒绝了这次请求，可能是访问太频繁，稍后再试");
            else if (status == 429) e = failed("请求太频繁了，稍后再试");
            else e = failed("下载失败：HTTP " + std::to_string(status));
            e.status = status;
            return e;
        }
        // Size flags are tested before resp.ok(), so a transfer the callbacks cut short is
        // reported by its limit.
        if (declared_too_big)
            return failed("内容有 " + size_text(declared) + "，超过 " + size_text(req.max_bytes) + " 的上限");
        if (streamed_too_big) return failed("内容超过 " + size_text(req.max_bytes) + " 的上限，已停止下载");
        if (!resp.ok()) return failed(transport_error_text(resp));
        Fetched out;
        out.body = std::move(body);
        const std::string& type = resp.head.header("content-type");
        // content_type stays unset when the header is absent or holds bytes outside visible ASCII.
        if (resp.head.headers.count("content-type") && visible_ascii(type)) out.content_type = type;
        return out;
    }
}

Fetch<Fetched> fetch_capped(std::string url, std::chrono::nanoseconds timeout, std::uint64_t max_bytes,
                            const AllowSet& allow) {
    FetchRequest r;
    r.url = std::move(url);
    r.timeout = timeout;
    r.max_bytes = max_bytes;
    r.allow = allow;
    return http_get(r);
}

}  // namespace nw::import
