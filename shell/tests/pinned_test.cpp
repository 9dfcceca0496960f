// Pinned documents: pinning, unpinning, relinking and listing through the
// dispatcher, with state.json as the record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "files/grants.hpp"
#include "pinned/pinned.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

using test::put;
using json = nlohmann::json;

// A home folder of its own (HOME points at it for the test) with a few files.
struct PinFixture : test::ShellFixture {
    fs::path home;
    std::string old_home;
    bool had_home = false;

    PinFixture() {
        home = fs::canonical(dir) / "home";
        fs::create_directories(home / "Documents/deep");
        fs::create_directories(dir / "elsewhere");
        put(home / "top.md", "# top\n");
        put(home / "Documents/a.md", "# a\n");
        put(home / "Documents/deep/b.txt", "b\n");
        put(dir / "elsewhere/c.markdown", "c\n");
        put(home / "photo.png", "png");
        if (const char* h = ::getenv("HOME")) {
            had_home = true;
            old_home = h;
        }
        ::setenv("HOME", home.c_str(), 1);
        // The window the commands come from was shown both folders.
        const std::string label = open();
        grant_folder(*app, label, home);
        grant_folder(*app, label, dir / "elsewhere");
    }
    ~PinFixture() {
        if (had_home) ::setenv("HOME", old_home.c_str(), 1);
        else ::unsetenv("HOME");
    }

    std::string answer(const std::string& command, json args) {
        auto r = call(command, std::move(args));
        return r.ok() ? r->dump() : r.error();
    }
    std::string pin(const fs::path& p) { return answer("pin_file", {{"path", p.string()}}); }
    std::vector<std::string> listed() {
        auto r = call("list_pinned");
        EXPECT_TRUE(r.ok()) << r.error();
        std::vector<std::string> out;
        for (auto& e : *r) out.push_back(e["path"].get<std::string>());
        return out;
    }
};

std::string entry(const fs::path& p, const std::string& dir, bool exists = true) {
    nlohmann::ordered_json e;
    e["path"] = p.string();
    e["name"] = p.filename().string();
    e["dir"] = dir;
    e["exists"] = exists;
    return e.dump();
}

TEST(PinnedFiles, PinsDocumentsOnceWithTheirFolderShownFromHome) {
    PinFixture f;
    const fs::path other = fs::canonical(f.dir) / "elsewhere/c.markdown";
    const struct {
        fs::path path;
        std::string dir;
    } rows[] = {
        {f.home / "top.md", "~"},
        {f.home / "Documents/a.md", "~/Documents"},
        {f.home / "Documents/deep/b.txt", "~/Documents/deep"},
        {other, other.parent_path().string()},
    };
    for (const auto& row : rows) EXPECT_EQ(f.pin(row.path), entry(row.path, row.dir)) << row.path;

    // Again, as written and through other spellings of the same file: still one entry each.
    fs::create_symlink(f.home / "Documents/a.md", f.home / "link.md");
    EXPECT_EQ(f.pin(f.home / "top.md"), entry(f.home / "top.md", "~"));
    // The reply describes the path as asked for; the list keeps its first spelling.
    EXPECT_EQ(f.pin(f.home / "Documents/../top.md"), entry(f.home / "Documents/../top.md", "~/Documents/.."));
    EXPECT_EQ(f.pin(f.home / "link.md"), entry(f.home / "link.md", "~"));
    const std::vector<std::string> expected = {rows[0].path.string(), rows[1].path.string(), rows[2].path.string(),
                                               other.string()};
    EXPECT_EQ(f.listed(), expected);
    EXPECT_NE(f.state_json().find("\"pinnedFiles\": [\n    \"" + rows[0].path.string()), std::string::npos)
        << f.state_json();
}

TEST(PinnedFiles, RefusesWhatCannotBePinned) {
    PinFixture f;
    EXPECT_EQ(f.pin(f.home / "Documents"), "文件夹不能置顶，选中里面的文档");
    EXPECT_EQ(f.pin(f.home / "missing.md"), "找不到这个文件");
    EXPECT_EQ(f.pin(f.home / "photo.png"), "只有 Markdown 和纯文本可以置顶");
    EXPECT_EQ(f.listed(), std::vector<std::string>{});

    for (int i = 0; i < 21; ++i) put(f.home / ("n" + std::to_string(i) + ".md"), "n");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(f.pin(f.home / ("n" + std::to_string(i) + ".md"))[0], '{') << i;
    EXPECT_EQ(f.pin(f.home / "n20.md"), "置顶最多 20 个，先取消几个");
    EXPECT_EQ(f.listed().size(), 20u);
    // A file already pinned is not a 21st.
    EXPECT_EQ(f.pin(f.home / "n3.md"), entry(f.home / "n3.md", "~"));
}

