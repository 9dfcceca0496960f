/*
 * These tests check the embedded asset server and the settings around it. TestTable builds a small
 * Brotli-compressed table in memory, and serve_asset is then checked for paths, content types, the
 * policy header, byte ranges and a damaged blob. Other tests check the policy text, the
 * AssetWarmup cache, the page compiled into the program, and build_app_config's updater and
 * window-capability settings. The AssetTable that a TestTable builds points into that object's own
 * blob, so the TestTable must stay alive while its table is used. No state is shared between
 * tests.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/asset_server.hpp"

using namespace nw;

namespace {

// A small table built the way the embedding step builds the real one.
struct TestTable {
    // This is the storage the table refers to. It must stay in place for as long as the table is
    // used; the one exception is the deliberate damage in DamagedBlobIsAnErrorNotGarbage.
    std::vector<std::string> keys;
    std::vector<AssetEntry> entries;
    std::string blob;
    // hashes is never filled, so every test table carries no script hashes.
    std::vector<std::string_view> hashes;
    AssetTable table;

    explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
        // Sorting by key puts the entries in key order, however the caller lists the files.
        std::sort(files.begin(), files.end());
        // Reserving up front keeps keys from reallocating inside the loop, so whatever an entry
        // takes from keys.back() keeps referring to the same string.
        keys.reserve(files.size());
        for (auto& [key, body] : files) {
            // BrotliEncoderMaxCompressedSize gives the worst-case output for this input length. n
            // starts as that capacity, and BrotliEncoderCompress (at quality 5) overwrites it with
            // the number of bytes it actually wrote.
            std::string out(BrotliEncoderMaxCompressedSize(body.size()) + 16, '\0');
            std::size_t n = out.size();
            EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                              reinterpret_cast<const uint8_t*>(body.data()), &n,
                                              reinterpret_cast<uint8_t*>(out.data())));
            keys.push_back(key);
            // Each entry records its key, the offset of its compressed bytes in blob (blob.size()
            // before the append), the compressed length n and the original length. Offsets stay
            // valid while blob grows.
            entries.push_back({keys.back(), blob.size(), n, body.size()});
            blob.append(out.data(), n);
        }
        // The data pointer is taken only after the last append, because any earlier append could
        // reallocate blob.
        table = AssetTable{entries, reinterpret_cast<const unsigned char*>(blob.data()), hashes};
    }
};

// Builds "0123456789" repeated out to n characters; for example, digits(12) is "012345678901". The
// character at index i is always i % 10, which lets the range cases predict their bodies.
std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

}  // namespace

TEST(AssetServer, ServesByKeyWithTypesAndPolicyOnHtmlOnly) {
    TestTable t({{"/index.html", "<!doctype html><p>你好</p>"},
                 {"/assets/app-1.js", "export const x = 1;"},
                 {"/assets/KaTeX_Main.woff2", std::string("wOF2\0\1", 6)},
                 {"/assets/app.css", "body{}"}});
    // This policy is built with no script hashes; each HTML response must carry exactly this
    // string.
    const std::string policy = config::content_security_policy({});

    struct Case {
        const char* path;
        int status;
        const char* type;
        bool policy;
    } cases[] = {
        {"/index.html", 200, "text/html; charset=utf-8", true},
        {"/", 200, "text/html; charset=utf-8", true},
        {"/index.html?window=doc-0", 200, "text/html; charset=utf-8", true},
        {"/assets/app-1.js", 200, "text/javascript", false},
        {"/assets/KaTeX_Main.woff2", 200, "font/woff2", false},
        {"/assets/app.css", 200, "text/css", false},
        {"/assets/missing.js", 404, nullptr, false},
        {"/assets/../index.html", 404, nullptr, false},
    };
    // Both "/" and a query string resolve to /index.html. A path with a ".." segment gets 404 even
    // though the path it points at exists.
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // std::nullopt means the request has no Range header.
        HttpResponse r = serve_asset(t.table, c.path, std::nullopt, policy);
        EXPECT_EQ(r.status, c.status);
        if (c.type) {
            EXPECT_EQ(*r.header("content-type"), c.type);
        }
        // header returns null when a header is absent, so this checks that the policy appears only
        // on HTML responses.
        EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.policy);
        if (c.policy) {
            EXPECT_EQ(*r.header("Content-Security-Policy"), policy);
        }
    }
    // The body comes back decompressed and byte for byte equal, multi-byte UTF-8 text included.
    EXPECT_EQ(serve_asset(t.table, "/index.html", std::nullopt, policy).body, "<!doctype html><p>你好</p>");
    // All 6 bytes survive, including the embedded zero byte, so bodies are handled by length
    // rather than as C strings.
    EXPECT_EQ(serve_asset(t.table, "/assets/KaTeX_Main.woff2", std::nullopt, policy).body.size(), 6u);
}

TEST(AssetServer, Ranges) {
    // A single 100-byte file whose byte at offset i is the digit i % 10.
    TestTable t({{"/assets/data.bin", digits(100)}});
    struct Case {
        const char* range;
        int status;
        const char* content_range;
        std::string body;
    } cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", digits(10)},
        {"bytes=95-", 206, "bytes 95-99/100", "56789"},
        {"bytes=-3", 206, "bytes 97-99/100", "789"},
        {"bytes=90-500", 206, "bytes 90-99/100", "0123456789"},
        {"bytes=-500", 206, "bytes 0-99/100", digits(100)},
        {"bytes=100-", 416, "bytes */100", ""},
        {"bytes=-0", 416, "bytes */100", ""},
        {"bytes=5-2", 200, nullptr, digits(100)},       // malformed: whole body
        {"items=0-1", 200, nullptr, digits(100)},       // unknown unit
        {"bytes=0-1,5-6", 200, nullptr, digits(100)},   // several ranges are not served piecewise
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.range);
        // The policy is empty here because only status, Content-Range and body are checked.
        HttpResponse r = serve_asset(t.table, "/assets/data.bin", std::string_view(c.range), "");
        EXPECT_EQ(r.status, c.status);
        if (c.content_range) {
            // ASSERT stops the test before the dereference below can run on a null header.
            ASSERT_NE(r.header("Content-Range"), nullptr);
            EXPECT_EQ(*r.header("Content-Range"), c.content_range);
        } else {
            EXPECT_EQ(r.header("Content-Range"), nullptr);
        }
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(AssetServer, DamagedBlobIsAnErrorNotGarbage) {
    TestTable t({{std::string("/index.html"), std::string("<p>hello hello hello</p>")}});
    // Flips bits in the compressed data after the table is built. serve_asset must then answer 500
    // instead of returning whatever decompression yields.
    t.blob[t.blob.size() / 2] ^= 0x5a;
    t.blob[0] ^= 0x5a;
    HttpResponse r = serve_asset(t.table, "/index.html", std::nullopt, "");
    EXPECT_EQ(r.status, 500);
}

