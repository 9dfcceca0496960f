// The update commands against a fake feed on 127.0.0.1 (tests/peers), and
// the parts that need no feed: progress steps, flags, throttle and restart.
#include <sodium.h>

#include <chrono>
#include <optional>
#include <thread>

#include "files/drafts.hpp"
#include "minisign_key.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"
#include "update/package.hpp"
#include "update/updater.hpp"

namespace nw {
namespace {

using test::b64;
using test::Peer;
using test::ShellFixture;
using test::TestKey;
using json = nlohmann::json;

// A shell pointed at a fake feed, with a key made for the test.
struct FeedFixture : ShellFixture {
    Peer feed{"update-feed.mjs"};
    TestKey key;

    FeedFixture() {
        updates.config = {{feed.url() + "/latest.json"}, key.configured(), true};
        open();
    }

    // The feed offers `version` with `package`, signed for `signed_version`;
    // the package itself is served unless `serve` is false.
    void offer(const std::string& version, const std::string& package, std::string signed_version = {},
               bool serve = true) {
        if (signed_version.empty()) signed_version = version;
        json manifest = {{"version", version},
                         {"notes", "v" + version + "：修复"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", feed.url() + "/p.bin"},
                             {"signature", b64(key.sign(package, "timestamp:1\tversion:" + signed_version))}}}}}};
        feed.script("GET /latest.json", json::array({{{"json", manifest}, {"repeat", true}}}));
        if (serve) feed.script("GET /p.bin", json::array({{{"base64", b64(package)}, {"repeat", true}}}));
    }

    Result<Value> manual_check() { return call("check_update", {{"automatic", false}}); }
};

// --- progress ----------------------------------------------------------------------------------

TEST(Progress, OneEventPerPercentOrPer256KiB) {
    ProgressSteps known(1'000'000);
    int events = 0;
    for (int i = 0; i < 1000; ++i) events += known.add(1000);
    EXPECT_EQ(events, 101);

    ProgressSteps unknown(std::nullopt);
    std::vector<std::uint64_t> at;
    for (int i = 0; i < 1100; ++i)
        if (unknown.add(1000)) at.push_back(unknown.downloaded());
    // The first chunk, then each time another 256 KiB is complete.
    EXPECT_EQ(at, (std::vector<std::uint64_t>{1000, 263000, 525000, 787000, 1049000}));

    ProgressSteps empty(0);
    EXPECT_TRUE(empty.add(10));  // a zero total divides by one
}

// --- the commands ------------------------------------------------------------------------------

Release release(std::string version = "4.2.4") { return Release{version, "4.2.3", "说明", "https://x/p.bin", "c2ln"}; }

TEST(UpdateCommands, StatusReadsTheSettingsAndTheOfferedSlot) {
    ShellFixture f;
    auto status = [&] { return f.call("update_status")->dump(); };
    EXPECT_EQ(status(), R"({"currentVersion":"4.2.3","lastChecked":null,"lastError":null,"availableVersion":null})");

    set_settings(*f.app, {{"lastUpdateCheck", 1765000000000}, {"lastUpdateError", "暂时无法获取更新信息，请稍后再试"}});
    f.updates.offered = release();
    EXPECT_EQ(status(), R"({"currentVersion":"4.2.3","lastChecked":1765000000000,)"
                        R"("lastError":"暂时无法获取更新信息，请稍后再试","availableVersion":"4.2.4"})");

    // What a success stores reads as nothing; odd stored values read as 0.
    for (nlohmann::json odd : {nlohmann::json(-5), nlohmann::json("1765000000000"), nlohmann::json(1.5), nlohmann::json(0)}) {
        set_settings(*f.app, {{"lastUpdateCheck", odd}, {"lastUpdateError", ""}});
        EXPECT_EQ(setting_u64(*f.app, "lastUpdateCheck"), 0u) << odd;
        EXPECT_EQ((*f.call("update_status"))["lastChecked"], nullptr);
        EXPECT_EQ((*f.call("update_status"))["lastError"], nullptr);
    }
}

