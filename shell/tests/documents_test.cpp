#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include "dispatch/dispatch.hpp"
#include "shell_fixture.hpp"
#include "files/documents.hpp"
#include "files/drafts.hpp"
#include "files/paths.hpp"
#include "main/startup.hpp"
#include "windows/windows.hpp"

using namespace nw;
using json = nlohmann::json;

namespace {

using test::get;
using test::put;

struct Fixture : test::ShellFixture {
    fs::path docs;  // the folder the window was opened on
    std::string win;

    Fixture() {
        docs = dir / "docs";
        fs::create_directory(docs);
        win = open(OpenTarget{OpenTarget::Folder{docs}});
        default_window = win;
    }

    // The saved document `name` in the window's folder, read into the active tab.
    fs::path opened(const std::string& name, std::string_view text) {
        fs::path p = docs / name;
        put(p, text);
        auto r = call("read_document", {{"path", p.string()}});
        EXPECT_TRUE(r.ok()) << r.error();
        return p;
    }

    std::string save(const std::string& text, bool force = false) {
        auto r = call("write_document", {{"content", text}, {"force", force}});
        return r.ok() ? r->dump() : "error: " + r.error();
    }

    WindowDocState entry() {
        std::lock_guard lk(app->windows_mutex);
        return app->windows.at(win);
    }
    template <class F>
    void edit(F&& f) {
        std::lock_guard lk(app->windows_mutex);
        f(app->windows.at(win));
    }
};

std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> out;
    for (auto& [k, _] : v.items()) out.push_back(k);
    return out;
}

constexpr const char* kSaved = R"({"status":"saved"})";
std::string conflict(const char* reason) { return std::string(R"({"status":"conflict","reason":")") + reason + "\"}"; }

}  // namespace

