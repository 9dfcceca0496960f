// Dialog and system commands through the dispatcher, with the FakeHost's
// scripted dialogs standing in for a person.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "dialogs/dialogs.hpp"
#include "dispatch/dispatch.hpp"
#include "fake_host.hpp"
#include "files/grants.hpp"
#include "main/startup.hpp"
#include "windows/windows.hpp"

using namespace nw;
using json = nlohmann::json;

namespace {

// root/notes/a.md, root/notes/b.md, root/elsewhere/c.md, root/pics/p.png,
// root/pics/not-image.txt
struct Dialogs : testing::Test {
    // Directories under a fresh temporary root, laid out as the comment above lists.
    fs::path root, notes, elsewhere, pics;
    // The fake host records the dialogs, picks, windows, zooms, URLs and reveals that the shell
    // asks for. It answers from the presses and picks each test queues.
    test::FakeHost host;
    UpdateState updates;
    std::shared_ptr<AppState> app;
    std::unique_ptr<Shell> shell;
    // The label every call goes to unless a test names another window.
    std::string win;

    void SetUp() override {
        // mkdtemp replaces the X's with a unique suffix and creates the directory. canonical
        // resolves any links in the temp path, so paths built from root match resolved paths.
        std::string tmpl = (fs::temp_directory_path() / "nw-dialogs-XXXXXX").string();
        root = fs::canonical(mkdtemp(tmpl.data()));
        notes = root / "notes";
        elsewhere = root / "elsewhere";
        pics = root / "pics";
        for (auto& d : {notes, elsewhere, pics}) fs::create_directories(d);
        for (auto& p : {notes / "a.md", notes / "b.md", elsewhere / "c.md", pics / "not-image.txt"})
            std::ofstream(p) << "# " << p.filename().string();
        // Written in binary mode so the bytes reach the file unaltered.
        std::ofstream(pics / "p.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
        // App data lives under root/data, so TearDown removes it together with the fixture files.
        app = *setup_app(Environment{(root / "data").string(), std::nullopt, std::nullopt}, updates, nullptr);
        shell = std::make_unique<Shell>(Shell{host, app, updates});
        // The fixture's own window is opened before each test body runs.
        win = open_window();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    std::string open_window(OpenTarget t = {}) {
        // prepare_window registers state for the label in app. Pushing the label onto host.labels
        // marks it as open in the fake host, and quit later closes every such label.
        std::string label = prepare_window(*app, std::move(t));
        host.labels.push_back(label);
        return label;
    }

    Result<Value> call(const std::string& name, json args = json::object(), std::string window = "") {
        std::optional<Result<Value>> got;
        CommandCall c;
        c.name = name;
        c.window = window.empty() ? win : window;
        c.args = std::move(args);
        // The answer arrives through the callback, possibly only after queued host work. drain
        // runs that work so got is filled before it is checked.
        dispatch_command(*shell, std::move(c), [&](Result<Value> r) { got = std::move(r); });
        host.drain();
        EXPECT_TRUE(got.has_value()) << name << " never answered";
        // A missing answer becomes an error result, so the test fails without dereferencing an
        // empty optional.
        return got ? std::move(*got) : Result<Value>(Error{"no answer"});
    }

    // The answer's JSON text, or "error: TEXT".
    std::string answer(const std::string& name, json args = json::object(), std::string window = "") {
        auto r = call(name, std::move(args), std::move(window));
        return r ? r->dump() : "error: " + r.error();
    }

    bool readable(const fs::path& p, std::string window = "") {
        // A successful read_document is the test for reach. Because a read also touches the recent
        // list, the order of reads inside a test matters.
        return call("read_document", {{"path", p.string()}}, std::move(window)).ok();
    }

    WindowDocState state(const std::string& label) {
        // Returns a copy taken under windows_mutex; at throws if the label has no state.
        std::lock_guard lk(app->windows_mutex);
        return app->windows.at(label);
    }
};

using Press = std::optional<std::size_t>;

TEST_F(Dialogs, DraftQuestionAsksWithItsTextsAndMapsEveryButton) {
    struct Case {
        Press press;
        const char* expected;
    } cases[] = {
        {0, R"("save")"}, {1, R"("discard")"}, {2, R"("cancel")"}, {std::nullopt, R"("cancel")"}, {9, R"("cancel")"},
    };
    // Each press answers one dialog, as a button index or as nullopt for a dismissal. 0, 1 and 2
    // map to save, discard and cancel, while a dismissal or index 9, past the three buttons, maps
    // to cancel.
    for (auto& c : cases) {
        host.presses = {c.press};
        EXPECT_EQ(answer("confirm_close_draft"), c.expected) << (c.press ? std::to_string(*c.press) : "dismissed");
    }
    // There is one dialog per case, each on the fixture window with the same title, message and
    // buttons.
    ASSERT_EQ(host.asked.size(), std::size(cases));
    const auto& a = host.asked.front();
    EXPECT_EQ(a.label, win);
    EXPECT_EQ(a.dialog.title, "要保存这篇未命名的文档吗？");
    EXPECT_EQ(a.dialog.message, "如果不保存，这篇草稿将被删除。");
    EXPECT_EQ(a.dialog.buttons, (std::vector<std::string>{"保存…", "不保存", "取消"}));
}

TEST_F(Dialogs, ConfirmIsTrueOnlyForItsOwnButtonUnlessThatButtonSaysCancel) {
    struct Case {
        const char* ok;
        Press press;
        bool expected;
    } cases[] = {
        {"删除", 0, true},  {"删除", 1, false}, {"删除", std::nullopt, false},
        {"取消", 0, false}, {"取消", 1, false}, {"取消", std::nullopt, false},
    };
    // The buttons are {ok, "取消"}, and only index 0 answers true. When ok is itself "取消", every
    // outcome is false.
    for (auto& c : cases) {
        host.presses = {c.press};
        auto r = call("confirm", {{"title", "<b>删除</b>"}, {"message", "a & b"}, {"ok", c.ok}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.expected) << c.ok << " " << (c.press ? std::to_string(*c.press) : "dismissed");
    }
    // The page's texts go to the dialog as they are; the host shows them as plain text.
    const auto& d = host.asked.front().dialog;
    EXPECT_EQ(d.title, "<b>删除</b>");
    EXPECT_EQ(d.message, "a & b");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"删除", "取消"}));

