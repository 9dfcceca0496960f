// The guarded fetcher and web images, against the web fake on 127.0.0.1.
// Loopback is private, so every fetch here either asks for consent or names
// 127.0.0.1 in its allow set: exactly the consent path of a LAN link.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import/fetch.hpp"
#include "import/images.hpp"
#include "net/http_client.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

using namespace import;
using nlohmann::json;

TEST(ImportAddress, ClassificationTable) {
    // Two verdicts per row, because the next test shows the benchmark range is treated as private
    // only when the address is written in the link itself.
    struct Row {
        const char* address;
        bool is_private;
        bool benchmark;
    };
    const Row rows[] = {
        // IPv4: this network, RFC 1918, CGNAT, loopback, link-local, benchmark, multicast, broadcast
        {"0.0.0.0", true, false}, {"0.255.1.2", true, false},
        {"10.0.0.1", true, false}, {"10.255.255.255", true, false},
        {"100.63.255.255", false, false}, {"100.64.0.0", true, false}, {"100.127.255.255", true, false},
        {"100.128.0.0", false, false},
        {"127.0.0.1", true, false}, {"127.255.255.254", true, false},
        {"169.254.169.254", true, false}, {"169.253.0.1", false, false},
        {"172.15.255.255", false, false}, {"172.16.0.1", true, false}, {"172.31.255.255", true, false},
        {"172.32.0.0", false, false},
        {"192.168.1.10", true, false}, {"192.169.0.1", false, false},
        {"198.17.255.255", false, false}, {"198.18.0.5", true, true}, {"198.19.255.255", true, true},
        {"198.20.0.0", false, false},
        {"224.0.0.1", true, false}, {"239.255.255.255", true, false},
        {"255.255.255.255", true, false}, {"255.255.255.254", false, false},
        // documentation and other public addresses are fetched like any public host
        {"192.0.2.1", false, false}, {"198.51.100.7", false, false}, {"203.0.113.9", false, false},
        {"8.8.8.8", false, false}, {"1.1.1.1", false, false},
        // IPv6: unspecified, loopback, unique-local, multicast, site-local, link-local
        {"::", true, false}, {"::1", true, false}, {"::2", false, false},
        {"fc00::1", true, false}, {"fdff:ffff::1", true, false}, {"fe00::1", false, false},
        {"ff02::1", true, false}, {"fec0::1", true, false}, {"feff::1", true, false},
        {"fe80::1", true, false}, {"febf::1", true, false},
        {"2001:db8::1", false, false}, {"2606:4700::1111", false, false},
        // IPv4 inside IPv6: mapped, compatible and NAT64 forms carry their IPv4 verdict
        {"::ffff:127.0.0.1", true, false}, {"::ffff:10.1.2.3", true, false}, {"::ffff:8.8.8.8", false, false},
        {"::ffff:198.18.0.1", true, true}, {"::ffff:7f00:1", true, false},
        {"::127.0.0.1", true, false}, {"::8.8.8.8", false, false},
        {"64:ff9b::127.0.0.1", true, false}, {"64:ff9b::c0a8:10a", true, false}, {"64:ff9b::8.8.8.8", false, false},
        {"64:ff9b:1::1", true, false},
    };
    // The ASSERT stops a row whose literal fails to parse before it is dereferenced, and the
    // streamed text names that row.
    for (const Row& r : rows) {
        auto a = Address::parse(r.address);
        ASSERT_TRUE(a) << r.address;
        EXPECT_EQ(is_private_address(*a), r.is_private) << r.address;
        EXPECT_EQ(is_benchmark_range(*a), r.benchmark) << r.address;
    }
    // Short and numeric IPv4 forms are never read as addresses here (the URL
    // parser or the resolver turns them into dotted quads first).
    for (const char* s : {"127.1", "0x7f.0.0.1", "2130706433", "017700000001", "10.1"}) EXPECT_FALSE(Address::parse(s)) << s;
}