TEST(WriteDecision, ChecksRunInTheirFixedOrderAndForceOverridesOnlyMissingAndChanged) {
    const FileIdentity a{1, 10}, b{1, 11};
    const std::string saved_text = "old", new_text = "new";
    const auto text = [](std::string t) { return std::optional<TextRead>(TextRead{std::nullopt, std::move(t)}); };
    const auto failed = [](IoError e) { return std::optional<TextRead>(TextRead{e, {}}); };
    using V = WriteVerdict;
    using R = ConflictReason;

    struct Case {
        const char* what;
        bool force;
        PathKind kind;
        std::optional<FileIdentity> recorded, current;
        std::optional<TextRead> disk;
        V::Kind verdict;
        R reason = R::Changed;
        std::string error = {};
    } cases[] = {
        {"gone", false, PathKind::Missing, a, std::nullopt, {}, V::Conflict, R::Missing},
        {"gone, forced: written again", true, PathKind::Missing, a, std::nullopt, {}, V::Write},
        {"gone and never identified, forced", true, PathKind::Missing, std::nullopt, std::nullopt, {}, V::Write},
        {"lstat failed", true, PathKind::Unreadable, a, a, {}, V::Conflict, R::Unverified},
        {"now a link", false, PathKind::Link, a, a, {}, V::Conflict, R::Redirected},
        {"now a link, forced", true, PathKind::Link, a, b, {}, V::Conflict, R::Redirected},
        {"now a fifo or device, forced", true, PathKind::Special, a, b, {}, V::Conflict, R::Unverified},
        {"no identity on disk, forced", true, PathKind::Present, a, std::nullopt, {}, V::Conflict, R::Unverified},
        {"none recorded, forced", true, PathKind::Present, std::nullopt, a, {}, V::Conflict, R::Unverified},
        {"replaced", false, PathKind::Present, a, b, text(saved_text), V::Conflict, R::Changed},
        {"replaced, forced", true, PathKind::Present, a, b, {}, V::Write},
        {"same file, forced: text not needed", true, PathKind::Present, a, a, {}, V::Write},
        {"same file: text decides", false, PathKind::Present, a, a, {}, V::ReadText},
        {"vanished while reading", false, PathKind::Present, a, a, failed(IoError::from_errno(ENOENT)), V::Conflict,
         R::Missing},
        {"not UTF-8 any more", false, PathKind::Present, a, a, failed(IoError::invalid_data()), V::Fail, R::Changed,
         "文件不是 UTF-8 编码的文本"},
        {"unreadable text", false, PathKind::Present, a, a, failed(IoError::from_errno(EACCES)), V::Fail, R::Changed,
         "没有访问权限"},
        {"untouched since the last save", false, PathKind::Present, a, a, text(saved_text), V::Write},
        {"edited to exactly our text", false, PathKind::Present, a, a, text(new_text), V::Write},
        {"edited by someone else", false, PathKind::Present, a, a, text("theirs"), V::Conflict, R::Changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFacts f;
        f.force = c.force;
        f.kind = c.kind;
        f.recorded = c.recorded;
        f.current = c.current;
        f.saved = content_hash(saved_text);
        f.content = new_text;
        f.disk = c.disk;
        const WriteVerdict v = decide_write(f);
        EXPECT_EQ(v.kind, c.verdict);
        if (c.verdict == V::Conflict) {
            EXPECT_STREQ(conflict_reason_name(v.reason), conflict_reason_name(c.reason));
        }
        EXPECT_EQ(v.error, c.error);
    }

    // With no fingerprint recorded only equal text lets the save through.
    WriteFacts f;
    f.recorded = f.current = a;
    f.content = "x";
    f.disk = text("y");
    EXPECT_EQ(decide_write(f).kind, V::Conflict);
    f.disk = text("x");
    EXPECT_EQ(decide_write(f).kind, V::Write);
}

TEST(Documents, ReadThenSaveRecordsTheFileAndKeepsSavingWithoutFalseConflicts) {
    Fixture f;
    const fs::path p = f.docs / "a.md";
    const std::string text("# 标题\n\0 nul\n", 14);
    put(p, text);
    {
        std::lock_guard lk(f.app->store_mutex);
        auto& pos = f.app->store.store.positions;
        pos.emplace_back(p.string() + "/", json{{"top", 1}});
        pos.emplace_back(f.docs / "other.md", json{{"top", 2}});
        pos.emplace_back(f.docs.string() + "//a.md", json{{"top", 3}});  // the newest spelling wins
    }

    auto r = f.call("read_document", {{"path", p.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"path", "bytes", "content", "position", "rewritten"}));
    EXPECT_EQ((*r)["path"], p.string());
    EXPECT_EQ((*r)["bytes"], text.size());
    EXPECT_EQ((*r)["content"], text);
    EXPECT_EQ((*r)["position"], Value({{"top", 3}}));
    EXPECT_EQ((*r)["rewritten"], false);

    WindowDocState w = f.entry();
    EXPECT_EQ(w.doc_path, p);
    EXPECT_EQ(w.doc_canonical, p);
    EXPECT_EQ(w.saved, content_hash(text));
    EXPECT_EQ(w.identity, file_identity(p));
    {
        std::lock_guard lk(f.app->store_mutex);
        EXPECT_EQ(f.app->store.store.recent_files, std::vector<fs::path>{p});
    }
    EXPECT_NE(get(f.dir / "local.tolva/state.json").find(p.string()), std::string::npos) << "state.json saved";

    // The atomic write gives the file a new inode; the next save must know it.
    for (const char* next : {"v2", "v3", "v3"}) {
        EXPECT_EQ(f.save(next), kSaved) << next;
        EXPECT_EQ(get(p), next);
        w = f.entry();
        EXPECT_EQ(w.saved, content_hash(next));
        EXPECT_EQ(w.identity, file_identity(p));
    }
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"unchanged"})") << "our own save is not a change";
}