TEST(PinnedFiles, UnpinsEverySpellingAndSavesOnlyWhenSomethingWent) {
    PinFixture f;
    f.pin(f.home / "top.md");
    f.pin(f.home / "Documents/a.md");
    const std::string before = f.state_json();
    const auto saved_at = fs::last_write_time(f.dir / "local.tolva/state.json");

    EXPECT_EQ(f.answer("unpin_file", {{"path", (f.home / "not-pinned.md").string()}}), "null");
    EXPECT_EQ(f.state_json(), before);
    EXPECT_EQ(fs::last_write_time(f.dir / "local.tolva/state.json"), saved_at);

    EXPECT_EQ(f.answer("unpin_file", {{"path", (f.home / "Documents/../top.md").string()}}), "null");
    EXPECT_EQ(f.listed(), std::vector<std::string>{(f.home / "Documents/a.md").string()});
}

TEST(PinnedFiles, RelinksAMovedFileInItsPlace) {
    PinFixture f;
    const fs::path a = f.home / "Documents/a.md", top = f.home / "top.md", moved = f.home / "moved.md";
    f.pin(a);
    f.pin(top);
    fs::rename(a, moved);
    auto r = f.call("list_pinned");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].dump(), entry(a, "~/Documents", false));

    EXPECT_EQ(f.answer("relink_pinned", {{"from", a.string()}, {"to", moved.string()}}), entry(moved, "~"));
    EXPECT_EQ(f.listed(), (std::vector<std::string>{moved.string(), top.string()}));

    EXPECT_EQ(f.answer("relink_pinned", {{"from", a.string()}, {"to", moved.string()}}), "这个文件不在置顶里");
    EXPECT_EQ(f.answer("relink_pinned", {{"from", moved.string()}, {"to", top.string()}}), "这个文件已经在置顶里");
    EXPECT_EQ(f.answer("relink_pinned", {{"from", moved.string()}, {"to", (f.home / "gone.md").string()}}),
              "找不到这个文件");
    EXPECT_EQ(f.listed(), (std::vector<std::string>{moved.string(), top.string()}));
}

// A pin opens its file to every window, so a page may pin only what its own
// window may reach; beyond that, every kind of path gets the same answer.
TEST(PinnedFiles, PathsBeyondTheWindowAreRefusedAlikeAndGrantNothing) {
    PinFixture f;
    const fs::path outside = fs::canonical(f.dir) / "outside";
    fs::create_directories(outside / "folder");
    put(outside / "notes.md", "# private\n");
    put(outside / "key.pem", "secret");
    f.pin(f.home / "top.md");

    // A second window holding one unrelated document and nothing else.
    const fs::path mine = fs::canonical(f.dir) / "mine";
    fs::create_directories(mine);
    put(mine / "doc.md", "x");
    const std::string other = f.open(OpenTarget{OpenTarget::File{mine / "doc.md", std::nullopt}});
    const auto answer = [&](const std::string& command, json args) {
        auto r = f.call(command, std::move(args), other);
        return r.ok() ? r->dump() : r.error();
    };

    const fs::path unreachable[] = {outside / "missing.md", outside / "folder", outside / "key.pem",
                                    outside / "notes.md"};
    for (const fs::path& p : unreachable) {
        EXPECT_EQ(answer("pin_file", {{"path", p.string()}}), kNoAccessText) << p;
        EXPECT_EQ(answer("relink_pinned", {{"from", (f.home / "top.md").string()}, {"to", p.string()}}),
                  kNoAccessText)
            << p;
        // Nothing was granted on the way: the folder stays closed to the window.
        EXPECT_EQ(answer("list_dir", {{"path", outside.string()}}), kNoAccessText) << p;
        EXPECT_EQ(answer("read_document", {{"path", (outside / "notes.md").string()}}), kNoAccessText) << p;
    }
    EXPECT_EQ(f.listed(), std::vector<std::string>{(f.home / "top.md").string()});

    // Pins the user made still open their files in this window too.
    EXPECT_EQ(answer("pin_file", {{"path", (f.home / "top.md").string()}}), entry(f.home / "top.md", "~"));
    // And what the window reaches is pinned, with the usual reasons otherwise.
    EXPECT_EQ(answer("pin_file", {{"path", (mine / "doc.md").string()}}), entry(mine / "doc.md", mine.string()));
    EXPECT_EQ(answer("pin_file", {{"path", (mine / "gone.md").string()}}), "找不到这个文件");
}

}  // namespace
}  // namespace nw