// The arguments are the host as written, the port, the addresses a lookup returned, the allow set,
// and a flag that is true in the calls whose host is an address literal. The result is either the
// chosen address or an error naming the host to ask about.
TEST(ImportAddress, ResolveAndGuardChoosesAndAsks) {
    // The helper dereferences each parse result without checking it, so every literal passed here
    // must be a valid address.
    auto addrs = [](std::initializer_list<const char*> list) {
        std::vector<Address> v;
        for (const char* s : list) v.push_back(*Address::parse(s));
        return v;
    };
    // This folds the result into one string: the chosen address, or "ask:" followed by the host
    // key. That key is lowercased ("Mixed.Test" becomes "mixed.test") and loses its brackets
    // ("[::1]" becomes "::1").
    auto chosen = [](const std::variant<Guarded, FetchError>& r) {
        return std::holds_alternative<Guarded>(r) ? std::get<Guarded>(r).address.text() : "ask:" + std::get<FetchError>(r).text;
    };
    // The benchmark range is private when written in the link, not when a name resolves there.
    EXPECT_EQ(chosen(resolve_and_guard("198.18.0.5", "80", addrs({"198.18.0.5"}), {}, true)), "ask:198.18.0.5");
    EXPECT_EQ(chosen(resolve_and_guard("bench.test", "80", addrs({"198.18.0.5"}), {}, false)), "198.18.0.5");
    // When a benchmark address and a public one both come back for a name, the public one is
    // chosen.
    EXPECT_EQ(chosen(resolve_and_guard("mix.test", "80", addrs({"198.18.0.7", "93.184.216.34"}), {}, false)),
              "93.184.216.34");
    // One private address among public ones is enough to ask.
    EXPECT_EQ(chosen(resolve_and_guard("Mixed.Test", "80", addrs({"93.184.216.34", "10.0.0.2"}), {}, false)),
              "ask:mixed.test");
    // Loopback written as a literal asks first; once "::1" is in the allow set, the same call
    // returns it.
    EXPECT_EQ(chosen(resolve_and_guard("[::1]", "8080", addrs({"::1"}), {}, true)), "ask:::1");
    EXPECT_EQ(chosen(resolve_and_guard("[::1]", "8080", addrs({"::1"}), {"::1"}, true)), "::1");
    // The allow set can also match the name: "nas.lan" lets its private address through.
    EXPECT_EQ(chosen(resolve_and_guard("nas.lan", "80", addrs({"192.168.1.4"}), {"nas.lan"}, false)), "192.168.1.4");
}

// host_key trims spaces, removes brackets and lowercases. size_text shows whole KiB, rounded down,
// below 1 MiB (1023 bytes gives "0 KB", 1048575 gives "1023 KB"). From 1 MiB up it shows MiB with
// one decimal, so 1572864 = 1.5 × 1048576 gives "1.5 MB".
TEST(ImportAddress, HostKeysSizesAndErrorTexts) {
    EXPECT_EQ(host_key(" [::1] "), "::1");
    EXPECT_EQ(host_key("[FE80::1]"), "fe80::1");
    EXPECT_EQ(host_key("NAS.Local"), "nas.local");
    EXPECT_EQ(size_text(1023), "0 KB");
    EXPECT_EQ(size_text(1048575), "1023 KB");
    EXPECT_EQ(size_text(1048576), "1.0 MB");
    EXPECT_EQ(size_text(32ull << 20), "32.0 MB");
    EXPECT_EQ(size_text(1572864), "1.5 MB");
    // NeedsPrivate becomes the marker, a tab and the host; other kinds return their text
    // unchanged.
    EXPECT_EQ(fetch_error_text({FetchError::Kind::NeedsPrivate, "nas.lan"}), "NEED_PRIVATE\tnas.lan");
    EXPECT_EQ(fetch_error_text({FetchError::Kind::NotFound, "x"}), "x");
}