TEST(Documents, AnotherProgramsChangeIsNeverOverwrittenUnlessForced) {
    using Other = std::function<void(const fs::path& doc, const fs::path& dir)>;
    const Other append = [](const fs::path& p, const fs::path&) { std::ofstream(p, std::ios::app) << "their line\n"; };
    const Other same_text = [](const fs::path& p, const fs::path&) { put(p, "mine"); };
    const Other replace = [](const fs::path& p, const fs::path& d) {
        put(d / "tmp", "theirs");
        fs::rename(d / "tmp", p);
    };
    const Other remove = [](const fs::path& p, const fs::path&) { fs::remove(p); };
    const Other symlink = [](const fs::path& p, const fs::path& d) {
        put(d / "target.md", "target");
        fs::remove(p);
        fs::create_symlink(d / "target.md", p);
    };
    // The path now names another file's inode through a second hard link.
    const Other hard_link_over = [](const fs::path& p, const fs::path& d) {
        put(d / "shared.md", "shared");
        fs::create_hard_link(d / "shared.md", d / "tmp");
        fs::rename(d / "tmp", p);
    };
    const Other not_utf8 = [](const fs::path& p, const fs::path&) { put(p, "GBK \xC4\xE3\xBA\xC3"); };

    struct Case {
        const char* what;
        Other other;
        bool force;
        std::string reply;
        std::optional<std::string> on_disk;  // nullopt: no file at the path
    } cases[] = {
        {"appended in place", append, false, conflict("changed"), "orig\ntheir line\n"},
        {"appended in place, overwrite chosen", append, true, kSaved, "mine"},
        {"rewritten in place with our very text", same_text, false, kSaved, "mine"},
        {"replaced by rename", replace, false, conflict("changed"), "theirs"},
        {"replaced by rename, overwrite chosen", replace, true, kSaved, "mine"},
        {"deleted", remove, false, conflict("missing"), std::nullopt},
        {"deleted, written again", remove, true, kSaved, "mine"},
        {"turned into a link", symlink, false, conflict("redirected"), "target"},
        {"turned into a link, even forced", symlink, true, conflict("redirected"), "target"},
        {"hard-linked to another file", hard_link_over, false, conflict("changed"), "shared"},
        {"hard-linked to another file, overwrite chosen", hard_link_over, true, kSaved, "mine"},
        {"re-encoded as GBK", not_utf8, false, "error: 文件不是 UTF-8 编码的文本", "GBK \xC4\xE3\xBA\xC3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const fs::path p = f.opened("a.md", "orig\n");
        const auto before = f.entry();
        c.other(p, f.docs);

        EXPECT_EQ(f.save("mine", c.force), c.reply);
        struct stat st {};
        if (c.on_disk) {
            EXPECT_EQ(get(p), *c.on_disk);
        } else {
            EXPECT_NE(::lstat(p.c_str(), &st), 0) << "nothing may be created";
        }
        const auto after = f.entry();
        if (c.reply == kSaved) {
            EXPECT_EQ(after.saved, content_hash("mine"));
            EXPECT_EQ(after.identity, file_identity(p));
        } else {
            EXPECT_EQ(after.saved, before.saved) << "a refused save records nothing";
            EXPECT_EQ(after.identity, before.identity);
        }
    }

    // What the other names of a file hold is never written through.
    {
        Fixture f;
        const fs::path p = f.opened("a.md", "orig");
        put(f.docs / "shared.md", "shared");
        fs::create_hard_link(f.docs / "shared.md", f.docs / "tmp");
        fs::rename(f.docs / "tmp", p);
        EXPECT_EQ(f.save("mine", true), kSaved);
        EXPECT_EQ(get(f.docs / "shared.md"), "shared");

        fs::create_hard_link(p, f.docs / "second-name.md");  // a new name for our own file
        EXPECT_EQ(f.save("mine 2"), kSaved) << "same file, same text: nothing to lose";
        EXPECT_EQ(get(p), "mine 2");
        EXPECT_EQ(get(f.docs / "second-name.md"), "mine");

        fs::path target = f.docs / "target.md";
        put(target, "target");
        fs::remove(p);
        fs::create_symlink(target, p);
        EXPECT_EQ(f.save("mine 3", true), conflict("redirected"));
        EXPECT_EQ(get(target), "target");
        EXPECT_TRUE(fs::is_symlink(p));
    }
}

TEST(Documents, SavesThatCannotBeVerifiedOrHaveNoPlaceAreRefused) {
    Fixture f;
    EXPECT_EQ(f.save("x"), "error: 文档还没有保存位置");
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"unchanged"})");

    const fs::path p = f.opened("a.md", "orig");
    // A file system that reported no identity at the read.
    f.edit([](WindowDocState& w) { w.identity.reset(); });
    EXPECT_EQ(f.save("mine", true), conflict("unverified"));
    EXPECT_EQ(get(p), "orig");

    // A closed window's late save finds no entry.
    EXPECT_EQ(f.call("write_document", {{"content", "x"}, {"force", true}}, "doc-99").error(), "文档还没有保存位置");
    EXPECT_EQ(f.call("check_document", json::object(), "doc-99")->dump(), R"({"status":"unchanged"})");
    EXPECT_EQ(f.call("write_document", {{"content", "x"}}).error(),
              "invalid args `force` for command `write_document`: command write_document missing required key force");
}

