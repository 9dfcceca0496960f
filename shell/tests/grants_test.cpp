#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "files/grants.hpp"

namespace nw {
namespace {

constexpr const char* kMissing = "文件或文件夹不存在";
constexpr const char* kRefused = "没有打开这个位置的权限";

// notes/ a.md b.md sub/c.md, notes-old/d.md, loose.md, link -> notes
struct Grants : testing::Test {
    fs::path root, notes, notes_old;
    AppState app{WatchChannel::make().first, "/nonexistent/drafts", "/nonexistent/history", StoreHolder{}};
    const std::string win = "doc-0";

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "nw-grants-XXXXXX").string();
        root = fs::canonical(mkdtemp(tmpl.data()));
        notes = root / "notes";
        notes_old = root / "notes-old";
        fs::create_directories(notes / "sub");
        fs::create_directories(notes_old);
        for (auto p : {notes / "a.md", notes / "b.md", notes / "sub" / "c.md", notes_old / "d.md", root / "loose.md"}) {
            std::ofstream(p) << "x";
        }
        fs::create_directory_symlink(notes, root / "link");
        app.windows[win];
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    WindowDocState& entry() { return app.windows.at(win); }
    std::string resolve(const fs::path& p) {
        auto r = resolve_window_path(app, win, p);
        return r ? r->string() : "error: " + r.error();
    }
};

TEST_F(Grants, PickedFolderAllowsItselfAndWhatLiesBeneathByComponent) {
    grant_folder(app, win, root / "link");  // granted in canonical form
    EXPECT_EQ(entry().granted_folders, std::vector<fs::path>{notes});

    struct Case {
        fs::path asked;
        std::string expected;
    } cases[] = {
        {notes, notes.string()},
        {notes / "sub" / "c.md", (notes / "sub" / "c.md").string()},
        {root / "link" / "a.md", (notes / "a.md").string()},  // answered canonical
        {notes / "sub" / ".." / "b.md", (notes / "b.md").string()},
        {notes_old / "d.md", std::string("error: ") + kRefused},  // a text prefix is not a folder prefix
        {root / "loose.md", std::string("error: ") + kRefused},
        {root, std::string("error: ") + kRefused},
        {notes / "missing.md", std::string("error: ") + kMissing},
        {root / "nowhere" / "x.md", std::string("error: ") + kRefused},  // nothing there, and not ours to know
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.asked), c.expected) << c.asked;
}

// "Missing" only where the window may look: elsewhere every path, there or
// not, reads as refused, so a page cannot probe the disk through the answers.
TEST_F(Grants, AMissingPathReadsAsMissingOnlyWhereTheWindowMayLook) {
    ASSERT_EQ(::mkfifo((notes / "pipe").c_str(), 0600), 0);
    {
        std::lock_guard lk(app.store_mutex);
        app.store.store.recent_files = {root / "gone-recent.md"};
    }
    grant_folder(app, win, notes);
    struct Case {
        std::string window;
        fs::path asked;
        const char* expected;
    } cases[] = {
        {win, notes / "missing.md", kMissing},
        {win, notes / "sub" / "deeper" / "x.md", kMissing},
        {win, notes / "pipe", kMissing},            // neither a file nor a folder
        {win, root / "gone-recent.md", kMissing},   // the page was shown it in the recent list
        {win, notes_old / "missing.md", kRefused},  // beside a folder it may not look into
        {win, root / "loose.md", kRefused},
        {win, notes / ".." / "nowhere.md", kRefused},
        {"doc-77", notes / "missing.md", kRefused},  // not even a window entry
    };
    for (const auto& c : cases) {
        auto r = resolve_window_path(app, c.window, c.asked);
        ASSERT_FALSE(r.ok()) << c.asked;
        EXPECT_EQ(r.error(), c.expected) << c.window << " " << c.asked;
    }
}

