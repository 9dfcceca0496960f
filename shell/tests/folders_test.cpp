/*
 * Tests for the shell's folder commands (list_dir, list_documents, create_document, set_root,
 * rename_path) and the helpers behind them: entry sorting, the document-file iterator, the bounded
 * walk, name checking, extension keeping, case-only identity and the non-replacing rename. Most
 * tests build a Fixture whose window was opened on one granted folder, send commands through call,
 * and compare either the answer or the refusal text. They then check side effects: files on disk,
 * window entries, stored recent, pinned and position lists, the state JSON and host events. A
 * second folder the window was never shown checks that access is refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "files/folders.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "shell_fixture.hpp"

using namespace nw;
using json = nlohmann::json;

namespace {

using test::get;
using test::put;

// A window opened on `folder` (granted, as a start-up folder is), and a
// second folder it was never shown.
struct Fixture : test::ShellFixture {
    // Both folders are canonical so they compare equal to the canonical paths the commands answer
    // with and store.
    fs::path folder, elsewhere;
    // Label of the window opened on folder; making it default_window lets call and the helpers
    // below omit a window.
    std::string win;

    Fixture() {
        fs::create_directory(dir / "folder");
        fs::create_directory(dir / "elsewhere");
        folder = fs::canonical(dir / "folder");
        elsewhere = fs::canonical(dir / "elsewhere");
        win = open(OpenTarget{OpenTarget::Folder{folder}});
        default_window = win;
    }

    // Folds a call into one string: the error text, or "answered " plus the JSON when the call
    // unexpectedly succeeds, so one EXPECT_EQ reports either outcome.
    std::string fails(const std::string& command, json args) {
        auto r = call(command, std::move(args));
        return r.ok() ? "answered " + r->dump() : r.error();
    }

    // Appends "/" to folder names so one vector shows both the order and which entries are
    // folders; a failed listing records the failure and yields an empty vector.
    std::vector<std::string> names_in(const fs::path& p) {
        auto r = call("list_dir", {{"path", p.string()}});
        EXPECT_TRUE(r.ok()) << r.error();
        std::vector<std::string> out;
        if (r.ok())
            for (auto& e : *r) out.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
        return out;
    }

    // Records a failed rename with its path and name, then answers an empty Value so the caller's
    // comparison fails as well.
    Value rename(const fs::path& p, const std::string& name) {
        auto r = call("rename_path", {{"path", p.string()}, {"name", name}});
        EXPECT_TRUE(r.ok()) << p << " -> " << name << ": " << r.error();
        return r.ok() ? *r : Value();
    }
};

}  // namespace

// Shown are folders, then .md or .txt files or links whose target has such an extension; hidden
// names, the temp file, pic.png, README, the named build and tool folders, .git, Tool.app, a link
// to a folder, a dangling link and a pipe are all left out.
TEST(ListDir, FoldersFirstThenNamesIgnoringCaseAndOnlyWhatTheSideListShows) {
    Fixture f;
    const fs::path& d = f.folder;
    for (auto name : {"B.md", "a.md", "notes.txt", "pic.png", ".hidden.md", ".a.md.12-3.tolva-tmp", "README"})
        put(d / name, "x");
    for (auto name : {"docs", "Zeta", "node_modules", "build", "dist", "target", ".git", "Tool.app", "app"})
        fs::create_directory(d / name);
    put(f.elsewhere / "far.md", "x");
    fs::create_symlink(f.elsewhere / "far.md", d / "link.md");
    fs::create_symlink(f.elsewhere / "far.md", d / "plainlink");  // the target's extension decides
    fs::create_symlink(f.elsewhere, d / "folderlink");
    // Its target is never created, so this link dangles and must not be listed.
    fs::create_symlink(d / "gone.md", d / "dangling.md");
    // A FIFO with a document extension checks that the entry's kind, not only its name, decides.
    ASSERT_EQ(::mkfifo((d / "pipe.md").c_str(), 0600), 0);

    // "app" is kept while "Tool.app" is dropped, so the .app suffix, not the word, excludes a
    // folder.
    EXPECT_EQ(f.names_in(d), (std::vector<std::string>{"app/", "docs/", "Zeta/", "a.md", "B.md", "link.md",
                                                       "notes.txt", "plainlink"}));

    // Index 5 follows from the order above: app, docs, Zeta, a.md, B.md, then link.md.
    auto r = f.call("list_dir", {{"path", d.string()}});
    ASSERT_TRUE(r.ok());
    // A link keeps its own path; keys come in a fixed order.
    EXPECT_EQ((*r)[5].dump(), Value({{"name", "link.md"}, {"path", (d / "link.md").string()}, {"isDir", false}}).dump());
}

// Folders come before files whatever their names, so "z" leads.
TEST(ListDir, SortComparesLowerCasedNamesAsBytesWithPrefixesFirst) {
    auto entry = [](std::string name, bool dir) { return DirEntry{name, fs::path("/x") / name, dir}; };
    std::vector<DirEntry> v = {entry("b", false), entry("Äb", false), entry("äa", false), entry("A", false),
                               entry("ab", false), entry("z", true), entry("AB", false)};
    // stable_sort, so entries that compare equal keep their input order, which the expected "ab"
    // before "AB" relies on.
    std::stable_sort(v.begin(), v.end(), dir_entry_before);
    std::vector<std::string> names;
    for (auto& e : v) names.push_back(e.name);
    // "ab" and "AB" tie and keep their order; "äa" sorts after ASCII as UTF-8 bytes.
    EXPECT_EQ(names, (std::vector<std::string>{"z", "A", "ab", "AB", "b", "äa", "Äb"}));
}

// Each refusal has its own text: a file, a folder the window was never shown, and a path that does
// not exist.
TEST(ListDir, RefusesFilesFoldersNotShownAndMissingPaths) {
    Fixture f;
    put(f.folder / "a.md", "x");
    EXPECT_EQ(f.fails("list_dir", {{"path", (f.folder / "a.md").string()}}), "这是一个文件");
    EXPECT_EQ(f.fails("list_dir", {{"path", f.elsewhere.string()}}), kNoAccessText);
    EXPECT_EQ(f.fails("list_dir", {{"path", (f.folder / "nope").string()}}), "文件或文件夹不存在");
}

// Besides the skipped folders, a hidden file, the .png, the link docs/link.md and the linked
// folder are all absent from the expected list.
TEST(ListDocuments, WalksTheTreeWithinItsLimitsAndNeverFails) {
    Fixture f;
    const fs::path& d = f.folder;
    put(d / "top.md", "x");
    put(d / "skip.png", "x");
    put(d / ".hidden.md", "x");
    for (auto skipped : {"node_modules", ".cache", "build", "X.app"}) {
        fs::create_directory(d / skipped);
        put(d / skipped / "inside.md", "x");
    }
    fs::create_directory(d / "docs");
    put(d / "docs" / "a.txt", "x");
    put(f.elsewhere / "far.md", "x");
    fs::create_symlink(f.elsewhere / "far.md", d / "docs" / "link.md");
    fs::create_symlink(f.elsewhere, d / "linked-folder");
    // Depth 12 is read but not entered.
    fs::path deep = d;
    // Builds d1/d2/.../d13, each holding one file named after its depth.
    for (int depth = 1; depth <= 13; ++depth) {
        deep /= "d" + std::to_string(depth);
        fs::create_directory(deep);
        put(deep / ("at" + std::to_string(depth) + ".md"), "x");
    }

    auto r = f.call("list_documents", {{"root", d.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> got;
    // Paths are made relative and sorted so the comparison does not depend on the walk's order.
    for (auto& p : *r) got.push_back(fs::path(p.get<std::string>()).lexically_relative(d).string());
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"docs/a.txt", "top.md"};
    fs::path rel;
    // The expected list stops at at12.md: d12's files are read, but d13 inside it is never
    // entered.
    for (int depth = 1; depth <= 12; ++depth) {
        rel /= "d" + std::to_string(depth);
        want.push_back((rel / ("at" + std::to_string(depth) + ".md")).string());
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // A root the window was never shown, or a file, lists nothing rather than failing.
    put(f.elsewhere / "e.md", "x");
    // Dereferencing is safe only because these calls succeed; "[]" is an empty array, not an
    // error.
    EXPECT_EQ(f.call("list_documents", {{"root", f.elsewhere.string()}})->dump(), "[]");
    EXPECT_EQ(f.call("list_documents", {{"root", (d / "top.md").string()}})->dump(), "[]");
}

TEST(NextDocumentFile, YieldsTheFolderItselfsDocumentFilesOnly) {
    Fixture f;
    const fs::path& d = f.folder;
    for (auto name : {"a.md", "B.MARKDOWN", "c.mdown", "d.mkd", "e.txt", "f.png", "g", ".hidden.md"}) put(d / name, "x");
    fs::create_directory(d / "folder.md");
    fs::create_directory(d / "sub");
    put(d / "sub" / "inner.md", "x");
    put(f.elsewhere / "far.md", "x");
    fs::create_symlink(f.elsewhere / "far.md", d / "link.md");
    fs::create_symlink(d / "missing.md", d / "dangling.md");

    // Each next_document_file call yields the next matching path and std::nullopt once the folder
    // is used up.
    DocumentFiles files(d);
    std::vector<std::string> names;
    while (auto p = next_document_file(files)) names.push_back(p->filename().string());
    std::sort(names.begin(), names.end());
    // Regular files, a link to one counted as one; folders, other kinds and dangling links are left out.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.md", "B.MARKDOWN", "a.md", "c.mdown", "d.mkd", "e.txt", "link.md"}));

    // A folder that does not exist simply yields nothing.
    DocumentFiles missing(d / "nothing-here");
    EXPECT_EQ(next_document_file(missing), std::nullopt);
}

// Six subfolders of 1000 files give 6000 candidates, 1000 more than the cap of 5000.
TEST(ListDocuments, StopsAtFiveThousandPathsTheSameOnEveryRun) {
    Fixture f;
    for (int sub = 0; sub < 6; ++sub) {
        const fs::path s = f.folder / ("s" + std::to_string(sub));
        fs::create_directory(s);
        for (int i = 0; i < 1000; ++i) put(s / ("n" + std::to_string(i) + ".md"), "");
    }
    auto first = f.call("list_documents", {{"root", f.folder.string()}});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->size(), 5000u);
    // A second run must answer the identical list, so the cap keeps the same 5000 paths every
    // time.
    EXPECT_EQ(f.call("list_documents", {{"root", f.folder.string()}})->dump(), first->dump());

    // The walk itself is bounded too: past the entries it may visit it
    // answers with what it found.
    const std::size_t bounded = walk_documents(f.folder, DocumentWalkLimits{5000, 12, 1500}).size();
    EXPECT_GE(bounded, 1000u);
    EXPECT_LT(bounded, 1500u);
}

// After the first call takes the base name, "… 2.md" is put in the way, so the next free name is
// "… 3.md".
TEST(CreateDocument, TakesTheFirstFreeUntitledName) {
    Fixture f;
    auto create = [&] {
        auto r = f.call("create_document", {{"dir", f.folder.string()}});
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? fs::path(r->get<std::string>()) : fs::path();
    };
    EXPECT_EQ(create(), f.folder / "未命名.md");
    put(f.folder / "未命名 2.md", "keep");
    EXPECT_EQ(create(), f.folder / "未命名 3.md");
    // The file already holding a candidate name keeps its content, and the new document is created
    // empty.
    EXPECT_EQ(get(f.folder / "未命名 2.md"), "keep");
    EXPECT_EQ(fs::file_size(f.folder / "未命名 3.md"), 0u);

    // A dangling link holds its name; its target is never created.
    const fs::path other = test::make_temp_dir("nw-create");
    fs::create_symlink(f.elsewhere / "target.md", other / "未命名.md");
    grant_folder(*f.app, f.win, other);
    auto r = f.call("create_document", {{"dir", other.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The link counts as taken even though its target is missing, and creating "… 2.md" never
    // writes through it.
    EXPECT_EQ(fs::path(r->get<std::string>()).filename(), "未命名 2.md");
    EXPECT_FALSE(fs::exists(f.elsewhere / "target.md"));
    fs::remove_all(other);

    // The target directory must itself be a folder, and one the window was shown.
    EXPECT_EQ(f.fails("create_document", {{"dir", (f.folder / "未命名.md").string()}}), "不是文件夹");
    EXPECT_EQ(f.fails("create_document", {{"dir", f.elsewhere.string()}}), kNoAccessText);
}

// A subfolder of the granted folder is accepted; both the display and canonical roots, the
// recent-folder list and the saved state take it.
TEST(SetRoot, OpensAndClosesTheWindowsFolderAndRemembersIt) {
    Fixture f;
    fs::create_directory(f.folder / "sub");
    ASSERT_TRUE(f.call("set_root", {{"path", (f.folder / "sub").string()}}).ok());
    auto w = f.entry(f.win);
    EXPECT_EQ(w.root_display, f.folder / "sub");
    EXPECT_EQ(w.root_canonical, f.folder / "sub");
    EXPECT_EQ(f.app->store.store.recent_folders, std::vector<fs::path>{f.folder / "sub"});
    EXPECT_NE(f.state_json().find((f.folder / "sub").string()), std::string::npos);

    // A null path closes the root, clearing both fields, while the recent-folder list keeps its
    // one entry.
    ASSERT_TRUE(f.call("set_root", {{"path", nullptr}}).ok());
    w = f.entry(f.win);
    EXPECT_FALSE(w.root_display);
    EXPECT_FALSE(w.root_canonical);
    EXPECT_EQ(f.app->store.store.recent_folders.size(), 1u);

    put(f.folder / "a.md", "x");
    // These refusals come after the root was closed, and the last check shows a refused set_root
    // leaves it unset.
    EXPECT_EQ(f.fails("set_root", {{"path", (f.folder / "a.md").string()}}), "不是文件夹");
    EXPECT_EQ(f.fails("set_root", {{"path", f.elsewhere.string()}}), kNoAccessText);
    EXPECT_FALSE(f.entry(f.win).root_display);
}

// Trimming covers non-ASCII spaces (U+3000, U+00A0, U+2003) as well as ASCII ones; "." and ".."
// after trimming count as empty, while "..." is an allowed name.
TEST(RenamePath, NamesAreTrimmedAndCheckedBeforeAnythingElse) {
    struct Case {
        const char* typed;
        const char* result;  // the name, or the refusal
    } cases[] = {
        {"  plan  ", "plan"},
        {"\u3000计划\u00a0", "计划"},
        {"", "名称不能为空"},
        {"  ", "名称不能为空"},
        {"\u2003", "名称不能为空"},
        {".", "名称不能为空"},
        {" .. ", "名称不能为空"},
        {"a/b", "名称不能包含 / \\ :"},
        {"a\\b", "名称不能包含 / \\ :"},
        {"c:d", "名称不能包含 / \\ :"},
        {"...", "..."},
    };
    for (const Case& c : cases) {
        auto r = checked_new_name(c.typed);
        EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << "typed " << c.typed;
    }
    // Built with an explicit length of 3 so the NUL byte stays in the string; a bare literal would
    // end at it.
    EXPECT_EQ(checked_new_name(std::string("a\0b", 3)).error(), "名称不能包含 / \\ :");
}

// When the typed name has no extension, a file keeps its old one with its case; a trailing dot
// counts as an extension; a leading dot does not, so ".plan" becomes ".plan.md"; folders never
// gain one.
TEST(RenamePath, AFileKeepsItsExtensionWhenTheNewNameHasNone) {
    struct Case {
        const char* old_name;
        const char* typed;
        bool is_file;
        const char* result;
    } cases[] = {
        {"notes.md", "plan", true, "plan.md"},
        {"todo.txt", "done", true, "done.txt"},
        {"Notes.MD", "plan", true, "plan.MD"},
        {"notes.md", "plan.txt", true, "plan.txt"},
        {"notes.md", "plan.", true, "plan."},
        {"notes.md", ".plan", true, ".plan.md"},
        {"README", "readme", true, "readme"},
        {"docs.v2", "archive", false, "archive"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renamed_file_name(c.old_name, c.typed, c.is_file), c.result) << c.old_name << " -> " << c.typed;
    }
}

// True only when the names differ, match ignoring case (Ä and ä included), and both identities are
// known and equal.
TEST(RenamePath, CaseOnlyRenamesAreOneFileOnlyWhenBothNamesReachTheSameEntry) {
    const FileIdentity a{1, 7}, b{1, 8};
    EXPECT_TRUE(same_file("Notes.md", "notes.md", a, a));
    EXPECT_TRUE(same_file("ÄBC.md", "äbc.md", a, a));
    EXPECT_FALSE(same_file("Notes.md", "notes.md", a, b));             // two files on a case-sensitive disk
    EXPECT_FALSE(same_file("Notes.md", "Notes.md", a, a));             // not a case change
    EXPECT_FALSE(same_file("Notes.md", "other.md", a, a));             // a hard link under another name
    EXPECT_FALSE(same_file("Notes.md", "notes.md", std::nullopt, a));  // unknown identity
}

// t2 reads notes last, so notes becomes the window's document and the front of recent_files, with
// other behind it.
TEST(RenamePath, RenamesInPlaceAndMovesEveryStoredPathWithIt) {
    Fixture f;
    const fs::path notes = f.folder / "notes.md";
    const fs::path other = f.folder / "other.md";
    put(notes, "N");
    put(other, "O");
    ASSERT_TRUE(f.call("read_document", {{"path", other.string()}, {"tabId", "t1"}}).ok());
    ASSERT_TRUE(f.call("read_document", {{"path", notes.string()}, {"tabId", "t2"}}).ok());
    {
        // The store is shared state, so the pinned and position lists are seeded under
        // store_mutex.
        std::lock_guard lk(f.app->store_mutex);
        f.app->store.store.pinned_files = {notes};
        f.app->store.store.positions = {{notes, json(42)}};
    }

    // " plan " is trimmed, then given the old .md extension.
    EXPECT_EQ(f.rename(notes, " plan "), Value((f.folder / "plan.md").string()));
    EXPECT_EQ(get(f.folder / "plan.md"), "N");
    EXPECT_FALSE(fs::exists(notes));

    // Every stored copy of the old path moves: the document and its canonical path, tab t2, the
    // recent list in place, pinned files, the saved position and the state JSON; tab t1 on other
    // stays.
    const auto w = f.entry(f.win);
    EXPECT_EQ(w.doc_path, f.folder / "plan.md");
    EXPECT_EQ(w.doc_canonical, f.folder / "plan.md");
    EXPECT_EQ(w.tabs.at("t2").doc_path, f.folder / "plan.md");
    EXPECT_EQ(w.tabs.at("t1").doc_path, other);
    const Store& s = f.app->store.store;
    EXPECT_EQ(s.recent_files, (std::vector<fs::path>{f.folder / "plan.md", other}));
    EXPECT_EQ(s.pinned_files, std::vector<fs::path>{f.folder / "plan.md"});
    EXPECT_EQ(s.positions.at(0).first, f.folder / "plan.md");
    EXPECT_NE(f.state_json().find("plan.md"), std::string::npos);

    // The same name again changes nothing and answers the path.
    EXPECT_EQ(f.rename(f.folder / "plan.md", "plan"), Value((f.folder / "plan.md").string()));
}

// Both windows hold a document two folders beneath the renamed one, the second in tab "x".
TEST(RenamePath, AFolderRenameCarriesTheDocumentsOfEveryWindowBeneathIt) {
    Fixture f;
    fs::create_directory(f.folder / "drafts");
    fs::create_directory(f.folder / "drafts" / "deep");
    const fs::path doc = f.folder / "drafts" / "deep" / "a.md";
    put(doc, "A");
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}}).ok());
    const std::string second = f.open(OpenTarget{OpenTarget::Folder{f.folder}});
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}, {"tabId", "x"}}, second).ok());

    // "final.d" is a folder's new name, so no extension is added despite the dot.
    EXPECT_EQ(f.rename(f.folder / "drafts", "final.d"), Value((f.folder / "final.d").string()));
    const fs::path moved = f.folder / "final.d" / "deep" / "a.md";
    EXPECT_EQ(get(moved), "A");
    EXPECT_EQ(f.entry(f.win).doc_path, moved);
    EXPECT_EQ(f.entry(second).doc_path, moved);
    EXPECT_EQ(f.entry(second).tabs.at("x").doc_canonical, moved);
    EXPECT_EQ(f.app->store.store.recent_files.front(), moved);
}

// One window shows the document and another was opened with no target; the window making the
// rename is not among those told.
TEST(RenamePath, EveryOtherWindowIsToldSoItsPageCanFollow) {
    Fixture f;
    const fs::path doc = f.folder / "a.md";
    put(doc, "A");
    const std::string showing = f.open(OpenTarget{OpenTarget::Folder{f.folder}});
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}}, showing).ok());
    // A window without the file still lists it among the recent files.
    const std::string other = f.open();
    // Picks path-renamed events naming `to` and sorts them by window label so the comparison
    // ignores delivery order.
    auto renamed = [&](const std::string& to) {
        std::vector<test::FakeHost::Event> seen;
        for (const auto& e : f.host.events_now())
            if (e.name == "path-renamed" && e.payload["to"] == to) seen.push_back(e);
        std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
        return seen;
    };

    ASSERT_EQ(f.rename(doc, "b"), Value((f.folder / "b.md").string()));
    const nlohmann::ordered_json payload{{"from", doc.string()}, {"to", (f.folder / "b.md").string()}};
    EXPECT_EQ(renamed((f.folder / "b.md").string()),
              (std::vector<test::FakeHost::Event>{{showing, "path-renamed", payload}, {other, "path-renamed", payload}}));

    // A rename that changes nothing tells nobody.
    ASSERT_EQ(f.rename(f.folder / "b.md", "b.md"), Value((f.folder / "b.md").string()));
    // The count stays at the two events from the first rename.
    EXPECT_EQ(renamed((f.folder / "b.md").string()).size(), 2u);
}

// Three holders of the target name: a file, a dangling link and an empty folder.
TEST(RenamePath, NeverReplacesWhatHoldsTheNewName) {
    Fixture f;
    const fs::path a = f.folder / "a.md";
    put(a, "A");
    put(f.folder / "b.md", "B");
    fs::create_symlink(f.elsewhere / "nowhere.md", f.folder / "dangling.md");
    fs::create_directory(f.folder / "empty");
    fs::create_directory(f.folder / "full");

    EXPECT_EQ(f.fails("rename_path", {{"path", a.string()}, {"name", "b"}}), "已存在同名文件");
    EXPECT_EQ(f.fails("rename_path", {{"path", a.string()}, {"name", "dangling.md"}}), "已存在同名文件");
    // A plain rename(2) would put a folder over an empty one.
    EXPECT_EQ(f.fails("rename_path", {{"path", (f.folder / "full").string()}, {"name", "empty"}}), "已存在同名文件");
    // After the refusals, every holder is unchanged: contents, the link, its absent target and the
    // folder.
    EXPECT_EQ(get(a), "A");
    EXPECT_EQ(get(f.folder / "b.md"), "B");
    EXPECT_TRUE(fs::is_symlink(f.folder / "dangling.md"));
    EXPECT_FALSE(fs::exists(f.elsewhere / "nowhere.md"));
    EXPECT_TRUE(fs::is_directory(f.folder / "full"));
    // Refused by the rename itself, not by a look beforehand that a second
    // program could race.
    EXPECT_EQ(rename_without_replacing(a, f.folder / "b.md"), EEXIST);
    EXPECT_EQ(rename_without_replacing(a, f.folder / "dangling.md"), EEXIST);
    EXPECT_EQ(rename_without_replacing(f.folder / "full", f.folder / "empty"), EEXIST);
    EXPECT_EQ(get(f.folder / "b.md"), "B");

    EXPECT_EQ(f.fails("rename_path", {{"path", a.string()}, {"name", "x/y"}}), "名称不能包含 / \\ :");
    EXPECT_EQ(f.fails("rename_path", {{"path", a.string()}, {"name", "  "}}), "名称不能为空");
    // The root and a path ending in ".." get the cannot-rename text.
    EXPECT_EQ(f.fails("rename_path", {{"path", "/"}, {"name", "x"}}), "无法重命名");
    EXPECT_EQ(f.fails("rename_path", {{"path", (f.folder / "..").string()}, {"name", "x"}}), "无法重命名");
    put(f.elsewhere / "e.md", "E");
    EXPECT_EQ(f.fails("rename_path", {{"path", (f.elsewhere / "e.md").string()}, {"name", "f"}}), kNoAccessText);
    EXPECT_EQ(f.fails("rename_path", {{"path", (f.folder / "missing.md").string()}, {"name", "m"}}),
              "文件或文件夹不存在");
}

// With a hard link, both names already exist and share one identity, as on a volume ignoring case.
TEST(RenamePath, ACaseChangeOfOneEntryGoesThroughWhereANewNameWouldBeRefused) {
    // Two names for one inode stand in for a volume that ignores case: the
    // new name "exists" and is the same file, as it would be there.
    Fixture f;
    const fs::path upper = f.folder / "Notes.md";
    put(upper, "N");
    fs::create_hard_link(upper, f.folder / "notes.md");
    // Allowed because the new name differs only in case and reaches the same entry.
    EXPECT_EQ(f.rename(upper, "notes"), Value((f.folder / "notes.md").string()));
    EXPECT_EQ(get(f.folder / "notes.md"), "N");

    put(f.folder / "Other.md", "O");
    // Other.md has a different identity, so the same new name is refused.
    EXPECT_EQ(f.fails("rename_path", {{"path", (f.folder / "Other.md").string()}, {"name", "notes"}}),
              "已存在同名文件");
}

// Works on its own temporary folder without a window, calling next() directly and removing the
// folder afterwards.
TEST(DocumentFiles, YieldsOnlyDocumentFiles) {
    const fs::path d = test::make_temp_dir("nw-docfiles");
    put(d / "a.md", "");
    put(d / "b.png", "");
    fs::create_directory(d / "c.md");
    // A link to a document file counts as one, whatever extension the link's own name has.
    fs::create_symlink(d / "a.md", d / "link.txt");
    DocumentFiles files(d);
    std::vector<std::string> names;
    while (auto p = next_document_file(files)) names.push_back(p->filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.md", "link.txt"}));
    DocumentFiles none(d / "missing");
    EXPECT_FALSE(none.next());
    fs::remove_all(d);
}

// Entries a page creates or renames stay what they were: a page that can
// write a document or an image must not turn it into a file other programs
// act on (a start-up entry, a shell profile).
TEST(RenamePath, DocumentsAndImagesKeepTheirKindAndNothingBecomesHidden) {
    // Documents may become only Markdown or plain-text names, images only image names (extension
    // case ignored), other files such as .csv anything; folders may take any name; nothing may
    // gain a leading dot.
    Fixture f;
    struct Case {
        const char* old_name;
        bool folder;
        const char* typed;
        const char* result;  // the new name, or the refusal
    } cases[] = {
        {"a.md", false, "b.txt", "b.txt"},
        {"a.md", false, "b.markdown", "b.markdown"},
        {"a.md", false, "start.desktop", "文稿只能改成 Markdown 或纯文本文件的名称"},
        {"a.md", false, "run.sh", "文稿只能改成 Markdown 或纯文本文件的名称"},
        {"a.md", false, ".profile.md", "名称不能以 . 开头"},
        {"a.md", false, ".bashrc", "名称不能以 . 开头"},
        {"p.png", false, "q.JPG", "q.JPG"},
        {"p.png", false, "q.md", "图片只能改成图片文件的名称"},
        {"p.png", false, "q.desktop", "图片只能改成图片文件的名称"},
        {"data.csv", false, "data.tsv", "data.tsv"},
        {"dir", true, "other.md", "other.md"},
        {"dir", true, ".config", "名称不能以 . 开头"},
    };
    for (const Case& c : cases) {
        const fs::path old_path = f.folder / c.old_name;
        if (c.folder) fs::create_directory(old_path);
        else put(old_path, "x");
        auto r = f.call("rename_path", {{"path", old_path.string()}, {"name", c.typed}});
        const std::string got = r.ok() ? fs::path(r->get<std::string>()).filename().string() : r.error();
        EXPECT_EQ(got, c.result) << c.old_name << " -> " << c.typed;
        // The old path survives exactly when the rename was refused.
        EXPECT_EQ(fs::exists(old_path), !r.ok()) << c.old_name << " -> " << c.typed;
        // The error_code overloads make cleanup quiet when a path is already gone, so each case
        // starts clean.
        std::error_code ec;
        fs::remove_all(f.folder / c.old_name, ec);
        if (r.ok()) fs::remove_all(r->get<std::string>(), ec);
    }
}

// The old way into a start-up entry: pin a file in the home folder, then
// list, create and rename under it. From a window holding one unrelated
// document every step is refused, the first one included.
TEST(AutostartChain, FailsAtItsFirstStepFromAWindowHoldingOneUnrelatedDocument) {
    // A bare ShellFixture: the one window opens on work/doc.md alone, and home is never granted.
    test::ShellFixture f;
    const fs::path home = fs::canonical(f.dir) / "home", work = fs::canonical(f.dir) / "work";
    fs::create_directories(home / ".config/autostart");
    fs::create_directories(work);
    put(home / "notes.md", "notes");
    put(work / "doc.md", "doc");
    const std::string win = f.open(OpenTarget{OpenTarget::File{work / "doc.md", std::nullopt}});
    // Passes win explicitly, since no default window is set here.
    const auto refused = [&](const std::string& command, json args) {
        auto r = f.call(command, std::move(args), win);
        return r.ok() ? "answered " + r->dump() : r.error();
    };
    const fs::path autostart = home / ".config/autostart";
    struct Step {
        const char* command;
        json args;
    } steps[] = {
        {"pin_file", {{"path", (home / "notes.md").string()}}},
        {"list_dir", {{"path", home.string()}}},
        {"create_document", {{"dir", autostart.string()}}},
        {"rename_path", {{"path", (autostart / "未命名.md").string()}, {"name", "evil.desktop"}}},
        {"read_document", {{"path", (home / "notes.md").string()}}},
        {"reveal", {{"path", (home / "notes.md").string()}}},
    };
    // Every step, pin_file first, gets the no-access text.
    for (const Step& s : steps) EXPECT_EQ(refused(s.command, s.args), kNoAccessText) << s.command;
    // Nothing reached the autostart folder, the pin left no trace in saved state, and the host
    // revealed nothing.
    EXPECT_TRUE(fs::is_empty(autostart));
    EXPECT_EQ(f.state_json().find("notes.md"), std::string::npos) << f.state_json();
    EXPECT_TRUE(f.host.revealed.empty());
}