// "Overwrite" replaces a document, never whatever now stands in its place.
TEST(Documents, AForcedSaveReplacesOnlyARegularFile) {
    struct Case {
        const char* what;
        int (*make)(const char* path);
    } cases[] = {
        {"fifo", [](const char* p) { return ::mkfifo(p, 0600); }},
        {"folder", [](const char* p) { return ::mkdir(p, 0700); }},
        {"device node", [](const char* p) { return ::mknod(p, S_IFCHR | 0600, ::makedev(1, 3)); }},
    };
    for (const Case& c : cases) {
        Fixture f;
        const fs::path p = f.opened("a.md", "orig");
        fs::remove(p);
        ASSERT_EQ(c.make(p.c_str()), 0) << c.what;
        EXPECT_EQ(f.save("mine", true), conflict("unverified")) << c.what;
        EXPECT_EQ(f.save("mine", false), conflict("unverified")) << c.what;
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << c.what;
        EXPECT_FALSE(S_ISREG(st.st_mode)) << c.what << " was replaced";
    }
}

TEST(Documents, CheckComparesTheTextOnDiskWithTheLastReadOrSave) {
    Fixture f;
    const fs::path p = f.opened("a.md", "one");
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"unchanged"})");

    // Replaced with the same text: the text is all check looks at.
    put(f.docs / "tmp", "one");
    fs::rename(f.docs / "tmp", p);
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"unchanged"})");

    put(p, "two");
    auto r = f.call("check_document");
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"status", "content"}));
    EXPECT_EQ(r->dump(), R"({"status":"changed","content":"two"})");
    EXPECT_EQ(f.entry().saved, content_hash("one")) << "checking records nothing";

    put(p, "\xFF\xFE");
    EXPECT_EQ(f.call("check_document").error(), "文件不是 UTF-8 编码的文本");
    fs::remove(p);
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"missing"})");
    ::mkfifo(p.c_str(), 0600);  // must not hang waiting for a writer
    EXPECT_EQ(f.call("check_document").error(), "操作失败");
}