TEST(AppConfig, PolicyKeepsDirectiveOrderAndPutsHashesInScriptSources) {
    std::vector<std::string_view> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    std::string p = config::content_security_policy(hashes);
    // Hashes go after 'self' in script-src, in the order given, and the directives keep this fixed
    // order.
    EXPECT_EQ(p,
              "default-src 'self'; base-uri 'none'; object-src 'none'; form-action 'none'; "
              "connect-src 'self' ipc: blob:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
              "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' asset: data: blob: https:; font-src 'self' data:");
    // Plain http images and every network connection stay out.
    EXPECT_EQ(p.find("http:"), std::string::npos);
}

TEST(AssetWarmup, HandsOutThePageAndTheFilesItNamesOnceAndServesTheSameBytes) {
    const std::string html = R"(<script type="module" crossorigin src="/assets/index-1.js"></script>)"
                             R"(<link rel="stylesheet" crossorigin href="/assets/index-1.css">)";
    // About 200 KB of script, far larger than the other files.
    const std::string script = "export const x = '" + digits(200000) + "';";
    TestTable t({{"/index.html", html},
                 {"/assets/index-1.js", script},
                 {"/assets/index-1.css", "body{}"},
                 {"/assets/late-1.js", "export const y = 2;"}});
    // As the checks below show, the warmup holds index.html and the files its src and href
    // attributes name, but not late-1.js.
    auto warm = AssetWarmup::start(t.table);

    // Served from the warmed bytes, then (taken) from the table: the same body both times.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // With warm passed, round 0 gets the warmed bytes. Round 1 must decompress from the table
        // because round 0 took them, and both rounds must give the same body.
        HttpResponse r = serve_asset(t.table, "/assets/index-1.js", std::nullopt, "", warm.get());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, script);
    }
    EXPECT_EQ(warm->take("/index.html"), html);
    EXPECT_EQ(warm->take("/assets/index-1.css"), "body{}");
    // take hands out each file once; a second take of the same key returns nullopt.
    EXPECT_EQ(warm->take("/index.html"), std::nullopt);
    // A file the page does not name is decompressed when asked for.
    EXPECT_EQ(warm->take("/assets/late-1.js"), std::nullopt);
    // A file the warmup never held is still served, decompressed from the table.
    EXPECT_EQ(serve_asset(t.table, "/assets/late-1.js", std::nullopt, "", warm.get()).body, "export const y = 2;");
}

TEST(EmbeddedPage, HoldsTheBuiltPageWithTheInlineScriptHashed) {
    // This is the table compiled into the program, not a test table.
    const AssetTable& page = embedded_page();
    const AssetEntry* index = page.find("/index.html");
    ASSERT_NE(index, nullptr);
    auto html = asset_bytes(page, *index);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<html lang=\"zh-CN\">"), std::string::npos);

    std::size_t scripts = 0;
    for (auto& e : page.entries) {
        // Only the page and files under /assets/ may be embedded, and each must decompress.
        EXPECT_TRUE(e.key == "/index.html" || e.key.starts_with("/assets/")) << e.key;
        if (e.key.ends_with(".js")) ++scripts;
        ASSERT_TRUE(asset_bytes(page, e)) << e.key;
    }
    // Every script file plus the first-paint inline script.
    EXPECT_EQ(page.script_hashes.size(), scripts + 1);
    for (auto h : page.script_hashes) {
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
        // 53 characters: 8 for "'sha256-", 44 base64 characters for a 32-byte digest (ending in
        // "="), and 1 closing quote.
        EXPECT_EQ(h.size(), 8u + 44u + 1u);
    }
    // The first hash must appear in the policy that build_app_config produces, which ties the
    // embedded page to the config.
    EXPECT_NE(config::build_app_config().policy.find(std::string(page.script_hashes[0])), std::string::npos);
}

TEST(AppConfig, ReleaseSettingsAreEmptyInThisBuildAndOnlyDocWindowsGetTheShell) {
    auto c = config::build_app_config();
    // This build has no endpoints and no key, yet still requires signed versions.
    EXPECT_TRUE(c.updater.endpoints.empty());
    EXPECT_TRUE(c.updater.pubkey.empty());
    EXPECT_TRUE(c.updater.require_signed_version);
    // The capability depends on the label starting with "doc-": "doc-17" passes, while "xdoc-1"
    // and "main" do not.
    EXPECT_TRUE(config::window_has_capability("doc-0"));
    EXPECT_TRUE(config::window_has_capability("doc-17"));
    EXPECT_FALSE(config::window_has_capability("main"));
    EXPECT_FALSE(config::window_has_capability("xdoc-1"));
}