TEST(UpdateCommands, AutomaticChecksAnswerTheOfferFirstThenObeyFlagsAndThrottle) {
    ShellFixture f;
    // A feed nobody listens on: a check that reaches it records a failure.
    f.updates.config = {{"http://127.0.0.1:1/latest.json"}, TestKey().configured(), true};
    auto automatic = [&] { return *f.call("check_update", {{"automatic", true}}); };
    auto failed_at = [&] { return setting_u64(*f.app, "lastUpdateFailedAt"); };

    f.updates.offered = release();
    f.updates.first_check_done = true;
    f.updates.check_in_progress = true;
    EXPECT_EQ(automatic()["version"], "4.2.4");  // no network, whatever the flags
    f.updates.offered.reset();

    EXPECT_EQ(automatic(), nullptr);  // another check runs
    EXPECT_EQ(failed_at(), 0u);
    f.updates.check_in_progress = false;

    const std::uint64_t now = now_millis();
    struct Case {
        std::uint64_t checked, failed;
        bool throttled;
    } cases[] = {
        {now - 60'000, 0, true},                       // a success a minute ago
        {now - kCheckInterval - 1000, 0, false},       // half an hour ago
        {0, now - 60'000, true},                       // a failure a minute ago
        {0, now - kRetryAfterFailure - 1000, false},   // ten minutes ago
        {now + 3'600'000, 0, true},                    // in the future
    };
    for (const auto& c : cases) {
        set_settings(*f.app, {{"lastUpdateCheck", c.checked}, {"lastUpdateFailedAt", c.failed}, {"lastUpdateError", ""}});
        EXPECT_EQ(automatic(), nullptr);  // failures never answer an error
        EXPECT_EQ(failed_at() != c.failed, !c.throttled) << c.checked << " " << c.failed;
        EXPECT_FALSE(f.updates.check_in_progress);
        std::lock_guard lk(f.app->store_mutex);
        EXPECT_EQ(f.app->store.store.settings.at("lastUpdateError"), c.throttled ? "" : std::string(kFeedUnavailableText));
    }
}

TEST(UpdateCommands, TheFirstAutomaticCheckSkipsTheThrottle) {
    ShellFixture f;
    f.updates.config = {{"http://127.0.0.1:1/latest.json"}, TestKey().configured(), true};
    set_settings(*f.app, {{"lastUpdateCheck", now_millis()}});
    f.updates.first_check_done = false;
    EXPECT_EQ(*f.call("check_update", {{"automatic", true}}), nullptr);
    EXPECT_NE(setting_u64(*f.app, "lastUpdateFailedAt"), 0u);
    EXPECT_TRUE(f.updates.first_check_done);
}

TEST(UpdateCommands, ChecksWithoutAFeed) {
    ShellFixture f;  // the default build: no endpoints, no key
    f.updates.first_check_done = false;
    EXPECT_EQ(*f.call("check_update", {{"automatic", true}}), nullptr);
    EXPECT_EQ(f.call("check_update", {{"automatic", false}}).error(), kInvalidEndpointText);
    EXPECT_EQ(setting_u64(*f.app, "lastUpdateFailedAt"), 0u);  // silent, nothing recorded

    f.updates.config.endpoints = {"http://updates.example.org/latest.json"};
    EXPECT_EQ(f.call("check_update", {{"automatic", false}}).error(), kInvalidEndpointText);
    f.updates.config.endpoints = {"https://updates.example.org/latest.json"};
    f.updates.config.pubkey = "";
    EXPECT_EQ(f.call("check_update", {{"automatic", false}}).error(), kCannotCheckText);
    // A manual failure records nothing and leaves the offer.
    f.updates.offered = release();
    EXPECT_EQ(f.call("check_update", {{"automatic", false}}).error(), kCannotCheckText);
    EXPECT_EQ(f.updates.offered->version, "4.2.4");
    EXPECT_EQ(setting_u64(*f.app, "lastUpdateCheck"), 0u);

    EXPECT_EQ(f.call("download_update").error(), kDownloadCancelledText);  // no key to check it with
    EXPECT_EQ(f.updates.offered->version, "4.2.4");                       // put back
    f.updates.offered.reset();
    EXPECT_EQ(f.call("download_update").error(), kNoUpdateOfferedText);
}

TEST(UpdateCommands, RestartClosesEveryWindowThroughItsGuardAndCancellingCallsItOff) {
    ShellFixture f;
    std::string a = f.open(), b = f.open();
    EXPECT_EQ(*f.call("restart_to_update", nlohmann::json::object(), a), nullptr);
    EXPECT_TRUE(f.updates.restart_requested);
    EXPECT_TRUE(f.app->quitting);
    EXPECT_EQ(f.host.close_requests, (std::vector<std::string>{a, b}));

    EXPECT_EQ(*f.call("cancel_quit", nlohmann::json::object(), b), nullptr);
    EXPECT_FALSE(f.updates.restart_requested);
    EXPECT_FALSE(f.app->quitting);
}

}  // namespace
}  // namespace nw

