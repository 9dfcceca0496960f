// Import against "public" hosts: run only by tests/netns.sh inside a network
// namespace where 203.0.113.10 sits on loopback and the hosts file names it
// files.example.test and img.example.test (lan.example.test is 127.0.0.1).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import/fetch.hpp"
#include "import/images.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ImportNetns : public test::TempDirTest {
protected:
    void SetUp() override {
        if (!std::getenv("NW_NETNS")) GTEST_SKIP() << "runs only inside the namespace of tests/netns.sh";
        TempDirTest::SetUp();
        peer_ = std::make_unique<test::Peer>("web.mjs");
        ASSERT_EQ(peer_->url().rfind("http://203.0.113.10:", 0), 0u) << peer_->url();
        port_ = peer_->url().substr(peer_->url().rfind(':') + 1);
        ::setenv("TOLVA_LIBRARY_DIR", (dir_ / "lib").c_str(), 1);
        f_.open();
    }
    void TearDown() override {
        ::unsetenv("TOLVA_LIBRARY_DIR");
        if (peer_) TempDirTest::TearDown();
    }
    std::string at(const std::string& host, const std::string& path) { return "http://" + host + ":" + port_ + path; }

    std::unique_ptr<test::Peer> peer_;
    std::string port_;
    test::ShellFixture f_;
};

TEST_F(ImportNetns, APublicTextFileNeedsNoConsent) {
    peer_->script("GET /notes/readme.txt", json::array({{{"body", "\xEF\xBB\xBFhello\n"}}}));
    auto r = f_.call("open_from_url", {{"url", at("files.example.test", "/notes/readme.txt")}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], (dir_ / "lib" / "files.example.test" / "readme.txt").string());
    EXPECT_EQ(get(dir_ / "lib" / "files.example.test" / "readme.txt"), "hello\n");
}

TEST_F(ImportNetns, APublicToLanRedirectAsksForTheLanHost) {
    peer_->script("GET /start", json::array({{{"status", 302}, {"headers", {{"location", at("lan.example.test", "/x")}}}}}));
    auto r = f_.call("open_from_url", {{"url", at("files.example.test", "/start")}});
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), "NEED_PRIVATE\tlan.example.test");
    EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(ImportNetns, RemoteImageCommandAnswersADataUrlAndRefusesAPage) {
    peer_->script("GET /a.png", json::array({{{"base64", "iVBORw0KGgoA"}}}));
    auto r = f_.call("fetch_remote_image", {{"url", at("img.example.test", "/a.png")}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "data:image/png;base64,iVBORw0KGgoA");
    peer_->script("GET /page", json::array({{{"headers", {{"content-type", "text/html"}}}, {"body", "<html><p>404</p>"}}}));
    r = f_.call("fetch_remote_image", {{"url", at("img.example.test", "/page")}});
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), "返回的内容不是图片");
}

}  // namespace
}  // namespace nw