TEST(Documents, ReadRefusesWhatIsNotADocumentOrNotReachable) {
    Fixture f;
    const fs::path outside = f.dir / "outside";
    fs::create_directory(outside);
    put(outside / "secret.md", "secret");
    put(outside / "sibling.md", "sibling");
    put(outside / "pic.png", "png");
    put(f.docs / "pic.png", "png");
    put(f.docs / "bad.md", "caf\xE9");
    fs::create_symlink(f.docs / "pic.png", f.docs / "pic-link.md");
    fs::create_symlink(outside / "secret.md", f.docs / "link.md");

    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {f.docs / "none.md", "文件或文件夹不存在"},
        {f.docs / "pic.png", "只能打开 Markdown 或纯文本文件"},
        {f.docs / "pic-link.md", "这个链接指向的不是文稿"},
        {f.docs / "bad.md", "文件不是 UTF-8 编码的文本"},
        {outside / "secret.md", "没有打开这个位置的权限"},
        {f.docs, "只能打开 Markdown 或纯文本文件"},
        // Beyond the window's reach nothing is told apart: missing, not a
        // document, a folder.
        {outside / "none.md", "没有打开这个位置的权限"},
        {outside / "pic.png", "没有打开这个位置的权限"},
        {outside, "没有打开这个位置的权限"},
    };
    for (const Case& c : cases) {
        auto r = f.call("read_document", {{"path", c.path.string()}});
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    EXPECT_FALSE(f.entry().doc_path) << "a refused read records nothing";
    {
        std::lock_guard lk(f.app->store_mutex);
        EXPECT_TRUE(f.app->store.store.recent_files.empty());
    }

    // A link in the open folder opens its target, recorded under the target's path...
    auto r = f.call("read_document", {{"path", (f.docs / "link.md").string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], (outside / "secret.md").string());
    EXPECT_EQ(f.entry().doc_path, outside / "secret.md");
    // ...but does not open up the target's folder.
    EXPECT_EQ(f.call("read_document", {{"path", (outside / "sibling.md").string()}}).error(), "没有打开这个位置的权限");

    // A plainly opened recent file opens its folder too.
    Fixture g;
    put(outside / "recent.md", "recent");
    {
        std::lock_guard lk(g.app->store_mutex);
        g.app->store.store.recent_files = {outside / "recent.md"};
    }
    EXPECT_TRUE(g.call("read_document", {{"path", (outside / "recent.md").string()}}).ok());
    EXPECT_TRUE(g.call("read_document", {{"path", (outside / "sibling.md").string()}}).ok());
}

TEST(Documents, RecentFilesKeepTheNewestTwelveOncePerFile) {
    Fixture f;
    for (int i = 0; i < 13; ++i) f.opened(std::to_string(i) + ".md", "x");
    f.opened("3.md", "x");
    ASSERT_TRUE(f.call("read_document", {{"path", (f.docs / "." / "5.md").string()}}).ok());
    std::lock_guard lk(f.app->store_mutex);
    const auto& recent = f.app->store.store.recent_files;
    std::vector<fs::path> expected = {f.docs / "5.md", f.docs / "3.md"};
    for (int i : {12, 11, 10, 9, 8, 7, 6, 4, 2, 1}) expected.push_back(f.docs / (std::to_string(i) + ".md"));
    // 5.md was asked for as "docs/./5.md": recorded under its canonical spelling.
    EXPECT_EQ(recent, expected) << "0.md, the oldest, fell off";
}

TEST(Tabs, EachTabKeepsItsOwnDocumentAndClosingDropsItsDraftOnRequest) {
    Fixture f;
    const fs::path a = f.docs / "a.md", b = f.docs / "b.md";
    put(a, "A");
    put(b, "B");
    ASSERT_TRUE(f.call("read_document", {{"path", a.string()}, {"tabId", "tab-1"}}).ok());
    ASSERT_TRUE(f.call("read_document", {{"path", b.string()}, {"tabId", "tab-2"}}).ok());
    EXPECT_EQ(f.entry().tabs.at("tab-1").doc_path, a);

    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-1"}}).ok());
    EXPECT_EQ(f.save("A2"), kSaved);
    EXPECT_EQ(get(a), "A2");
    EXPECT_EQ(get(b), "B") << "the other tab's file is untouched";
    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-2"}}).ok());
    EXPECT_EQ(f.save("B2"), kSaved) << "tab-2 kept its own fingerprint and identity";
    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-1"}}).ok());
    EXPECT_EQ(f.entry().saved, content_hash("A2")) << "the map copy was refreshed by the save";

    // Untitled tabs with drafts.
    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-3"}}).ok());
    EXPECT_FALSE(f.entry().doc_path) << "a new tab starts empty";
    std::string d3 = *f.call("draft_write", {{"content", "three"}});
    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-4"}}).ok());
    std::string d4 = *f.call("draft_write", {{"content", "four"}});
    const fs::path draft3 = draft_file_path(f.app->drafts_dir, d3), draft4 = draft_file_path(f.app->drafts_dir, d4);
    ASSERT_TRUE(fs::exists(draft3) && fs::exists(draft4));

    // Closing the active tab with its draft.
    EXPECT_TRUE(f.call("close_tab", {{"tabId", "tab-4"}, {"deleteDraft", true}})->is_null());
    EXPECT_FALSE(fs::exists(draft4));
    WindowDocState w = f.entry();
    EXPECT_FALSE(w.active_tab);
    EXPECT_FALSE(w.draft_id);
    EXPECT_FALSE(w.tabs.contains("tab-4"));

    // Closing an inactive tab and keeping its draft (the window's draft is discarded later).
    EXPECT_TRUE(f.call("close_tab", {{"tabId", "tab-3"}, {"deleteDraft", false}}).ok());
    EXPECT_TRUE(fs::exists(draft3));
    EXPECT_FALSE(f.entry().tabs.contains("tab-3"));

    // An unknown tab changes nothing.
    const auto tabs_before = f.entry().tabs;
    EXPECT_TRUE(f.call("close_tab", {{"tabId", "tab-9"}, {"deleteDraft", true}}).ok());
    EXPECT_EQ(f.entry().tabs, tabs_before);
    EXPECT_TRUE(fs::exists(draft3));

    // A closed window: nothing to do, still an answer.
    EXPECT_TRUE(f.call("activate_tab", {{"tabId", "tab-1"}}, "doc-99")->is_null());
    EXPECT_TRUE(f.call("close_tab", {{"tabId", "tab-1"}, {"deleteDraft", true}}, "doc-99")->is_null());
}

// Another program (a sync client, a pull) puts a link where the open document
// was. Checking sees it without following it, and a read or an image request
// racing the swap never hands out the link's target.
TEST(Documents, ALinkSwappedInForTheDocumentIsSeenAndNeverReadThrough) {
    Fixture f;
    const fs::path key = f.dir / "id_key";
    put(key, "PRIVATE KEY");
    const fs::path p = f.opened("a.md", "mine");
    fs::remove(p);
    fs::create_symlink(key, p);
    auto r = f.call("check_document");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), R"({"status":"changed","reason":"redirected"})");

    // A folder on the way swapped for a link to a look-alike.
    fs::create_directories(f.docs / "sub");
    const fs::path b = f.docs / "sub" / "b.md";
    f.opened("sub/b.md", "mine");
    fs::create_directories(f.dir / "elsewhere");
    put(f.dir / "elsewhere" / "b.md", "PRIVATE KEY");
    fs::rename(f.docs / "sub", f.docs / "sub-old");
    fs::create_directory_symlink(f.dir / "elsewhere", f.docs / "sub");
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"changed","reason":"redirected"})");
    TextRead direct = read_document_file(b);
    EXPECT_TRUE(direct.link);
    EXPECT_TRUE(direct.text.empty());
}