namespace nw {
namespace {

using test::b64;
using test::Peer;
using json = nlohmann::json;

TEST(UpdateFeed, ManualChecksOfferOnlyNewerReleases) {
    FeedFixture f;
    f.offer("4.2.4", "pkg");
    auto offered = f.manual_check();
    ASSERT_TRUE(offered.ok()) << offered.error();
    EXPECT_EQ(offered->dump(), R"({"version":"4.2.4","currentVersion":"4.2.3","notes":"v4.2.4：修复"})");
    EXPECT_EQ((*f.call("update_status"))["availableVersion"], "4.2.4");
    EXPECT_NE(setting_u64(*f.app, "lastUpdateCheck"), 0u);
    auto asked = f.feed.requests_to("/latest.json");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["headers"]["accept"], "application/json");

    for (const char* same_or_older : {"4.2.3", "4.1.9"}) {
        f.feed.reset();
        f.offer(same_or_older, "pkg");
        EXPECT_EQ(*f.manual_check(), nullptr) << same_or_older;
        EXPECT_EQ((*f.call("update_status"))["availableVersion"], nullptr);
    }
}

TEST(UpdateFeed, TheNextEndpointIsTriedWhenOneFails) {
    FeedFixture f;
    f.offer("4.2.4", "pkg");
    f.updates.config.endpoints = {"http://127.0.0.1:1/latest.json, " + f.feed.url() + "/missing.json," +
                                  f.feed.url() + "/broken.json", f.feed.url() + "/latest.json"};
    f.feed.script("GET /broken.json", json::array({{{"body", "{not json"}}}));
    auto offered = f.manual_check();
    ASSERT_TRUE(offered.ok()) << offered.error();
    EXPECT_EQ((*offered)["version"], "4.2.4");
    std::vector<std::string> paths;
    for (auto& r : f.feed.requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/missing.json", "/broken.json", "/latest.json"}));

    // None answers: the check's own text, and nothing recorded for a manual check.
    f.updates.config.endpoints = {f.feed.url() + "/missing.json"};
    EXPECT_EQ(f.manual_check().error(), kFeedUnavailableText);
    EXPECT_EQ((*f.call("update_status"))["availableVersion"], "4.2.4");  // a failure leaves the offer
}

TEST(UpdateFeed, TheStartUpCheckTellsEveryWindow) {
    FeedFixture f;
    f.offer("4.2.4", "pkg");
    f.updates.check_in_progress = true;
    start_background_update_check(*f.shell);
    f.host.drain();
    EXPECT_FALSE(f.updates.check_in_progress);
    auto events = f.host.events_now();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "*");
    EXPECT_EQ(events[0].name, "update-available");
    EXPECT_EQ(events[0].payload["version"], "4.2.4");
    // The page's own automatic check then answers the same release without the feed.
    f.feed.reset();
    EXPECT_EQ((*f.call("check_update", {{"automatic", true}}))["version"], "4.2.4");
    EXPECT_TRUE(f.feed.requests().empty());
}

TEST(UpdateDownload, ProgressGoesToTheCallerAndThePackageIsStaged) {
    FeedFixture f;
    std::string other = f.open();
    const std::string package(700'000, 'p');
    f.offer("4.2.4", package);
    ASSERT_TRUE(f.manual_check().ok());

    auto got = f.call("download_update", json::object(), other);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "4.2.4");
    auto asked = f.feed.requests_to("/p.bin");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["headers"]["accept"], "application/octet-stream");