// One web fake serves the whole suite. Each test resets it so scripts and recorded requests don't
// carry over, and clears the resolver override so one test's fake lookups never reach the next.
class ImportFetchTest : public ::testing::Test {
protected:
    // The fake is created once per suite and deleted when the suite ends; peer_ is nulled after
    // deletion.
    static void SetUpTestSuite() { peer_ = new test::Peer("web.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { peer_->reset(); }
    void TearDown() override { set_resolver_for_tests({}); }

    // The text after the last ':' in the fake's URL. Tests use it to reach the same server through
    // other spellings of its host.
    static std::string port() { return peer_->url().substr(peer_->url().rfind(':') + 1); }

    static Fetch<Fetched> get(const std::string& url, AllowSet allow = {"127.0.0.1"}, std::uint64_t max = 1 << 20) {
        FetchRequest r;
        r.url = url;
        r.allow = std::move(allow);
        r.max_bytes = max;
        r.timeout = std::chrono::seconds(10);
        return http_get(r);
    }
    // Success and failure fold into one string, "ok:" plus the body or the error text the user
    // would see, so a single EXPECT_EQ can check either outcome.
    static std::string error_of(const Fetch<Fetched>& f) {
        if (std::holds_alternative<Fetched>(f)) return "ok:" + std::get<Fetched>(f).body;
        return fetch_error_text(std::get<FetchError>(f));
    }

    static test::Peer* peer_;
};
test::Peer* ImportFetchTest::peer_ = nullptr;

// With an empty allow set, loopback is refused with the consent marker, and the fake records no
// request at all.
TEST_F(ImportFetchTest, LoopbackAsksForConsentThenFetchesWithIt) {
    EXPECT_EQ(error_of(get(peer_->url() + "/hop/0", {})), "NEED_PRIVATE\t127.0.0.1");
    EXPECT_EQ(peer_->requests().size(), 0u) << "nothing may be sent before consent";
    EXPECT_EQ(error_of(get(peer_->url() + "/hop/0")), "ok:arrived");
    // Short IPv4 forms are the same host and need the same consent.
    for (std::string host : {"127.1", "2130706433", "0x7f.0.0.1"}) {
        const std::string text = error_of(get("http://" + host + ":" + port() + "/hop/0", {}));
        EXPECT_EQ(text.rfind("NEED_PRIVATE\t", 0), 0u) << host << " -> " << text;
    }
    EXPECT_EQ(peer_->requests().size(), 1u);
    // A wrong scheme and text that is not a link get their own messages.
    EXPECT_EQ(error_of(get("ftp://127.0.0.1/x")), "只支持 http 和 https 链接");
    EXPECT_EQ(error_of(get("not a link")), "这不是一个有效的链接");
}

// The request counts show /hop/8 arrives after nine requests: the first one plus eight redirects.
// /hop/9 also stops at nine, so the next redirect is refused without being sent.
TEST_F(ImportFetchTest, EightRedirectsPassAndTheNinthFails) {
    EXPECT_EQ(error_of(get(peer_->url() + "/hop/8")), "ok:arrived");
    EXPECT_EQ(peer_->requests().size(), 9u);
    peer_->reset();
    EXPECT_EQ(error_of(get(peer_->url() + "/hop/9")), "这个地址跳转太多次");
    EXPECT_EQ(peer_->requests().size(), 9u);
}

// The override makes lan.test resolve to loopback and leaves every other name unresolved.
TEST_F(ImportFetchTest, ARedirectToAnotherPrivateHostAsksForThatHost) {
    set_resolver_for_tests([](const std::string& host) -> std::optional<std::vector<Address>> {
        if (host == "lan.test") return std::vector<Address>{*Address::parse("127.0.0.1")};
        return std::nullopt;
    });
    peer_->script("GET /start", json::array({{{"status", 302}, {"headers", {{"location", "http://LAN.test:" + port() + "/x"}}}}}));
    // The redirect spells the name "LAN.test", but consent is asked for the lowercased key. Only
    // the first request was sent before the fetch stopped.
    EXPECT_EQ(error_of(get(peer_->url() + "/start")), "NEED_PRIVATE\tlan.test");
    EXPECT_EQ(peer_->requests().size(), 1u);
    peer_->script("GET /start", json::array({{{"status", 302}, {"headers", {{"location", "http://lan.test:" + port() + "/x"}}}}}));
    peer_->script("GET /x", json::array({{{"body", "lan"}}}));
    // With both hosts allowed, the redirect is followed, and the Host header carries the name and
    // port rather than the address.
    EXPECT_EQ(error_of(get(peer_->url() + "/start", {"127.0.0.1", "lan.test"})), "ok:lan");
    EXPECT_EQ(peer_->requests().back()["headers"]["host"], "lan.test:" + port());
    // A name the resolver cannot answer produces the resolve message that names the host.
    EXPECT_EQ(error_of(get("http://nowhere.test/")), "解析不了 nowhere.test（检查网络或代理）");
}

TEST_F(ImportFetchTest, ARebindingNameConnectsOnlyToTheCheckedAddress) {
    // The first answer passes the guard; a second lookup would say 127.0.0.2,
    // where nothing listens. The transfer must never look the name up again.
    int lookups = 0;
    set_resolver_for_tests([&](const std::string&) -> std::optional<std::vector<Address>> {
        return std::vector<Address>{*Address::parse(lookups++ == 0 ? "127.0.0.1" : "127.0.0.2")};
    });
    EXPECT_EQ(error_of(get("http://rebind.test:" + port() + "/hop/0", {"rebind.test"})), "ok:arrived");
    // A single lookup for a successful transfer means the connection went to the address that
    // passed the guard.
    EXPECT_EQ(lookups, 1);
    // Each hop is checked again: a redirect to the same name is looked up anew.
    lookups = 0;
    EXPECT_EQ(error_of(get("http://rebind.test:" + port() + "/hop/1", {"rebind.test"})),
              "连不上这个地址（检查网络或代理）");
    EXPECT_EQ(lookups, 2);
}

// With connect_only_to set to an address other than the one the URL's host resolves to, perform
// fails with a Connect error and nothing reaches the fake. Given the matching address, the same
// request succeeds.
TEST(NetPin, ASocketToAnotherAddressIsNeverOpened) {
    test::Peer peer("web.mjs");
    net::Request r;
    r.url = peer.url() + "/hop/0";
    r.timeout_ms = 5000;
    r.isolated = true;
    r.connect_only_to = "127.0.0.2";
    net::Response resp = net::perform(r);
    EXPECT_EQ(resp.error, net::ErrorKind::Connect);
    EXPECT_EQ(peer.requests().size(), 0u);
    r.connect_only_to = "127.0.0.1";
    resp = net::perform(r);
    EXPECT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.body, "arrived");
}

// All caps here are 10 bytes. An 11-byte body is refused with the message that reports both sizes
// through size_text, which is why it reads "0 KB".
TEST_F(ImportFetchTest, SizeCapsOnDeclaredAndStreamedBytes) {
    peer_->script("GET /big", json::array({{{"body", std::string(11, 'a')}}}));
    EXPECT_EQ(error_of(get(peer_->url() + "/big", {"127.0.0.1"}, 10)), "内容有 0 KB，超过 0 KB 的上限");
    // Two writes of 6 and 5 bytes make 11. This gives the other message, the one for a download
    // stopped while it streams.
    peer_->script("GET /stream", json::array({{{"headers", {{"content-type", "text/plain"}}},
                                               {"writes", json::array({{{"text", "aaaaaa"}}, {{"text", "aaaaa"}}})}}}));
    EXPECT_EQ(error_of(get(peer_->url() + "/stream", {"127.0.0.1"}, 10)), "内容超过 0 KB 的上限，已停止下载");
    // Exactly 10 bytes in two writes passes, so a body equal to the cap is allowed.
    peer_->script("GET /exact", json::array({{{"writes", json::array({{{"text", "aaaaa"}}, {{"text", "aaaaa"}}})}}}));
    EXPECT_EQ(error_of(get(peer_->url() + "/exact", {"127.0.0.1"}, 10)), "ok:aaaaaaaaaa");
    // 1 MiB plus one byte against a 1 MiB cap: size_text's single decimal shows both as "1.0 MB".
    peer_->script("GET /mb", json::array({{{"body", std::string((1 << 20) + 1, 'b')}}}));
    EXPECT_EQ(error_of(get(peer_->url() + "/mb", {"127.0.0.1"}, 1 << 20)), "内容有 1.0 MB，超过 1.0 MB 的上限");
}

// 401 and 403 share a message. A 304 has no location and gets the "no target" message. A 302 to
// ftp and a 301 whose location won't parse each get their own.
TEST_F(ImportFetchTest, StatusAndRedirectTexts) {
    const std::pair<json, std::string> rows[] = {
        {{{"status", 404}, {"body", "x"}}, "这个链接指向的内容不存在（404）"},
        {{{"status", 401}, {"body", ""}}, "对方拒绝了这次请求，可能是访问太频繁，稍后再试"},
        {{{"status", 403}, {"body", ""}}, "对方拒绝了这次请求，可能是访问太频繁，稍后再试"},
        {{{"status", 429}, {"body", ""}}, "请求太频繁了，稍后再试"},
        {{{"status", 500}, {"body", ""}}, "下载失败：HTTP 500"},
        {{{"status", 304}, {"body", ""}}, "这个地址的跳转没有目标"},
        {{{"status", 302}, {"headers", {{"location", "ftp://127.0.0.1/x"}}}, {"body", ""}}, "跳转之后不再是 http 或 https 链接"},
        {{{"status", 301}, {"headers", {{"location", "http://[::1"}}}, {"body", ""}}, "这个地址的跳转无效"},
    };
    for (const auto& [reply, text] : rows) {
        peer_->script("GET /s", json::array({reply}));
        EXPECT_EQ(error_of(get(peer_->url() + "/s")), text) << reply.dump();
    }
    // A path the fake has no script for ends as a NotFound error, not as a success.
    const auto nf = get(peer_->url() + "/nothing-scripted");
    ASSERT_TRUE(std::holds_alternative<FetchError>(nf));
    EXPECT_EQ(std::get<FetchError>(nf).kind, FetchError::Kind::NotFound);
}

// The proxy variables point at port 9 on loopback, where the fetch would fail. The fetch
// succeeding shows they were ignored. Both variables are unset before any ASSERT, so a failure
// cannot leave them set for later tests.
TEST_F(ImportFetchTest, ContentTypeAcceptHeaderAndNoProxy) {
    // A proxy from the environment would see (and could redirect) the request;
    // a guarded fetch never uses one.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    peer_->script("GET /t", json::array({{{"headers", {{"content-type", "text/plain; charset=utf-8"}}}, {"body", "t"}}}));
    auto f = get(peer_->url() + "/t");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(std::holds_alternative<Fetched>(f)) << error_of(f);
    EXPECT_EQ(std::get<Fetched>(f).content_type, "text/plain; charset=utf-8");
    // The guarded fetch sends no accept header; image fetches below send one.
    EXPECT_FALSE(peer_->requests()[0]["headers"].contains("accept"));

    // A content type containing a non-ASCII byte is dropped, leaving content_type empty instead of
    // passing it through.
    peer_->script("GET /t", json::array({{{"headers", {{"content-type", "text/plain; x=\xc3\xa9"}}}, {"body", "t"}}}));
    f = get(peer_->url() + "/t");
    ASSERT_TRUE(std::holds_alternative<Fetched>(f)) << error_of(f);
    EXPECT_FALSE(std::get<Fetched>(f).content_type.has_value());
}

// Signature bytes win over the declared type. HTML-looking bodies, even after leading whitespace
// and in any case, are refused though declared image/png. SVG is recognised from an XML prolog
// alone, but a doctype-only SVG needs the declared type. Declared types are trimmed and matched
// without regard to case; image/jpg and image/heic both map to .jpg.
TEST(ImportImages, SniffTable) {
    // The explicit length keeps the embedded NUL bytes in the string.
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    struct Row {
        std::string body;
        std::optional<std::string> type;
        std::optional<std::string> ext;
    };
    // In the first WebP row the literal stops at its first NUL, leaving only "RIFF", which is too
    // short. The second row passes the length, 16, and is recognised.
    const Row rows[] = {
        {png, std::nullopt, ".png"},
        {"\xff\xd8\xff\xe0", std::nullopt, ".jpg"},
        {"GIF89a....", std::nullopt, ".gif"},
        {"RIFF\0\0\0\0WEBPVP8 ", std::nullopt, std::nullopt},  // cut at the NUL: too short
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), std::nullopt, ".webp"},
        {"BM\0\0", std::nullopt, ".bmp"},
        {"  \n<!DOCTYPE html><html>", "image/png", std::nullopt},
        {"<HTML><body>", "image/png", std::nullopt},
        {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt, ".svg"},
        {"<!DOCTYPE svg><svg/>", std::nullopt, std::nullopt},
        {"<!DOCTYPE svg><svg/>", "image/svg+xml; charset=utf-8", ".svg"},
        {"????", " Image/JPG ; q=1", ".jpg"},
        {"????", "image/x-icon", ".ico"},
        {"????", "image/avif", ".avif"},
        {"????", "image/heic", ".jpg"},
        {"????", "text/plain", std::nullopt},
        {"????", std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(sniff_image_type(r.body, r.type), r.ext) << r.body;
    // One input byte gets two '=' signs, two bytes get one and three get none. The high bytes
    // check that input is read as unsigned, giving '/' characters.
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("\xff\xfe\xfd"), "//79");
}