// A link put in the document's place, or in a folder's on its way, after the
// window read it: a reload says it is one and is refused, a save and even a
// forced one answer "redirected", and nothing is read from or written to where
// the link leads.
TEST(Documents, ALinkOnTheDocumentsPathStopsReloadsAndEverySave) {
    struct Case {
        const char* what;
        bool folder;  // the folder swapped, else the file itself
        bool force;
    } cases[] = {{"file", false, false}, {"file, forced", false, true}, {"folder", true, false}, {"folder, forced", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        fs::create_directories(f.docs / "sub");
        const fs::path p = f.opened("sub/a.md", "mine");
        EXPECT_EQ(f.call("read_document", {{"path", p.string()}, {"reload", true}})->value("content", ""), "mine");
        const fs::path away = f.dir / "away";
        fs::create_directories(away);
        put(away / "a.md", "theirs");
        if (c.folder) {
            fs::rename(f.docs / "sub", f.docs / "sub-old");
            fs::create_directory_symlink(away, f.docs / "sub");
        } else {
            fs::remove(p);
            fs::create_symlink(away / "a.md", p);
        }
        auto r = f.call("read_document", {{"path", p.string()}, {"reload", true}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->dump(), conflict("redirected"));
        EXPECT_EQ(f.save("typed", c.force), conflict("redirected"));
        EXPECT_EQ(get(away / "a.md"), "theirs");
        if (c.folder) EXPECT_EQ(get(f.docs / "sub-old" / "a.md"), "mine");
    }
}

// The page re-reads a background tab's changed document when it is entered
// again. Whether it asks with the reload form or not, a path one of the
// window's tabs has open is the document itself: a link found there now (to
// a file the window may open, even) is refused, and the tab keeps its file.
TEST(Documents, ReadingAnOpenDocumentAgainNeverFollowsALinkPutInItsPlace) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "its folder swapped" : "the file swapped");
        Fixture f;
        fs::create_directories(f.docs / "sub");
        const fs::path a = f.docs / "sub" / "a.md", b = f.docs / "b.md";
        put(a, "mine");
        put(b, "B");
        ASSERT_TRUE(f.call("read_document", {{"path", a.string()}, {"tabId", "tab-1"}}).ok());
        ASSERT_TRUE(f.call("read_document", {{"path", b.string()}, {"tabId", "tab-2"}}).ok());
        // The link leads inside the window's own folder, where a plain open may go.
        fs::create_directories(f.docs / "other");
        put(f.docs / "other" / "a.md", "theirs");
        if (folder) {
            fs::rename(f.docs / "sub", f.docs / "sub-old");
            fs::create_directory_symlink(f.docs / "other", f.docs / "sub");
        } else {
            fs::remove(a);
            fs::create_symlink(f.docs / "other" / "a.md", a);
        }
        const auto read = [&](const char* tab, bool reload) {
            auto r = f.call("read_document", {{"path", a.string()}, {"tabId", tab}, {"reload", reload}});
            return r.ok() ? r->dump() : "error: " + r.error();
        };
        const std::string refused = "error: " + std::string(kSwappedForLinkText);
        ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-1"}}).ok());
        EXPECT_EQ(read("tab-1", false), refused);
        EXPECT_EQ(read("tab-1", true), conflict("redirected"));
        // Into another tab, too: the window has that path open.
        EXPECT_EQ(read("tab-3", false), refused);
        EXPECT_EQ(f.entry().doc_path, a);
        EXPECT_EQ(f.save("typed"), conflict("redirected"));
        EXPECT_EQ(get(f.docs / "other" / "a.md"), "theirs");
        if (folder) EXPECT_EQ(get(f.docs / "sub-old" / "a.md"), "mine");
    }
    // A link the user opens that no tab has open is still theirs to open.
    Fixture f;
    put(f.docs / "target.md", "T");
    fs::create_symlink(f.docs / "target.md", f.docs / "link.md");
    EXPECT_EQ(f.call("read_document", {{"path", (f.docs / "link.md").string()}, {"tabId", "tab-1"}})->value("content", ""),
              "T");
}

