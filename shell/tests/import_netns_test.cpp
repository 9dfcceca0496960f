// Import against "public" hosts: run only by tests/netns.sh inside a network
// namespace where 203.0.113.10 sits on loopback and the hosts file names it
// files.example.test, img.example.test and the code host's, archive
// service's and post mirror's real names (lan.example.test is 127.0.0.1),
// with a test CA in place of the system's.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import/fetch.hpp"
#include "import/images.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"
#include "zip_writer.hpp"

namespace nw {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every host name in these tests resolves to the same peer, so only the name in the URL decides
// how the guard treats a request.
class ImportNetns : public test::TempDirTest {
protected:
    void SetUp() override {
        // The skip comes before TempDirTest::SetUp, which is why TearDown checks peer_ before
        // tearing the temporary folder down.
        if (!std::getenv("NW_NETNS")) GTEST_SKIP() << "runs only inside the namespace of tests/netns.sh";
        TempDirTest::SetUp();
        peer_ = std::make_unique<test::Peer>("web.mjs");
        // The peer must listen on the namespace's public address; the port is whatever follows the
        // last colon.
        ASSERT_EQ(peer_->url().rfind("http://203.0.113.10:", 0), 0u) << peer_->url();
        port_ = peer_->url().substr(peer_->url().rfind(':') + 1);
        ::setenv("TOLVA_LIBRARY_DIR", (dir_ / "lib").c_str(), 1);
        f_.open();
    }
    void TearDown() override {
        ::unsetenv("TOLVA_LIBRARY_DIR");
        if (peer_) TempDirTest::TearDown();
    }
    // Builds a URL on the peer's port under any of the hosts-file names.
    std::string at(const std::string& host, const std::string& path) { return "http://" + host + ":" + port_ + path; }

    std::unique_ptr<test::Peer> peer_;
    std::string port_;
    test::ShellFixture f_;
};

// A public host needs no allowHosts, the BOM is stripped, and the folder is named after the host.
TEST_F(ImportNetns, APublicTextFileNeedsNoConsent) {
    peer_->script("GET /notes/readme.txt", json::array({{{"body", "\xEF\xBB\xBFhello\n"}}}));
    auto r = f_.call("open_from_url", {{"url", at("files.example.test", "/notes/readme.txt")}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], (dir_ / "lib" / "files.example.test" / "readme.txt").string());
    EXPECT_EQ(get(dir_ / "lib" / "files.example.test" / "readme.txt"), "hello\n");
}

// The first hop to the public host is fetched, but the redirect to the LAN name stops with a
// consent request for that name, so exactly one request reaches the fake.
TEST_F(ImportNetns, APublicToLanRedirectAsksForTheLanHost) {
    peer_->script("GET /start", json::array({{{"status", 302}, {"headers", {{"location", at("lan.example.test", "/x")}}}}}));
    auto r = f_.call("open_from_url", {{"url", at("files.example.test", "/start")}});
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), "NEED_PRIVATE\tlan.example.test");
    EXPECT_EQ(peer_->requests().size(), 1u);
}

// The image comes back as a PNG data URL carrying the same base64 text, while a text/html reply is
// refused even though the fetch itself succeeds.
TEST_F(ImportNetns, RemoteImageCommandAnswersADataUrlAndRefusesAPage) {
    peer_->script("GET /a.png", json::array({{{"base64", "iVBORw0KGgoA"}}}));
    auto r = f_.call("fetch_remote_image", {{"url", at("img.example.test", "/a.png")}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "data:image/png;base64,iVBORw0KGgoA");
    peer_->script("GET /page", json::array({{{"headers", {{"content-type", "text/html"}}}, {"body", "<html><p>404</p>"}}}));
    r = f_.call("fetch_remote_image", {{"url", at("img.example.test", "/page")}});
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), "返回的内容不是图片");
}

// The compiled-in https hosts, reached over TLS with the test CA: a file
// from the raw-content host, the same repository as a book from the archive
// service, and a post from the mirror with a picture from another host.
TEST_F(ImportNetns, RealHostsOverTls) {
    // The test certificate and key are copied into the peer's variables together with port 443
    // only around the construction of this peer, then removed so they do not leak into later
    // peers.
    for (const char* v : {"NW_TEST_TLS_CERT", "NW_TEST_TLS_KEY"}) ASSERT_TRUE(std::getenv(v)) << v;
    ::setenv("NW_PEER_TLS_CERT", std::getenv("NW_TEST_TLS_CERT"), 1);
    ::setenv("NW_PEER_TLS_KEY", std::getenv("NW_TEST_TLS_KEY"), 1);
    ::setenv("NW_PEER_PORT", "443", 1);
    test::Peer tls("web.mjs");
    for (const char* v : {"NW_PEER_TLS_CERT", "NW_PEER_TLS_KEY", "NW_PEER_PORT"}) ::unsetenv(v);
    ASSERT_EQ(tls.url(), "https://203.0.113.10:443");

    // A blob link is served from the raw-content path owner/repo/branch/path and lands under docs
    // in a folder named after the repository.
    tls.script("GET /alice/notes/main/docs/README.md", json::array({{{"body", "\xEF\xBB\xBF# 读我\n"}}}));
    auto r = f_.call("open_from_url", {{"url", "https://github.com/alice/notes/blob/main/docs/README.md"}});
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path book = dir_ / "lib" / "notes";
    EXPECT_EQ((*r)["path"], (book / "docs" / "README.md").string());
    EXPECT_EQ(get(book / "docs" / "README.md"), "# 读我\n");

    // The archive's top-level notes-main folder is dropped; with no branch in the link, the
    // archive of HEAD is requested.
    const std::string zip = test::make_zip({{"notes-main/README.md", "# 书\n"}, {"notes-main/docs/a.md", "a"}});
    tls.script("GET /alice/notes/zip/HEAD", json::array({{{"base64", import::base64(zip)}}}));
    r = f_.call("open_from_url", {{"url", "https://github.com/alice/notes"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], (book / "README.md").string());
    // Importing the book over the folder that the earlier file import had filled reports replaced
    // as true.
    EXPECT_EQ((*r)["replaced"], true) << "the file import had filled the folder";

    // The mirror answers JSON carrying the author, the text and one photo hosted on another name.
    tls.script("GET /alice/status/42",
               json::array({{{"json", {{"code", 200},
                                       {"tweet", {{"author", {{"screen_name", "alice"}}},
                                                  {"text", "花"},
                                                  {"media", {{"photos", {{{"url", "https://img.example.test/p.png"}}}}}}}}}}}}));
    tls.script("GET /p.png", json::array({{{"base64", "iVBORw0KGgoA"}}}));
    r = f_.call("open_from_url", {{"url", "https://x.com/alice/status/42"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["skipped"], 0);
    // The post is saved as a file named after its text in a folder named after the author and the
    // id, with its picture stored locally and referenced as images/1.png.
    EXPECT_EQ(get(dir_ / "lib" / "x.com" / "alice-42" / "花.md"),
              "# 花\n\n> @alice · [原帖](https://x.com/alice)\n\n花\n\n![](images/1.png)\n");
    EXPECT_TRUE(fs::is_regular_file(dir_ / "lib" / "x.com" / "alice-42" / "images" / "1.png"));
}

}  // namespace
}  // namespace nw
