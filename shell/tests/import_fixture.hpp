#pragma once
// The link-import suites that go through the dispatcher: one web fake on
// 127.0.0.1 per suite, standing in for any web host, the archive service and
// the post mirror, and a library folder in the test's own folder.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import/link.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"

namespace nw::test {

class ImportPeerTest : public TempDirTest {
protected:
    static void SetUpTestSuite() { peer_ = new Peer("web.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        TempDirTest::SetUp();
        peer_->reset();
        import::set_service_hosts_for_tests({peer_->url(), peer_->url()});
        ::setenv("TOLVA_LIBRARY_DIR", (dir_ / "lib").c_str(), 1);
        f.open();
    }
    void TearDown() override {
        import::set_service_hosts_for_tests({});
        ::unsetenv("TOLVA_LIBRARY_DIR");
        TempDirTest::TearDown();
    }
    // An import with the user's consent to reach the fake.
    auto import(const std::string& link) {
        return f.call("open_from_url", {{"url", link}, {"allowHosts", {"127.0.0.1"}}});
    }
    ShellFixture f;
    inline static Peer* peer_ = nullptr;
};

}  // namespace nw::test