TEST(Documents, AReadRacingALinkSwapNeverReturnsTheLinksTarget) {
    Fixture f;
    const fs::path key = f.dir / "id_key";
    put(key, "PRIVATE KEY");
    const fs::path p = f.docs / "r.md";
    put(p, "mine");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path link = f.docs / ".r-link", file = f.docs / ".r-file";
        while (!stop) {
            ::symlink(key.c_str(), link.c_str());
            ::rename(link.c_str(), p.c_str());
            put(file, "mine");
            ::rename(file.c_str(), p.c_str());
        }
    });
    int read = 0, leaked = 0, recorded_target = 0;
    for (int i = 0; i < 400; ++i) {
        auto r = f.call("read_document", {{"path", p.string()}});
        if (!r.ok()) continue;
        ++read;
        if ((*r)["content"] != "mine") ++leaked;
        // The window holds the file the text came from, never where the link led.
        if (f.entry().doc_canonical != std::optional<fs::path>(p)) ++recorded_target;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0) << "of " << read << " reads";
    EXPECT_EQ(recorded_target, 0) << "of " << read << " reads";
}

// Control characters take six bytes each as sent: a file of them (what some
// file systems leave after a crash) is refused with a clear text rather than
// handed to the page as hundreds of megabytes; a text with a few opens.
TEST(Documents, AFileOfControlCharactersIsRefusedAsNoText) {
    Fixture f;
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
        const char* what;
        std::string text;
        bool opens;
    } cases[] = {
        {"64 MiB of NUL", std::string(64 * mib, '\0'), false},
        {"64 MiB of U+0001", std::string(64 * mib, '\x01'), false},
        {"a quarter NUL", std::string(16 * mib, '\0') + std::string(48 * mib, 'a'), false},
        {"a few among text", "# 标题\n\x01\x02\x1b[0m \" \\ \t\f\b\r\n", true},
        {"a fifth of U+0001", std::string(12 * mib, '\x01') + std::string(52 * mib - 1, 'a'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = f.docs / "c.md";
        put(p, c.text);
        auto r = f.call("read_document", {{"path", p.string()}});
        if (c.opens) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ((*r)["content"], c.text);
            EXPECT_EQ(json_text_bytes(c.text), Value(c.text).dump(-1, ' ', false).size() - 2);
        } else {
            EXPECT_EQ(r.ok() ? "ok" : r.error(), kNotTextText);
        }
    }
    // The open document turned into NULs by another program: changed, not sent.
    const fs::path p = f.opened("a.md", "mine");
    put(p, std::string(64 * mib, '\0'));
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"changed","reason":"tooLarge"})");
}

