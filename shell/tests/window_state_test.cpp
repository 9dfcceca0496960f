/*
 * Checks the window document state: content fingerprints made of a byte length and a SipHash-1-3
 * hash, the kind names of OpenTarget variants, tab switching, and path rebasing after a rename on
 * disk. The tab tests write a window's active fields with load_tab_state, call switch_tab, and
 * read the fields back through pack_active_tab, while WindowDocState::tabs holds the copies for
 * the other tabs. The rebase tests build a real temporary tree with a directory symlink, so the
 * canonical forms that rebase_window_paths resolves come from the file system.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "state/fingerprint.hpp"
#include "state/window_state.hpp"

namespace nw {

// Readable failure messages; internal linkage keeps it clear of other test files.
[[maybe_unused]] static void PrintTo(const TabState& t, std::ostream* os) {
    // Prints the held value or "-" for an empty optional, so every field appears in a failure
    // message even when it is unset.
    auto opt = [os](const auto& v) {
        if (v) *os << *v; else *os << "-";
    };
    *os << "{saved=";
    // The hash is printed in hex, and std::dec is restored afterwards so the device and inode that
    // follow print in decimal.
    if (t.saved) *os << t.saved->len << "/" << std::hex << t.saved->hash << std::dec; else *os << "-";
    *os << " id=";
    if (t.identity) *os << t.identity->device << ":" << t.identity->inode; else *os << "-";
    *os << " path=";
    opt(t.doc_path);
    *os << " canonical=";
    opt(t.doc_canonical);
    *os << " draft=";
    opt(t.draft_id);
    *os << "}";
}

namespace {

// ---- content fingerprint ---------------------------------------------------------

// Reference values below that are not the two documented ones were produced by
// CPython 3.11's built-in SipHash-1-3 (PYTHONHASHSEED=0 gives zero keys), which
// reproduces both documented fingerprints.
TEST(ContentHash, KnownFingerprints) {
    std::string long_text;
    // Each repetition is 28 bytes: Ü takes 2 bytes and each of the two CJK characters takes 3.
    // Twenty repetitions give 560, and the assert catches a source encoding that would change the
    // bytes under the reference hash.
    for (int i = 0; i < 20; ++i) long_text += "# Überschrift\n\n正文 text\n";
    ASSERT_EQ(long_text.size(), 560u);

    struct Case {
        std::string text;
        std::uint64_t len, hash;
    } cases[] = {
        {"abc", 3, 0x4aa3e4b34416e6c9ULL},
        {"", 0, 0xbd60acb658c79e45ULL},
        {"a", 1, 0xbeb9a6bbf61b58b4ULL},
        {"abc\n", 4, 0x77666105549ad14bULL},
        {long_text, 560, 0x49057c43c7ac2b4eULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        // Both fields are compared: len must equal the byte count of the text, and hash the
        // reference value.
        EXPECT_EQ(content_hash(c.text), (ContentFingerprint{c.len, c.hash}));
    }
}

// Line breaks are hashed as they stand, with no normalisation, so one extra "\n" changes both the
// length and the hash.
TEST(ContentHash, TrailingLineBreakChangesLengthAndHash) {
    const auto a = content_hash("line\n");
    const auto b = content_hash("line\n\n");
    EXPECT_NE(a.len, b.len);
    EXPECT_NE(a.hash, b.hash);
}

// content_hash hashes the length word and the text without joining them; it
// must agree with the one-shot hash of the joined message at every tail length.
TEST(ContentHash, MatchesHashOfJoinedMessage) {
    // Taking every prefix from 0 to the full size, both ends included, gives every remainder
    // modulo the 8-byte block, and some prefixes end inside a multi-byte character or between \r
    // and \n.
    const std::string source = "Ärger über 日本語 — lines\nand more lines\r\n";
    for (std::size_t n = 0; n <= source.size(); ++n) {
        const std::string text = source.substr(0, n);
        std::string joined;
        // Writes n as 8 little-endian bytes, byte i being (n >> 8i) & 0xff. For n = 3 the prefix
        // is 03 followed by seven 00 bytes, and the text is appended after it.
        for (int i = 0; i < 8; ++i) joined.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        joined += text;
        SCOPED_TRACE(n);
        EXPECT_EQ(content_hash(text).hash, siphash13(0, 0, joined.data(), joined.size()));
    }
}

TEST(SipHash13, ReferenceVectors) {
    // Message bytes 00 01 02 ... of the given length; key either zero or the
    // SipHash paper's 00..0f.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    struct Case {
        bool keyed;
        std::size_t n;
        std::uint64_t hash;
    } cases[] = {
        {false, 1, 0x68a914128e01e473ULL},  {false, 7, 0x2f098ab0c751325aULL},
        {false, 8, 0xead411e67ebe2eeaULL},  {false, 9, 0x75927f9d95124362ULL},
        {false, 15, 0xf30eb725bb91c9eaULL}, {false, 16, 0x8972188433a5c5b7ULL},
        {false, 63, 0x385d3e39e5f37359ULL}, {true, 2, 0x82cb9b024dc7d44dULL},
        {true, 7, 0xd3927d989bb11140ULL},   {true, 8, 0x369095118d299a8eULL},
        {true, 9, 0x25a48eb36c063de4ULL},   {true, 15, 0xd320d86d2a519956ULL},
        {true, 16, 0xcc4fdd1a7d908b66ULL},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> msg(c.n);
        for (std::size_t i = 0; i < c.n; ++i) msg[i] = static_cast<unsigned char>(i);
        SCOPED_TRACE(testing::Message() << "keyed=" << c.keyed << " n=" << c.n);
        EXPECT_EQ(siphash13(c.keyed ? k0 : 0, c.keyed ? k1 : 0, msg.data(), msg.size()), c.hash);
    }
}

// ---- open target -------------------------------------------------------------------

TEST(OpenTargetKind, EachVariant) {
    // A Taken target, which marks a target the page has already collected, reports "empty" just
    // like a default-constructed one.
    EXPECT_STREQ(OpenTarget{}.kind(), "empty");
    EXPECT_STREQ((OpenTarget{OpenTarget::File{"/n/a.md", "source"}}.kind()), "file");
    EXPECT_STREQ(OpenTarget{OpenTarget::Folder{"/n"}}.kind(), "folder");
    EXPECT_STREQ((OpenTarget{OpenTarget::Draft{"d1", "text"}}.kind()), "draft");
    EXPECT_STREQ(OpenTarget{OpenTarget::Taken{}}.kind(), "empty");
}

// ---- tabs ------------------------------------------------------------------------

TabState doc(const std::string& name, std::uint64_t ino, std::uint64_t len) {
    // Builds a tab for a document that need not exist. The hash is ino * 31, so tabs with
    // different inodes differ, the device is fixed at 1, and the display path under /n differs
    // from the canonical one under /real/n.
    return TabState{ContentFingerprint{len, ino * 31}, FileIdentity{1, ino}, fs::path("/n") / name,
                    fs::path("/real/n") / name, std::nullopt};
}

// Reads the window's active fields into a TabState, so they can be compared with the expected tab.
TabState active_of(const WindowDocState& w) { return pack_active_tab(w); }

// The steps run in order on one WindowDocState, and each step relies on the state the previous
// steps left behind.
TEST(SwitchTab, ScenarioSequence) {
    const TabState a = doc("a.md", 10, 100);
    TabState a_saved = a;
    a_saved.saved = ContentFingerprint{120, 777};
    const TabState b = doc("b.md", 11, 50);
    const TabState draft{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "draft-7"};
    const TabState empty{};

    struct Step {
        const char* what;
        std::optional<TabState> shown_before;  // what a read/save put in the active fields
        std::string activate;
        TabState active_after;
        std::map<std::string, TabState> tabs_after;
    } steps[] = {
        {"first tab adopts the document read before tabs were known", a, "tab-1", a, {{"tab-1", a}}},
        {"new tab stores the old one and starts empty", std::nullopt, "tab-2", empty,
         {{"tab-1", a}, {"tab-2", empty}}},
        {"back to tab-1 restores path, fingerprint and identity", b, "tab-1", a,
         {{"tab-1", a}, {"tab-2", b}}},
        {"re-activating the active tab only refreshes its copy", a_saved, "tab-1", a_saved,
         {{"tab-1", a_saved}, {"tab-2", b}}},
        {"an id never seen gives an empty document", std::nullopt, "tab-9", empty,
         {{"tab-1", a_saved}, {"tab-2", b}, {"tab-9", empty}}},
        {"a draft-only tab is stored like any other", draft, "tab-2", b,
         {{"tab-1", a_saved}, {"tab-2", b}, {"tab-9", draft}}},
    };

    WindowDocState w;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Loading before the switch fills the active fields, and switch_tab stores them under the
        // outgoing tab id. In step three, for example, b is loaded while tab-2 is active, so tab-2
        // keeps b and tab-1 brings back a.
        if (s.shown_before) load_tab_state(w, *s.shown_before);
        switch_tab(w, s.activate);
        EXPECT_EQ(w.active_tab, s.activate);
        EXPECT_EQ(active_of(w), s.active_after);
        // The copy into a std::map compares the tabs as a sorted id-to-state map, whatever
        // container w.tabs is.
        EXPECT_EQ((std::map<std::string, TabState>(w.tabs.begin(), w.tabs.end())), s.tabs_after);
    }
}

// With no active tab, an id the map already knows is loaded rather than
// overwritten by whatever the window shows.
TEST(SwitchTab, FirstActivationOfKnownIdLoadsIt) {
    WindowDocState w;
    const TabState known = doc("known.md", 5, 9);
    w.tabs["tab-1"] = known;
    // What the window shows here is shown.md. Had switch_tab stored it, tab-1 would hold shown.md
    // instead of known.
    load_tab_state(w, doc("shown.md", 6, 9));

    switch_tab(w, "tab-1");
    EXPECT_EQ(active_of(w), known);
    EXPECT_EQ(w.tabs.at("tab-1"), known);
    // Loading the stored tab adds no entry for the document that was shown before it.
    EXPECT_EQ(w.tabs.size(), 1u);
}

// ---- rebase after a rename ---------------------------------------------------------

class RebaseWindowPaths : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of tmpl.
        std::string tmpl = (fs::temp_directory_path() / "nw-rebase-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The canonical form removes any symlink in the temp directory path, so root_ matches the
        // canonical paths the rebase computes.
        root_ = fs::canonical(tmpl);
        // Notes-old shares the text prefix "Notes" but lies outside that folder, and every file
        // holds one byte.
        for (const char* f : {"Notes/a.md", "Notes/sub/b.md", "Notes/e.md", "Other/c.md", "Notes-old/d.md"}) {
            fs::create_directories((root_ / f).parent_path());
            std::ofstream(root_ / f) << "x";
        }
        // Link points at Notes, so Link/a.md is a display path whose canonical form is Notes/a.md.
        fs::create_directory_symlink(root_ / "Notes", root_ / "Link");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed cleanup through ec and does not throw from
        // TearDown.
        fs::remove_all(root_, ec);
    }

    // A tab whose display and canonical forms are the same real path.
    TabState at(const std::string& rel, std::uint64_t ino) const {
        // Builds a tab with fingerprint {1, ino} and identity {1, ino}, whose display and
        // canonical paths are both the same real path.
        return TabState{ContentFingerprint{1, ino}, FileIdentity{1, ino}, root_ / rel, root_ / rel, std::nullopt};
    }

    static AppState make_app() {
        // Builds an AppState from the first end of a new watch channel, directories that do not
        // exist, and an empty StoreHolder.
        return AppState(WatchChannel::make().first, "/nonexistent/drafts", "/nonexistent/history", StoreHolder{});
    }

    fs::path root_;
};

TEST_F(RebaseWindowPaths, FolderRenameMovesDocumentsInsideOnly) {
    AppState app = make_app();
    WindowDocState& w = app.windows["doc-1"];
    load_tab_state(w, at("Notes/a.md", 1));
    w.active_tab = "tab-1";
    // The active fields hold Notes/a.md, while the tabs map keeps an older Other/c.md copy for the
    // same tab.
    w.tabs["tab-1"] = at("Other/c.md", 99);  // stale copy of the active tab
    w.tabs["tab-2"] = at("Notes/sub/b.md", 2);
    w.tabs["tab-3"] = at("Other/c.md", 3);
    w.tabs["tab-4"] = at("Notes-old/d.md", 4);
    w.tabs["tab-5"] = TabState{std::nullopt, std::nullopt, root_ / "Notes/e.md", std::nullopt, std::nullopt};
    w.tabs["tab-6"] = at("Notes/gone.md", 6);  // no longer on disk
    w.tabs["tab-7"] = TabState{std::nullopt, std::nullopt, root_ / "Link/a.md", root_ / "Notes/a.md", std::nullopt};
    w.tabs["tab-8"] = TabState{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "draft-1"};
    w.root_display = w.root_canonical = root_ / "Notes";
    w.granted_folders = {root_ / "Notes"};

    // The rename happens on disk first, so that canonical forms for the new paths can be resolved
    // under Notes2.
    fs::rename(root_ / "Notes", root_ / "Notes2");
    rebase_window_paths(app, "doc-1", root_ / "Notes", root_ / "Notes2");

    auto moved = [&](const std::string& rel, std::uint64_t ino) { return at(rel, ino); };
    EXPECT_EQ(active_of(w), moved("Notes2/a.md", 1));
    // After rebasing, the active tab's copy is rewritten from the active fields, which drops the
    // stale Other/c.md.
    EXPECT_EQ(w.tabs.at("tab-1"), moved("Notes2/a.md", 1)) << "active copy refreshed after the rebase";
    EXPECT_EQ(w.tabs.at("tab-2"), moved("Notes2/sub/b.md", 2));
    EXPECT_EQ(w.tabs.at("tab-3"), at("Other/c.md", 3));
    EXPECT_EQ(w.tabs.at("tab-4"), at("Notes-old/d.md", 4)) << "prefix is matched by component, not text";
    // On this system the display form is itself canonical, so a display-only
    // tab under the folder moves and gains its canonical form.
    EXPECT_EQ(w.tabs.at("tab-5").doc_path, root_ / "Notes2/e.md");
    EXPECT_EQ(w.tabs.at("tab-5").doc_canonical, root_ / "Notes2/e.md");
    // Moved, but its canonical form can no longer be resolved.
    EXPECT_EQ(w.tabs.at("tab-6").doc_path, root_ / "Notes2/gone.md");
    // gone.md moves with its folder, but it cannot be resolved on disk, so no canonical form is
    // kept. Its saved fingerprint stays as it was.
    EXPECT_EQ(w.tabs.at("tab-6").doc_canonical, std::nullopt);
    EXPECT_EQ(w.tabs.at("tab-6").saved, (ContentFingerprint{1, 6}));
    // The canonical form decides; the display spelling through the link is
    // replaced by the re-based real path.
    EXPECT_EQ(w.tabs.at("tab-7").doc_path, root_ / "Notes2/a.md");
    EXPECT_EQ(w.tabs.at("tab-7").doc_canonical, root_ / "Notes2/a.md");
    // A draft-only tab has no paths, so the rebase leaves it as it was.
    EXPECT_EQ(w.tabs.at("tab-8"), (TabState{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "draft-1"}));

    // This call rebases document paths only: the root and the grants keep their old paths.
    EXPECT_EQ(w.root_display, root_ / "Notes");
    EXPECT_EQ(w.root_canonical, root_ / "Notes");
    EXPECT_EQ(w.granted_folders, std::vector<fs::path>{root_ / "Notes"});
}

TEST_F(RebaseWindowPaths, FileRenameMovesThatDocument) {
    AppState app = make_app();
    WindowDocState& w = app.windows["doc-1"];
    load_tab_state(w, at("Notes/a.md", 1));
    w.tabs["tab-2"] = at("Notes/e.md", 2);

    fs::rename(root_ / "Notes/a.md", root_ / "Notes/z.md");
    rebase_window_paths(app, "doc-1", root_ / "Notes/a.md", root_ / "Notes/z.md");

    EXPECT_EQ(active_of(w), at("Notes/z.md", 1));
    EXPECT_EQ(w.tabs.at("tab-2"), at("Notes/e.md", 2));
    // active_tab was never set, so the active document is rebased in place, and only tab-2 sits in
    // the map.
    EXPECT_EQ(w.tabs.size(), 1u) << "no active tab, so nothing is stored for it";
}

TEST_F(RebaseWindowPaths, UnknownLabelChangesNothing) {
    AppState app = make_app();
    load_tab_state(app.windows["doc-1"], at("Notes/a.md", 1));

    fs::rename(root_ / "Notes", root_ / "Notes2");
    // doc-9 has no entry, so the rebase returns without creating one and without touching doc-1.
    rebase_window_paths(app, "doc-9", root_ / "Notes", root_ / "Notes2");

    EXPECT_EQ(app.windows.size(), 1u);
    EXPECT_FALSE(app.windows.contains("doc-9"));
    EXPECT_EQ(active_of(app.windows.at("doc-1")), at("Notes/a.md", 1));
}

}  // namespace
}  // namespace nw
