/*
 * Tests the draft and history layer: naming helpers are checked directly against tables, and the
 * draft_write, draft_delete, history_save and history_latest commands are driven through the
 * fixture's call with a window label, with the resulting files and permission bits then inspected
 * on disk. Startup restore is covered by collect_saved_drafts on a hand-built folder and then by
 * open_startup_windows across two fixtures that share one directory. Window state is changed
 * directly under windows_mutex where no command sets it. History for an untitled tab depends on a
 * draft having been written first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "dispatch/dispatch.hpp"
#include "shell_fixture.hpp"
#include "files/drafts.hpp"
#include "main/startup.hpp"
#include "windows/windows.hpp"

using namespace nw;
using json = nlohmann::json;

namespace {

using test::get;
using test::put;

// Uses lstat, so a symlink's own bits are read rather than its target's; if lstat fails, st stays
// zeroed by its {} initializer and the result is 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sorted, so comparisons do not depend on directory iteration order; the error_code overload makes
// a missing directory give an empty list instead of throwing.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using Fixture = test::ShellFixture;

}  // namespace

// A path takes precedence over a draft id, and with neither there is no folder name at all; the
// byte-level cases pin how invalid UTF-8 in the path is repaired before naming.
TEST(HistoryNames, FolderNamesCoverPathDraftAndRepairedPathBytes) {
    struct Case {
        std::optional<fs::path> path;
        std::optional<std::string> draft;
        std::optional<std::string> name;
    } cases[] = {
        {"/home/ann/notes/a.md", std::nullopt, "fc8b394f40523027"},
        {std::nullopt, "1700000000000-0", "aa08be2ffbcd1dbe"},
        {"/home/ann/notes/a.md", "1700000000000-0", "fc8b394f40523027"},  // the path wins
        {"/tmp/\xFF.md", std::nullopt, "bc2ac070a85c0268"},
        {"/x/\xE4\xB8.md", std::nullopt, "08be7c1a9a611b2e"},          // one U+FFFD for a cut sequence
        {"/x/\xED\xA0\x80.md", std::nullopt, "e91b756e6a3108d8"},      // a surrogate: one per byte
        {"/x/\xF0\x9F\x98.md\xC0\xAF", std::nullopt, "b390c7ed4eba08f5"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // The path is streamed on failure to identify the case; cases without a path print nothing.
    for (auto& c : cases) EXPECT_EQ(history_folder_name(c.path, c.draft), c.name) << (c.path ? c.path->native() : "");
}

// Zero is the failure value: the name must start with digits, with at most one '+', ending at '-'
// or '.'. So "1-2-3.md" gives 1, "1a-0.md" gives 0, and 2^64 overflows to 0.
TEST(HistoryNames, SavedAtIsTheLeadingNumberOfTheName) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1700000000000-3.md", 1700000000000u},
        {"+12-0.md", 12},
        {"12.md", 12},
        {"1-2-3.md", 1},
        {"18446744073709551615-0.md", 18446744073709551615u},
        {"18446744073709551616-0.md", 0},  // too large
        {"abc-1.md", 0},
        {"-1.md", 0},
        {"++1-0.md", 0},
        {" 1-0.md", 0},
        {"1a-0.md", 0},
    };
    for (auto& [name, ms] : cases) EXPECT_EQ(saved_at_of(name), ms) << name;
}

// Non-ASCII spaces such as U+3000 and U+00A0 count as blank, while zero-width U+200B and U+180E do
// not.
TEST(HistoryNames, BlankMeansOnlyUnicodeWhiteSpace) {
    for (const char* blank : {"", " \t\r\n\v\f", "\u3000\u00A0\u0085\u2028\u202F"}) EXPECT_TRUE(is_blank_text(blank));
    for (const char* text : {"a", "  .  ", "\u200B", "\u180E", "\u3000x"}) EXPECT_FALSE(is_blank_text(text)) << text;
}

TEST(Drafts, OneIdPerTabRewrittenInPlacePrivateAndGoneWhenDeleted) {
    Fixture f;
    const std::string w = f.open();
    // Captured before the write so the millisecond prefix of the new id can be bounded on both
    // sides.
    const auto before = now_millis();
    auto id = f.call("draft_write", {{"content", "v1"}}, w);
    ASSERT_TRUE(id.ok()) << id.error();
    const std::string first = *id;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, std::regex("([0-9]+)-([0-9]+)")));
    EXPECT_GE(std::stoull(m[1]), before);
    EXPECT_LE(std::stoull(m[1]), now_millis());

    EXPECT_EQ(*f.call("draft_write", {{"content", "v2"}}, w), first) << "the tab keeps its draft";
    const fs::path file = f.app->drafts_dir / (first + ".md");
    EXPECT_EQ(get(file), "v2");
    EXPECT_EQ(names_in(f.app->drafts_dir), std::vector<std::string>{first + ".md"}) << "no temporary file left";
    // Drafts are private: the file is 0600, and both the drafts folder and its parent are 0700.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(f.app->drafts_dir), 0700u);
    EXPECT_EQ(mode_of(f.app->drafts_dir.parent_path()), 0700u);

    // Another window in the same millisecond still gets its own id.
    const std::string other = f.open();
    // Same millisecond, so only the counter after '-' can make this id differ.
    EXPECT_NE(*f.call("draft_write", {{"content", "x"}}, other), first);

    // Delete returns null, removes the file and clears the window's draft_id, so the next write
    // starts a new id.
    EXPECT_TRUE(f.call("draft_delete", json::object(), w)->is_null());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(f.entry(w).draft_id);
    EXPECT_NE(*f.call("draft_write", {{"content", "v3"}}, w), first) << "a draft deleted is not revived";

    // "doc-99" is no open window: writing fails with the closed-window message, while deleting is
    // still a null no-op.
    EXPECT_EQ(f.call("draft_write", {{"content", "x"}}, "doc-99").error(), "窗口已关闭");
    EXPECT_TRUE(f.call("draft_delete", json::object(), "doc-99")->is_null());
}

TEST(History, KeepsTheNewestTwentyDistinctSnapshotsPerDocument) {
    Fixture f;
    const std::string w = f.open();
    {
        // doc_path is set by hand under the lock; its folder name comes from the first table's row
        // for the same path.
        std::lock_guard lk(f.app->windows_mutex);
        f.app->windows.at(w).doc_path = fs::path("/home/ann/notes/a.md");
    }
    const fs::path folder = f.app->history_dir / "fc8b394f40523027";

    EXPECT_TRUE(f.call("history_latest", json::object(), w)->is_null()) << "never overwritten";
    // Empty content is dropped before anything is created, not even history_dir.
    EXPECT_TRUE(f.call("history_save", {{"content", ""}}, w)->is_null());
    EXPECT_FALSE(fs::exists(f.app->history_dir)) << "empty text is not kept";

    const auto before = now_millis();
    ASSERT_TRUE(f.call("history_save", {{"content", "text 1"}}, w).ok());
    ASSERT_TRUE(f.call("history_save", {{"content", "text 1"}}, w).ok());
    ASSERT_EQ(names_in(folder).size(), 1u) << "the same text twice is one snapshot";
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / names_in(folder)[0]), 0600u);
    auto latest = f.call("history_latest", json::object(), w);
    ASSERT_TRUE(latest.ok()) << latest.error();
    // The prefix pins the content and that savedAt comes next; its value is only checked by the
    // range below.
    EXPECT_EQ(latest->dump().substr(0, 29), R"({"content":"text 1","savedAt")");
    EXPECT_GE((*latest)["savedAt"].get<std::uint64_t>(), before);
    EXPECT_LE((*latest)["savedAt"].get<std::uint64_t>(), now_millis());

    // Names of other kinds in the folder are not snapshots.
    put(folder / "zzzz.MD", "upper");
    put(folder / "zzzz.txt", "txt");
    fs::create_directory(folder / "zzzz.md");

    // Twenty more distinct saves make 21 snapshots, one over the cap of twenty.
    for (int i = 2; i <= 21; ++i) ASSERT_TRUE(f.call("history_save", {{"content", "text " + std::to_string(i)}}, w).ok());
    std::vector<std::string> kept;
    for (auto& name : names_in(folder)) {
        if (name.starts_with("zzzz")) continue;
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+-[0-9]+\\.md"))) << name;
        kept.push_back(get(folder / name));
    }
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "text 1"), 0) << "the oldest went first";
    EXPECT_EQ((*f.call("history_latest", json::object(), w))["content"], "text 21");
    // 20 snapshots plus the 3 foreign entries.
    EXPECT_EQ(names_in(folder).size(), 23u) << "foreign entries are left alone";
}

TEST(History, AnUntitledTabKeepsItsHistoryByDraftUntilItGetsAPath) {
    Fixture f;
    const std::string w = f.open();
    // No path and no draft means the save returns null and writes nothing.
    EXPECT_TRUE(f.call("history_save", {{"content", "lost?"}}, w)->is_null());
    EXPECT_FALSE(fs::exists(f.app->history_dir)) << "neither path nor draft: nowhere to keep it";

    const std::string id = *f.call("draft_write", {{"content", "draft"}}, w);
    ASSERT_TRUE(f.call("history_save", {{"content", "before"}}, w).ok());
    // With only a draft, the history folder is named from the draft id.
    EXPECT_TRUE(fs::exists(f.app->history_dir / *history_folder_name(std::nullopt, id)));
    EXPECT_EQ((*f.call("history_latest", json::object(), w))["content"], "before");

    {
        std::lock_guard lk(f.app->windows_mutex);
        // Giving the tab a path switches its history key, so the draft-keyed snapshot is no longer
        // found.
        f.app->windows.at(w).doc_path = f.dir / "saved-as.md";
    }
    EXPECT_TRUE(f.call("history_latest", json::object(), w)->is_null()) << "a new path starts a new history";
    EXPECT_TRUE(f.call("history_latest", json::object(), "doc-99")->is_null());
    EXPECT_TRUE(f.call("history_save", {{"content", "x"}}, "doc-99")->is_null());
}

TEST(DraftRestore, BlankDraftsGoAndTheRestReopenInIdOrder) {
    std::string tmpl = (fs::temp_directory_path() / "nw-restore-XXXXXX").string();
    // mkdtemp rewrites the template in place, so it needs the mutable buffer from tmpl.data().
    const fs::path dir = mkdtemp(tmpl.data());
    const fs::path drafts = dir / "local.tolva/drafts";
    fs::create_directories(drafts);
    put(drafts / "1700000000002-0.md", "second");
    put(drafts / "1700000000001-7.md", "# first");
    // Only Unicode white space, so this draft counts as blank and is deleted.
    put(drafts / "1700000000003-0.md", " \n\u3000\t\r\n");
    put(drafts / "1700000000004-0.md", "\xFF not text");
    put(drafts / "notes.MD", "not a draft");
    put(drafts / "1700000000005-0.tmp", "not a draft");
    put(dir / "elsewhere.md", "outside");
    // A symlink and a directory named like drafts are both left out of the result.
    fs::create_symlink(dir / "elsewhere.md", drafts / "1700000000006-0.md");
    fs::create_directory(drafts / "1700000000007-0.md");

    auto found = collect_saved_drafts(drafts);
    ASSERT_TRUE(found);
    // Sorted here only for comparison; the restore order is checked through window labels below.
    std::sort(found->begin(), found->end());
    EXPECT_EQ(*found, (std::vector<SavedDraft>{{"1700000000001-7", "# first"}, {"1700000000002-0", "second"}}));
    EXPECT_FALSE(fs::exists(drafts / "1700000000003-0.md")) << "blank draft deleted";
    EXPECT_TRUE(fs::exists(drafts / "1700000000004-0.md")) << "unreadable drafts are skipped, not deleted";
    EXPECT_TRUE(fs::exists(drafts / "notes.MD"));
    // A missing folder gives an empty optional, not an empty list.
    EXPECT_FALSE(collect_saved_drafts(dir / "nowhere"));

    {
        Fixture f(dir);
        open_startup_windows(*f.shell, {"notewisp"}, dir);
        // One window per restored draft, labelled doc-0 and doc-1 in id order.
        ASSERT_EQ(f.host.windows.size(), 2u) << "no extra empty window";
        EXPECT_EQ(f.entry("doc-0").pending, (OpenTarget{OpenTarget::Draft{"1700000000001-7", "# first"}}));
        EXPECT_EQ(f.entry("doc-1").pending, (OpenTarget{OpenTarget::Draft{"1700000000002-0", "second"}}));

        // The restored window goes on writing the same draft file.
        ASSERT_TRUE(f.call("window_init", json::object(), "doc-0").ok());
        // After window_init, the restored window reuses its draft id instead of getting a fresh
        // one.
        EXPECT_EQ(*f.call("draft_write", {{"content", "# first, edited"}}, "doc-0"), "1700000000001-7");
        EXPECT_EQ(get(drafts / "1700000000001-7.md"), "# first, edited");
    }
    {
        // Next start: the edit is what comes back.
        Fixture f(dir);
        open_startup_windows(*f.shell, {"notewisp"}, dir);
        EXPECT_EQ(f.entry("doc-0").pending, (OpenTarget{OpenTarget::Draft{"1700000000001-7", "# first, edited"}}));
    }
    // Removed before the last fixture, which uses its own directory and so has no drafts.
    fs::remove_all(dir);

    // Nothing to restore: one empty window.
    Fixture f;
    open_startup_windows(*f.shell, {"notewisp"}, f.dir);
    // With no drafts, startup opens exactly one window with nothing pending.
    ASSERT_EQ(f.host.windows.size(), 1u);
    EXPECT_TRUE(f.entry("doc-0").pending.is_none());
}