    auto events = f.host.events_now();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.label, other);
        EXPECT_EQ(e.name, "update-progress");
        EXPECT_EQ(e.payload["total"], 700'000);
    }
    EXPECT_EQ(events.back().payload.dump(), R"({"downloaded":700000,"total":700000})");
    EXPECT_LE(events.size(), 101u);

    fs::path staged = f.dir / "local.tolva/update-4.2.4.bin";
    EXPECT_EQ(test::get(staged), package);
    EXPECT_EQ((*f.call("update_status"))["availableVersion"], nullptr);  // taken by the download
    std::lock_guard lk(f.updates.downloaded_mutex);
    ASSERT_TRUE(f.updates.downloaded);
    EXPECT_EQ(f.updates.downloaded->staged_file, staged);
    EXPECT_EQ(f.updates.downloaded->release.version, "4.2.4");
}

TEST(UpdateDownload, FailuresPutTheReleaseBackWithTheirText) {
    FeedFixture f;
    f.offer("4.2.4", "pkg", "4.2.4", false);
    ASSERT_TRUE(f.manual_check().ok());
    struct Case {
        const char* name;
        json reply;
        std::string_view want;
    } cases[] = {
        {"missing", {{"status", 404}, {"body", "Not Found"}}, kDownloadNetworkText},
        {"server error", {{"status", 500}}, kDownloadNetworkText},
        {"cut short", {{"closeAfterHead", true}}, kDownloadNetworkText},
        {"another file", {{"base64", b64("pkh")}}, kPackageRejectedText},
        {"redirected off https", {{"status", 302}, {"headers", {{"location", "ftp://127.0.0.1/p.bin"}}}},
         kDownloadCancelledText},
    };
    for (const auto& c : cases) {
        f.feed.script("GET /p.bin", json::array({c.reply}));
        auto r = f.call("download_update");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        EXPECT_EQ((*f.call("update_status"))["availableVersion"], "4.2.4") << c.name;
    }

    // Signed for another version: refused, and still offered.
    f.feed.reset();
    f.offer("4.2.4", "pkg", "4.2.5");
    ASSERT_TRUE(f.manual_check().ok());
    auto r = f.call("download_update");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kSignedVersionText);
    EXPECT_EQ((*f.call("update_status"))["availableVersion"], "4.2.4");

    // A redirect to an allowed address is followed.
    f.feed.reset();
    f.offer("4.2.4", "pkg", "4.2.4", false);
    f.feed.script("GET /p.bin", json::array({{{"status", 302}, {"headers", {{"location", "/moved.bin"}}}}}));
    f.feed.script("GET /moved.bin", json::array({{{"base64", b64("pkg")}}}));
    ASSERT_TRUE(f.manual_check().ok());
    auto moved = f.call("download_update");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, "4.2.4");
    EXPECT_FALSE(f.updates.offered);
}

// A server that sends its head and 64 KiB and then nothing: the download
// fails once nothing has arrived for the stall limit, not at the 30-minute
// whole-exchange limit, and the release stays offered for another try.
TEST(UpdateDownload, AStalledDownloadFailsAfterTheStallLimit) {
    FeedFixture f;
    f.updates.config.download_stall_ms = 800;
    f.offer("4.2.4", "pkg", "4.2.4", false);
    ASSERT_TRUE(f.manual_check().ok());
    const std::string piece(64 * 1024, 's');
    f.feed.script("GET /p.bin",
                  json::array({{{"headers", {{"content-length", "2000000"}}},
                                {"writes", json::array({{{"base64", b64(piece)}}, {{"hang", true}}})}}}));
    const auto started = std::chrono::steady_clock::now();
    auto r = f.call("download_update");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "下载更新失败：已经 1 秒没有收到任何数据，请检查网络连接后重试");
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ((*f.call("update_status"))["availableVersion"], "4.2.4");
    // The progress it made was reported before it stalled: 3 % of the declared size.
    auto events = f.host.events_now();
    ASSERT_FALSE(events.empty());
    const std::uint64_t last = events.back().payload["downloaded"];
    EXPECT_GE(last, 60'000u);
    EXPECT_LE(last, 65'536u);

    // Pieces that keep coming, each well within the limit, are no stall.
    const std::string package(5 * 8192, 'k');
    f.feed.reset();
    f.offer("4.2.4", package, "4.2.4", false);
    json writes = json::array();
    for (int i = 0; i < 5; ++i) writes.push_back({{"base64", b64(package.substr(i * 8192, 8192))}, {"delayMs", 300}});
    f.feed.script("GET /p.bin", json::array({{{"writes", writes}}}));
    ASSERT_TRUE(f.manual_check().ok());
    auto slow = f.call("download_update");
    EXPECT_TRUE(slow.ok()) << slow.error();
}

// The dialog's cancel ends a running download at once (here one that would
// otherwise wait out the stall limit), the release stays offered, and the
// next download is not cancelled by it.
TEST(UpdateDownload, ACancelEndsTheRunningDownloadOnly) {
    FeedFixture f;
    f.updates.config.download_stall_ms = 60'000;
    f.offer("4.2.4", "pkg", "4.2.4", false);
    ASSERT_TRUE(f.manual_check().ok());
    f.feed.script("GET /p.bin", json::array({{{"writes", json::array({{{"text", "x"}}, {{"hang", true}}})}}}));
    std::optional<Result<Value>> got;
    std::thread worker([&] { got = f.call("download_update"); });
    while (f.feed.requests_to("/p.bin").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.call("update_cancel").ok());
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error(), kDownloadStoppedText);
    EXPECT_EQ((*f.call("update_status"))["availableVersion"], "4.2.4");

    f.feed.script("GET /p.bin", json::array({{{"base64", b64("pkg")}}}));
    auto again = f.call("download_update");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, "4.2.4");
}