TEST_F(Grants, StoredListsOpenExactlyTheirEntries) {
    {
        std::lock_guard lk(app.store_mutex);
        app.store.store.recent_files = {root / "link" / "a.md", root / "gone.md"};
        app.store.store.pinned_files = {root / "loose.md"};
        app.store.store.recent_folders = {notes_old};
    }
    EXPECT_EQ(resolve(notes / "a.md"), (notes / "a.md").string());
    EXPECT_EQ(resolve(root / "loose.md"), (root / "loose.md").string());
    EXPECT_EQ(resolve(notes / "b.md"), std::string("error: ") + kRefused) << "the sibling of a recent file";
    // What was allowed is granted, and only that.
    EXPECT_EQ(entry().granted_files, (std::vector<fs::path>{notes / "a.md", root / "loose.md"}));
    EXPECT_TRUE(entry().granted_folders.empty());

    // A recent folder allows itself first, and what lies beneath once granted.
    EXPECT_EQ(resolve(notes_old / "d.md"), std::string("error: ") + kRefused);
    EXPECT_EQ(resolve(notes_old), notes_old.string());
    EXPECT_EQ(resolve(notes_old / "d.md"), (notes_old / "d.md").string());

    // Another window without grants reaches the listed entries too.
    app.windows["doc-1"];
    EXPECT_TRUE(resolve_window_path(app, "doc-1", notes / "a.md").ok());
    EXPECT_FALSE(resolve_window_path(app, "doc-1", notes_old / "d.md").ok());
}

TEST_F(Grants, GrantsKeepOneEntryPerPathAndIgnoreWhatCannotBeGranted) {
    grant_folder(app, win, notes);
    grant_folder(app, win, root / "link");
    grant_folder(app, win, fs::path(notes.string() + "/"));
    grant_folder(app, win, notes / "a.md");  // not a folder
    grant_file(app, win, notes / "a.md");
    grant_file(app, win, root / "link" / "a.md");
    grant_file(app, win, notes / "sub");  // not a file
    grant_file(app, win, notes / "missing.md");
    grant_folder(app, "doc-9", notes);  // no entry: nothing happens
    EXPECT_EQ(entry().granted_folders, std::vector<fs::path>{notes});
    EXPECT_EQ(entry().granted_files, std::vector<fs::path>{notes / "a.md"});
    EXPECT_EQ(app.windows.size(), 1u);
}

TEST_F(Grants, GrantDocumentOpensItsFolderToo) {
    grant_document(app, win, root / "link" / "sub" / "c.md");
    EXPECT_EQ(entry().granted_folders, std::vector<fs::path>{notes / "sub"});
    EXPECT_EQ(entry().granted_files, std::vector<fs::path>{notes / "sub" / "c.md"});

    // A document not written yet still opens its folder.
    grant_document(app, win, notes_old / "new.md");
    grant_document(app, win, notes / "sub" / "c.md");
    EXPECT_EQ(entry().granted_folders, (std::vector<fs::path>{notes / "sub", notes_old}));
    EXPECT_EQ(entry().granted_files, std::vector<fs::path>{notes / "sub" / "c.md"});

    // Relative paths are taken against the current folder.
    const fs::path old = fs::current_path();
    fs::current_path(root);
    grant_document(app, win, "loose.md");
    fs::current_path(old);
    EXPECT_EQ(entry().granted_files.back(), root / "loose.md");
    EXPECT_EQ(entry().granted_folders.back(), root);
}

TEST_F(Grants, PickedImageIsAllowedUntilReplaced) {
    const fs::path first = root / "one.png", second = root / "two.png";
    std::ofstream(first) << "x";
    std::ofstream(second) << "x";
    entry().picked_image = first;
    EXPECT_TRUE(is_image_allowed(entry(), first));
    EXPECT_FALSE(is_image_allowed(entry(), second));
    EXPECT_EQ(resolve(first), first.string());

    entry().picked_image = second;
    entry().granted_files.clear();  // drop what the resolve above granted
    EXPECT_FALSE(is_image_allowed(entry(), first));
    EXPECT_TRUE(is_image_allowed(entry(), second));

    entry().granted_folders = {notes};
    EXPECT_TRUE(is_image_allowed(entry(), notes / "sub" / "pic.png"));
    EXPECT_FALSE(is_image_allowed(entry(), notes_old / "pic.png"));

    // By label: a window that does not exist is neither allowed nor refused.
    EXPECT_EQ(window_may_show_image(app, win, notes / "sub" / "pic.png"), std::optional<bool>(true));
    EXPECT_EQ(window_may_show_image(app, win, notes_old / "pic.png"), std::optional<bool>(false));
    EXPECT_EQ(window_may_show_image(app, "doc-99", notes / "sub" / "pic.png"), std::nullopt);
}

}  // namespace
}  // namespace nw