TEST(Documents, ADocumentPastTheSizeLimitIsRefusedAndReadingLeavesTheMainThread) {
    Fixture f;
    EXPECT_EQ(kDocumentTooLargeText, "文件太大（超过 64 MB），无法打开");
    const fs::path big = f.docs / "big.md";
    put(big, "");
    fs::resize_file(big, kMaxDocumentBytes + 1);  // sparse: NUL bytes, valid text
    EXPECT_EQ(f.call("read_document", {{"path", big.string()}}).error(), kDocumentTooLargeText);

    // At the limit it opens, even as the text that takes the most as sent
    // (every byte escaped in two); reading, writing the recent list it joins
    // and checking run on a worker.
    put(big, std::string(kMaxDocumentBytes, '\n'));
    const std::size_t before = f.host.async_started;
    auto r = f.call("read_document", {{"path", big.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["bytes"], kMaxDocumentBytes);
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"unchanged"})");
    EXPECT_EQ(f.host.async_started, before + 3);

    // Grown in place past the limit by another program: changed, not read;
    // a save is a conflict unless forced.
    const fs::path p = f.opened("a.md", "one");
    fs::resize_file(p, kMaxDocumentBytes + 1);
    EXPECT_EQ(f.call("check_document")->dump(), R"({"status":"changed","reason":"tooLarge"})");
    EXPECT_EQ(f.save("two"), conflict("changed"));
    EXPECT_EQ(f.save("two", true), kSaved);
    EXPECT_EQ(get(p), "two");
}