// A cancel with no download running (the dialog's button pressed just as the
// download ended, or twice) changes nothing: the next download goes through.
TEST(UpdateDownload, ACancelWithNoDownloadRunningChangesNothing) {
    FeedFixture f;
    f.offer("4.2.4", "pkg", "4.2.4", false);
    ASSERT_TRUE(f.manual_check().ok());
    f.feed.script("GET /p.bin", json::array({{{"base64", b64("pkg")}}, {{"base64", b64("pkg")}}}));
    ASSERT_EQ(*f.call("download_update"), "4.2.4");
    ASSERT_TRUE(f.call("update_cancel").ok());
    ASSERT_TRUE(f.call("update_cancel").ok());
    f.offer("4.2.4", "pkg", "4.2.4", false);
    ASSERT_TRUE(f.manual_check().ok());
    auto again = f.call("download_update");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, "4.2.4");
}

TEST(UpdateDownload, WithoutALengthProgressComesPer256KiBAndAnUnwritableFolderKeepsItInMemory) {
    FeedFixture f;
    const std::string package(600 * 1024, 'q');
    f.offer("4.2.4", package, "4.2.4", false);
    ASSERT_TRUE(f.manual_check().ok());
    json writes = json::array();
    for (int i = 0; i < 6; ++i) writes.push_back({{"base64", b64(package.substr(i * 102400, 102400))}});
    f.feed.script("GET /p.bin", json::array({{{"writes", writes}}}));
    // Something is in the way of the staged file's name.
    fs::create_directories(f.dir / "local.tolva/update-4.2.4.bin");

    ASSERT_EQ(*f.call("download_update"), "4.2.4");
    std::vector<std::uint64_t> at;
    for (const auto& e : f.host.events_now()) {
        EXPECT_EQ(e.payload["total"], nullptr);
        at.push_back(e.payload["downloaded"]);
    }
    // The first piece, then once past 256 KiB and once past 512 KiB.
    ASSERT_EQ(at.size(), 3u);
    EXPECT_LT(at[0], 262144u);
    EXPECT_EQ(at[1] / 262144, 1u);
    EXPECT_EQ(at[2] / 262144, 2u);
    std::lock_guard lk(f.updates.downloaded_mutex);
    ASSERT_TRUE(f.updates.downloaded);
    EXPECT_FALSE(f.updates.downloaded->staged_file);
    EXPECT_EQ(f.updates.downloaded->bytes, package);
}

TEST(UpdateInstall, TheStagedPackageIsCheckedAgainBeforeItIsInstalled) {
    FeedFixture f;
    Release r{"4.2.4", "4.2.3", std::nullopt, f.feed.url() + "/p.bin", b64(f.key.sign("real", "version:4.2.4"))};
    // Swapped after the download: refused before anything is touched.
    auto st = install_update(f.updates, r, "swapped");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("no longer matches"), std::string::npos);
    // Genuine but not an executable: refused by the install itself.
    st = install_update(f.updates, r, "real");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("not an executable"), std::string::npos);
}

}  // namespace
}  // namespace nw