    // Shared with other features, which ask on a window of their choosing.
    host.presses = {0};
    // confirm_dialog takes a label directly, so it asks on doc-7 even though no such window was
    // prepared.
    EXPECT_TRUE(confirm_dialog(*shell, "doc-7", "t", "m", "导出"));
    EXPECT_EQ(host.asked.back().label, "doc-7");
}

TEST_F(Dialogs, PickedDocumentsBecomeReadableWithTheirFolders) {
    EXPECT_FALSE(readable(notes / "a.md"));

    // Cancelled: nothing granted.
    EXPECT_EQ(answer("pick_documents"), "[]");
    // Even a cancelled pick records its request: multiple files, no folders, and a named Markdown
    // filter.
    ASSERT_EQ(host.pick_requests.size(), 1u);
    const PickRequest& req = host.pick_requests[0].request;
    EXPECT_TRUE(req.multiple);
    EXPECT_FALSE(req.folder);
    ASSERT_TRUE(req.filter);
    EXPECT_EQ(req.filter->name, "Markdown 文稿");
    EXPECT_EQ(req.filter->extensions, (std::vector<std::string>{"md", "markdown", "mdown", "mkd", "txt"}));
    EXPECT_FALSE(readable(notes / "a.md"));

    // Entries off the file system are dropped; the rest answer in the dialog's order.
    host.picks = {{(elsewhere / "c.md").string(), "sftp://server/x.md", (notes / "a.md").string()}};
    // The sftp entry is dropped without an error; the two local paths keep the dialog's order.
    EXPECT_EQ(answer("pick_documents"), json({(elsewhere / "c.md").string(), (notes / "a.md").string()}).dump());
    // For the asking window only (asked first: a read puts the file on the recent list).
    EXPECT_FALSE(readable(notes / "a.md", open_window()));
    EXPECT_TRUE(readable(elsewhere / "c.md"));
    EXPECT_TRUE(readable(notes / "a.md"));
    // Granting a picked file also grants its folder, which is why b.md becomes readable.
    EXPECT_TRUE(readable(notes / "b.md"));  // the folder came with it
}

TEST_F(Dialogs, PickedFolderIsGrantedAndAnythingElseIsNull) {
    EXPECT_EQ(answer("pick_folder"), "null");
    // A folder pick asks for a folder and has no filter.
    EXPECT_TRUE(host.pick_requests.back().request.folder);
    EXPECT_FALSE(host.pick_requests.back().request.filter);
    host.picks = {{"smb://server/share"}};
    // A choice that is not on the file system answers null and grants nothing.
    EXPECT_EQ(answer("pick_folder"), "null");
    EXPECT_TRUE(state(win).granted_folders.empty());

    host.picks = {{notes.string()}};
    EXPECT_EQ(answer("pick_folder"), json(notes.string()).dump());
    EXPECT_TRUE(readable(notes / "b.md"));
    // The grant covers notes only, not sibling folders under root.
    EXPECT_FALSE(readable(elsewhere / "c.md"));
}

TEST_F(Dialogs, PickedImageBecomesTheWindowsPickedImageOnlyWhenItIsOne) {
    EXPECT_EQ(answer("pick_image"), "null");
    const PickRequest& req = host.pick_requests.back().request;
    // An image pick allows a single selection only.
    EXPECT_FALSE(req.multiple);
    ASSERT_TRUE(req.filter);
    EXPECT_EQ(req.filter->name, "图片");
    EXPECT_EQ(req.filter->extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"}));

    host.picks = {{(pics / "p.png").string()}};
    EXPECT_EQ(answer("pick_image"), json((pics / "p.png").string()).dump());
    WindowDocState s = state(win);
    // A real image becomes picked_image and is granted alone, without its folder.
    EXPECT_EQ(s.picked_image, pics / "p.png");
    EXPECT_EQ(s.granted_files, std::vector<fs::path>{pics / "p.png"});
    EXPECT_TRUE(s.granted_folders.empty());

    // Not an image: answered as chosen, but neither granted nor picked.
    host.picks = {{(pics / "not-image.txt").string()}};
    EXPECT_EQ(answer("pick_image"), json((pics / "not-image.txt").string()).dump());
    s = state(win);
    // The rejected pick left the earlier image and its single grant untouched.
    EXPECT_EQ(s.picked_image, pics / "p.png");
    EXPECT_EQ(s.granted_files.size(), 1u);

    // A cancelled pick leaves the earlier one in place.
    EXPECT_EQ(answer("pick_image"), "null");
    EXPECT_EQ(state(win).picked_image, pics / "p.png");
}

TEST_F(Dialogs, NewWindowOpensOnlyWhatTheCallerCanReach) {
    auto refused = call("open_in_new_window", {{"path", (elsewhere / "c.md").string()}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "没有打开这个位置的权限");
    // A path that does not exist fails as well.
    EXPECT_FALSE(call("open_in_new_window", {{"path", (notes / "gone.md").string()}}).ok());
    EXPECT_TRUE(host.windows.empty());
    // Neither refusal created a host window or new window state.
    EXPECT_EQ(app->windows.size(), 1u);

    grant_folder(*app, win, notes);
    struct Case {
        json args;
        OpenTarget expected;
    } cases[] = {
        {{{"path", (notes / "a.md").string()}, {"mode", "source"}}, {OpenTarget::File{notes / "a.md", "source"}}},
        {{{"path", (notes / "a.md").string()}, {"mode", "Source"}}, {OpenTarget::File{notes / "a.md", std::nullopt}}},
        {{{"path", (notes / "a.md").string()}, {"mode", nullptr}}, {OpenTarget::File{notes / "a.md", std::nullopt}}},
        {{{"path", notes.string()}, {"mode", "source"}}, {OpenTarget::Folder{notes}}},
    };
    // mode passes only as the exact string "source"; "Source" and null both become nullopt. A
    // folder path opens as a Folder target whatever the mode says.
    for (auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        ASSERT_EQ(answer("open_in_new_window", c.args), "null");
        ASSERT_FALSE(host.windows.empty());
        const std::string fresh = host.windows.back().label;
        EXPECT_NE(fresh, win);
        WindowDocState s = state(fresh);
        EXPECT_EQ(s.pending, c.expected);
        EXPECT_FALSE(s.zoom);
        // The new window starts without zoom and inherits the caller's granted folders.
        EXPECT_EQ(s.granted_folders, std::vector<fs::path>{notes});
    }
}

TEST_F(Dialogs, NewWindowThroughALinkGetsTheTargetButNotTheLinksFolder) {
    grant_folder(*app, win, notes);
    // The link sits in a folder no window has been granted and points into notes.
    fs::create_symlink(notes / "a.md", elsewhere / "link.md");
    ASSERT_EQ(answer("open_in_new_window", {{"path", (elsewhere / "link.md").string()}}), "null");
    ASSERT_EQ(host.windows.size(), 1u);
    WindowDocState s = state(host.windows[0].label);
    // pending keeps the link path as given, while the grant goes only to the resolved target file,
    // so the link's folder stays out. The streamed front() runs only when the check fails.
    EXPECT_EQ(s.pending, (OpenTarget{OpenTarget::File{elsewhere / "link.md", std::nullopt}}));
    EXPECT_EQ(s.granted_files, std::vector<fs::path>{notes / "a.md"});
    EXPECT_TRUE(s.granted_folders.empty()) << s.granted_folders.front();
}

TEST_F(Dialogs, ZoomStepsInBinaryFloatingPointAndClampsEachStep) {
    // Sends the action the given number of times and records the window's zoom after each press.
    auto press = [&](const char* id, int times) {
        std::vector<double> seen;
        for (int i = 0; i < times; ++i) {
            EXPECT_EQ(answer("native_action", {{"id", id}}), "null");
            seen.push_back(*state(win).zoom);
        }
        return seen;
    };
    std::vector<double> in = press("zoom-in", 25);
    // Each zoom-in adds 0.1 to the stored double: 1.0 becomes 1.1, then 1.2000000000000002.
    // Results are compared exactly as computed, not rounded.
    EXPECT_EQ(in[1], 1.2000000000000002);
    EXPECT_LT(in[18], 3.0);
    // The upper limit is 3.0 and is applied after every step, so each later press stays at 3.0.
    EXPECT_EQ(in[19], 3.0);  // 3.0000000000000018 before the clamp
    EXPECT_EQ(in[24], 3.0);

    EXPECT_EQ(press("zoom-reset", 1), std::vector<double>{1.0});
    // Subtracting 0.1 from 1.0 drifts the same way. 0.5000000000000001 minus 0.1 falls below 0.5,
    // so the clamp gives 0.5.
    EXPECT_EQ(press("zoom-out", 7),
              (std::vector<double>{0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.5000000000000001, 0.5, 0.5}));
    {
        std::lock_guard lk(app->windows_mutex);
        // Starting from 0.6, one step computes exactly 0.5, and the next is clamped back to 0.5.
        app->windows.at(win).zoom = 0.6;
    }
    EXPECT_EQ(press("zoom-out", 2), (std::vector<double>{0.5, 0.5}));

    // The web view follows every step; other windows keep theirs.
    ASSERT_EQ(host.zooms.size(), 35u);
    EXPECT_EQ(host.zooms.back(), (std::pair<std::string, double>{win, 0.5}));
    EXPECT_FALSE(state(open_window()).zoom);

    // A window the shell keeps no state for is left alone.
    EXPECT_EQ(answer("native_action", {{"id", "zoom-in"}}, "doc-99"), "null");
    // No zoom reached the host for the unknown window.
    EXPECT_EQ(host.zooms.size(), 35u);
}

TEST_F(Dialogs, NativeActionsByExactIdOnly) {
    std::string other = open_window();
    // Ids are matched case-sensitively and with hyphens. Case variants, underscores and the empty
    // id do nothing, yet still answer null.
    for (const char* id : {"Quit", "QUIT", "zoom_in", "Fullscreen", "new_window", ""})
        EXPECT_EQ(answer("native_action", {{"id", id}}), "null") << id;
    EXPECT_FALSE(app->quitting);
    EXPECT_TRUE(host.close_requests.empty());
    EXPECT_TRUE(host.windows.empty());
    EXPECT_TRUE(host.zooms.empty());
    EXPECT_TRUE(host.fullscreen.empty());

    answer("native_action", {{"id", "fullscreen"}});
    EXPECT_EQ(host.fullscreen[win], true);
    answer("native_action", {{"id", "fullscreen"}});
    EXPECT_EQ(host.fullscreen[win], false);
    host.fullscreen_query_fails = true;  // counts as not full screen
    answer("native_action", {{"id", "fullscreen"}});
    // Because the failed query reads as not full screen, the toggle sets full screen on.
    EXPECT_EQ(host.fullscreen[win], true);

    answer("native_action", {{"id", "new-window"}});
    // Both the menu action and the new_window command open a window with no pending target.
    answer("new_window");
    ASSERT_EQ(host.windows.size(), 2u);
    for (auto& b : host.windows) EXPECT_TRUE(state(b.label).pending.is_none());

    answer("native_action", {{"id", "quit"}});
    EXPECT_TRUE(app->quitting);
    // Quit marks the app as quitting and asks the host to close each label in host.labels,
    // including the second window.
    EXPECT_EQ(host.close_requests.size(), host.labels.size());
    EXPECT_NE(std::find(host.close_requests.begin(), host.close_requests.end(), other), host.close_requests.end());
}

TEST_F(Dialogs, OpenUrlPassesOnlyWebAndMailAddressesUnchanged) {
    struct Case {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://example.test/A?b=C", true},
        {"HTTPS://Example.Test/Path", true},
        {"Http://example.test", true},
        {"MailTo:someone@example.test?subject=Hi", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.test/x", false},
        {" https://example.test", false},
        {"https:example.test", false},
        {"/usr/bin/xterm", false},
        {"MA\u0130LTO:x@example.test", false},  // a capital I with a dot is not an I
        {"", false},
    };
    // The scheme is compared case-insensitively: http and https need "//", and mailto is also
    // accepted. Anything else, including a leading space, is dropped silently with a null answer.
    for (auto& c : cases) {
        host.opened.clear();
        EXPECT_EQ(answer("open_url", {{"url", c.url}}), "null") << c.url;
        // host.opened receives either the exact original string or nothing.
        EXPECT_EQ(host.opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
    }
}

TEST_F(Dialogs, RevealShowsOnlyExistingPathsTheWindowMayReach) {
    // The window can reach the notes folder and the single file c.md.
    grant_folder(*app, win, notes);
    grant_file(*app, win, elsewhere / "c.md");
    const std::string refused = "error: 没有打开这个位置的权限";
    struct Case {
        fs::path path;
        std::string want;
    } cases[] = {
        {elsewhere / "c.md", "null"},
        {notes, "null"},
        {notes / "a.md", "null"},
        {notes / "missing.md", "null"},  // nothing to show
        {pics / "p.png", refused},
        {pics, refused},
        {root / "missing.md", refused},
    };
    // A missing path inside a granted folder answers null but shows nothing. A path outside the
    // grants is refused even when it does not exist.
    for (const auto& c : cases) EXPECT_EQ(answer("reveal", {{"path", c.path.string()}}), c.want) << c.path;
    // Only existing, reachable paths were revealed, in call order.
    EXPECT_EQ(host.revealed, (std::vector<fs::path>{elsewhere / "c.md", notes, notes / "a.md"}));
}

}  // namespace

namespace {

// Whatever a page proposes, the save dialog is given a bare name it can only
// place in the folder it shows, ending in the filter's extension.
TEST(SaveName, ProposedNamesBecomeBareNamesWithTheirExtension) {
    const std::vector<std::string> html{"html"};
    // long_stem is 300 ASCII bytes; long_cjk is 100 characters of 3 bytes each.
    const std::string long_stem(300, 'a'), long_cjk = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "长";  // 300 bytes
        return s;
    }();
    struct Case {
        std::string suggested;
        std::string expected;
    };
    // Both slash and backslash separators drop all but the last part. Leading dots and tildes are
    // stripped, control and invisible format characters are removed, and an invalid byte becomes a
    // three-byte sequence. "html" is kept in any case. A name left empty becomes the fallback.
    // Stems are cut to 195 bytes, so 300 a's plus ".html" gives 200 bytes. A 196-byte CJK prefix
    // ends mid-character and still yields the same 65 whole characters.
    const std::vector<Case> cases = {
        {"笔记.html", "笔记.html"},
        {"Report.HTML", "Report.HTML"},
        {"plan", "plan.html"},
        {"plan.", "plan.html"},
        {"notes.desktop", "notes.desktop.html"},
        {"../../.config/autostart/evil.desktop", "evil.desktop.html"},
        {"/tmp/x.html", "x.html"},
        {"~/.bashrc", "bashrc.html"},
        {"~", "未命名.html"},
        {"..\\..\\windows\\x.html", "x.html"},
        {"dir/", "未命名.html"},
        {".", "未命名.html"},
        {"..", "未命名.html"},
        {"", "未命名.html"},
        {"  . ~ ", "未命名.html"},
        {".hidden.html", "hidden.html"},
        {std::string("a\0b.html", 8), "ab.html"},
        {"a\r\nX-Injected: yes.html", "aX-Injected: yes.html"},
        {"tab\there\x1b[31m\x7f.html", "tabhere[31m.html"},
        {"c1\xc2\x85\xc2\x9f.html", "c1.html"},
        {"evil\u202Elmth.exe", "evillmth.exe.html"},
        {"evil\u061Clmth.exe", "evillmth.exe.html"},
        {"a\u200Bb\u200Cc\u200Dd\uFEFFe\u00ADf.html", "abcdef.html"},
        {"\u200B\u00AD\uFEFF", "未命名.html"},
        {"bad\xff.html", "bad\xEF\xBF\xBD.html"},
        {long_stem + ".html", std::string(195, 'a') + ".html"},
        {long_cjk, long_cjk.substr(0, 195) + ".html"},  // 65 whole characters
        {long_cjk.substr(0, 196) + ".html", long_cjk.substr(0, 195) + ".html"},
    };
    for (const Case& c : cases) {
        const std::string got = safe_save_name(c.suggested, html, "未命名.html");
        EXPECT_EQ(got, c.expected) << "suggested: " << c.suggested;
        // Every result stays within kMaxSaveNameBytes.
        EXPECT_LE(got.size(), kMaxSaveNameBytes);
    }
    // The first extension is the one added; any of them is kept.
    EXPECT_EQ(safe_save_name("a.txt", {"md", "markdown", "txt"}, "未命名.md"), "a.txt");
    // rtf is not in the list, so the first extension, md, is appended.
    EXPECT_EQ(safe_save_name("a.rtf", {"md", "markdown", "txt"}, "未命名.md"), "a.rtf.md");
}

}  // namespace