// The URL is trimmed of spaces around it. The data URL's type comes from sniffing the bytes, not
// from the declared octet-stream, and the base64 body is carried over as it is.
TEST_F(ImportFetchTest, RemoteImageAsDataUrl) {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    peer_->script("GET /a.png", json::array({{{"headers", {{"content-type", "application/octet-stream"}}},
                                              {"base64", "iVBORw0KGgo="}}}));
    auto img = fetch_remote_image("  " + peer_->url() + "/a.png ", {"127.0.0.1"});
    EXPECT_TRUE(img.ok) << img.text;
    EXPECT_EQ(img.text, "data:image/png;base64,iVBORw0KGgo=");
    // An image fetch, unlike the guarded fetch above, sends this accept list.
    EXPECT_EQ(peer_->requests()[0]["headers"]["accept"],
              "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");

    // An HTML body declared as image/png is refused as not being a picture.
    peer_->script("GET /page", json::array({{{"headers", {{"content-type", "image/png"}}},
                                             {"body", "<!doctype html><p>not found</p>"}}}));
    img = fetch_remote_image(peer_->url() + "/page", {"127.0.0.1"});
    EXPECT_FALSE(img.ok);
    EXPECT_EQ(img.text, "返回的内容不是图片");

    // The page's command passes no allow set: a private host is refused, unasked.
    peer_->reset();
    // Without an allow set, a private host is refused with the picture message instead of the
    // consent marker, and no request is sent.
    img = fetch_remote_image(peer_->url() + "/a.png");
    EXPECT_EQ(img.text, "这张图片在本机或局域网上，没有随文件下载");
    img = fetch_remote_image("http://192.168.1.10/x.png");
    EXPECT_EQ(img.text, "这张图片在本机或局域网上，没有随文件下载");
    EXPECT_EQ(peer_->requests().size(), 0u);
    // The picture path has its own scheme message, but shares the invalid-link message.
    EXPECT_EQ(fetch_remote_image("ftp://h/x.png").text, "只支持 http 和 https 图片");
    EXPECT_EQ(fetch_remote_image("x").text, "这不是一个有效的链接");
}

}  // namespace
}  // namespace nw

namespace nw {
namespace {

using namespace import;
using nlohmann::json;

// A single call turns "&amp;lt;" into "<", as the first case shows.
TEST(ImportImages, AttributeAndSourceRules) {
    EXPECT_EQ(html_unescape("&amp;lt;&quot;&#39;&apos;&gt;"), "<\"''>");
    // Only the whole attribute name matches, so data-src is passed over. The tag and attribute
    // names match in any case, and unquoted values are read.
    EXPECT_EQ(html_attr_value("<img data-src=\"a.png\" src='b.png'>", "src"), "b.png");
    EXPECT_EQ(html_attr_value("<IMG SRC=c.png>", "src"), "c.png");
    // Spaces around '=' or an unclosed quote give no value.
    EXPECT_EQ(html_attr_value("<img src = \"a\">", "src"), std::nullopt);
    EXPECT_EQ(html_attr_value("<img src=\"a>", "src"), std::nullopt);
    // Leading spaces are trimmed, but only a lowercase "data:" prefix counts.
    EXPECT_TRUE(is_skipped_image_src(" data:image/png;base64,x"));
    EXPECT_FALSE(is_skipped_image_src("Data:x"));
    const std::string base = "https://h.test/docs/a.md";
    // A relative source resolves against the document's folder, and its space is percent-encoded.
    // With the flag false, relative sources give nothing.
    EXPECT_EQ(resolve_image_src(base, "img/x y.png", true), "https://h.test/docs/img/x%20y.png");
    EXPECT_EQ(resolve_image_src(base, "img/x.png", false), std::nullopt);
    // A protocol-relative source takes the base's scheme even when relative sources are off.
    EXPECT_EQ(resolve_image_src(base, "//cdn.test/x.png", false), "https://cdn.test/x.png");
    // Drive paths, fragments, javascript: and file: sources are all refused.
    EXPECT_EQ(resolve_image_src(base, "C:/x.png", true), std::nullopt);
    EXPECT_EQ(resolve_image_src(base, "#top", true), std::nullopt);
    EXPECT_EQ(resolve_image_src(base, "javascript:alert(1)", true), std::nullopt);
    EXPECT_EQ(resolve_image_src(base, "file:///etc/passwd", true), std::nullopt);
}

// Each test works in a fresh mkdtemp folder that is removed afterwards. Every picture path is
// scripted to repeat, with the PNG signature plus its own letter, so files differ and reuse by
// content can be checked.
class LocalizeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new test::Peer("web.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        peer_->reset();
        dir_ = test_dir();
        // Each picture's bytes differ: the PNG signature and the picture's letter.
        for (const char* p : {"/a.png", "/b.png", "/c.png", "/d.png", "/e.png", "/x.png"})
            peer_->script(std::string("GET ") + p, json::array({{{"base64", base64(png(p[1]))}, {"repeat", true}}}));
    }
    // The picture for a path: the PNG signature followed by one letter.
    static std::string png(char letter) { return std::string("\x89PNG\r\n\x1a\n") + letter; }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // mkdtemp fills in the X's within the string itself, and the result becomes the folder path.
    static std::filesystem::path test_dir() {
        std::string t = (std::filesystem::temp_directory_path() / "nw-localize-XXXXXX").string();
        return ::mkdtemp(t.data());
    }
    // The document's URL sits under /docs/, so "../a.png" resolves to the same /a.png. The allow
    // set admits loopback.
    Localized run(const std::string& text, bool relative = true, std::vector<std::string> skip = {}) {
        return localize_images(text, peer_->url() + "/docs/a.md", dir_, relative, {"127.0.0.1"}, skip);
    }
    // How many requests the fake recorded for one path.
    std::size_t hits(const std::string& path) { return peer_->requests_to(path).size(); }
    static test::Peer* peer_;
    std::filesystem::path dir_;
};
test::Peer* LocalizeTest::peer_ = nullptr;

TEST_F(LocalizeTest, ReferencesAreRewrittenToLocalCopies) {
    const std::string u = peer_->url();
    const std::string text = "![a](<" + u + "/a.png>) and ![b](" + u + "/b.png \"title\")\n" +
                             "<img data-src=\"" + u + "/c.png\" src=\"" + u + "/x.png\" alt=\"[c]\">\n" +
                             "<img srcset=\"" + u + "/x.png 1x, " + u + "/d.png 2x\">\n" +
                             "![again](" + u + "/a.png) ![rel](../a.png)\n" +
                             "```\n![fenced](" + u + "/x.png)\n```\n~~~\n<img src=\"" + u + "/x.png\">\n";
    // Pictures are numbered in order of first fetch: a, b, c, d become 1 to 4. A tag with both
    // data-src and src is fetched from data-src and written into src. A srcset tag becomes a
    // single src taken from its 2x candidate. A repeated URL, or a relative one resolving to it,
    // reuses 1.png. Text inside the ``` fence and after the unclosed ~~~ is left alone, so x.png
    // is never fetched.
    auto r = run(text);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_EQ(r.text, "![a](<assets/1.png>) and ![b](assets/2.png \"title\")\n<img data-src=\"" + u +
                          "/c.png\" src=\"assets/3.png\" alt=\"[c]\">\n"
                          "<img src=\"assets/4.png\">\n![again](assets/1.png) ![rel](assets/1.png)\n```\n![fenced](" +
                          u + "/x.png)\n```\n~~~\n<img src=\"" + u + "/x.png\">\n");
    EXPECT_EQ(hits("/a.png"), 1u) << "one download per URL";
    EXPECT_EQ(hits("/x.png"), 0u);
    const auto assets = dir_ / "assets";
    // created lists the assets folder first, then each new file in the order it was made.
    EXPECT_EQ(r.created, (std::vector<std::filesystem::path>{assets, assets / "1.png", assets / "2.png", assets / "3.png",
                                                             assets / "4.png"}));
    EXPECT_EQ(test::get(assets / "4.png"), png('d'));

    // Another import into the same folder: an image it holds byte for byte is
    // used again, from whatever address it came; a new one gets the next number.
    peer_->script("GET /mirror/b.png", json::array({{{"base64", base64(png('b'))}}}));
    // Both b.png and the mirror's copy have the bytes of 2.png and reuse it; only e is new and
    // gets 5.png.
    auto second = run("![z](" + u + "/b.png) ![m](" + u + "/mirror/b.png) ![e](" + u + "/e.png)");
    EXPECT_EQ(second.text, "![z](assets/2.png) ![m](assets/2.png) ![e](assets/5.png)");
    EXPECT_EQ(second.created, std::vector<std::filesystem::path>{assets / "5.png"});
    // A link that has the bytes is not taken for a copy.
    std::filesystem::remove(assets / "1.png");
    std::filesystem::create_symlink(assets / "5.png", assets / "1.png");
    auto third = run("![e](" + u + "/e.png) ![a](" + u + "/a.png)");
    EXPECT_EQ(third.text, "![e](assets/5.png) ![a](assets/6.png)");
    // Nor is a file whose name would not stand in a link as it is.
    std::filesystem::rename(assets / "6.png", assets / "Screen Shot (1).png");
    auto fourth = run("![a](" + u + "/a.png)");
    EXPECT_EQ(fourth.text, "![a](assets/6.png)");
    EXPECT_EQ(fourth.created, std::vector<std::filesystem::path>{assets / "6.png"});
}

// Inside HTML only the source changes, so the markup around an image (a
// centred paragraph, a link, the tag's own attributes) stays as written.
TEST_F(LocalizeTest, HtmlImagesKeepTheirMarkup) {
    // Each 'U' in these rows stands for the fake's URL. The expected text changes only the source:
    // an unquoted SRC comes back quoted, single quotes stay, and a srcset becomes src while the
    // attributes after it keep their line breaks.
    const std::pair<std::string, std::string> rows[] = {
        {"<p align=\"center\"><img src=\"U/a.png\" width=\"300\"></p>",
         "<p align=\"center\"><img src=\"assets/1.png\" width=\"300\"></p>"},
        {"<IMG SRC=U/a.png alt=x/>", "<IMG SRC=\"assets/1.png\" alt=x/>"},
        {"<img data-src='U/a.png' src='data:,'>", "<img data-src='U/a.png' src='assets/1.png'>"},
        {"<img\n  srcset=\"U/x.png 1x, U/a.png 2x\"\n  alt=\"logo\">", "<img src=\"assets/1.png\"\n  alt=\"logo\">"},
        {"<a href=\"U/\"><img alt=\"[b]\" src=\"U/a.png\"></a> ![md](U/a.png)",
         "<a href=\"U/\"><img alt=\"[b]\" src=\"assets/1.png\"></a> ![md](assets/1.png)"},
    };
    const std::string u = peer_->url();
    // Searching resumes after the inserted URL, so the URL's own text is never scanned for 'U'.
    auto with_url = [&](std::string t) {
        for (std::size_t at = t.find('U'); at != std::string::npos; at = t.find('U', at + u.size())) t.replace(at, 1, u);
        return t;
    };
    int n = 0;
    for (const auto& [text, want] : rows) {
        // Each row writes into its own folder, so every row's picture is 1.png.
        const auto folder = dir_ / ("row" + std::to_string(++n));
        auto r = localize_images(with_url(text), u + "/docs/a.md", folder, true, {"127.0.0.1"}, {});
        EXPECT_EQ(r.text, with_url(want)) << text;
        EXPECT_EQ(test::get(folder / "assets" / "1.png"), png('a')) << text;
    }
}

// The HTML page and the unscripted picture count as the two skipped. The relative source is not
// resolved with relative off, and the URL in the skip list is never fetched; both keep their text.
// With nothing saved, no assets folder is made.
TEST_F(LocalizeTest, SkippedImagesKeepTheirReferences) {
    const std::string u = peer_->url();
    peer_->script("GET /page.png", json::array({{{"headers", {{"content-type", "image/png"}}}, {"body", "<!doctype html>x"}}}));
    auto r = run("![p](" + u + "/page.png) ![gone](" + u + "/gone.png) ![rel](a.png) ![own](" + u + "/a.png)", false,
                 {u + "/a.png"});
    EXPECT_EQ(r.skipped, 2u);
    EXPECT_EQ(r.text, "![p](" + u + "/page.png) ![gone](" + u + "/gone.png) ![rel](a.png) ![own](" + u + "/a.png)");
    EXPECT_EQ(hits("/a.png"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "assets"));
    // A private host not in the allow set is skipped, never asked about.
    auto unasked = localize_images("![a](" + u + "/a.png)", u + "/", dir_, true, {}, {});
    EXPECT_EQ(unasked.skipped, 1u);
    EXPECT_EQ(hits("/a.png"), 0u);
}

}  // namespace
}  // namespace nw
