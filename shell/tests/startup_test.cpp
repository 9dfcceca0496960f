/*
 * Checks startup: how the data folder is picked from the environment, what setup_app builds and
 * what it deletes, when the first automatic update check is launched, which command-line arguments
 * become paths to open, how an exit request becomes an update install or a fresh window, and how
 * window labels are numbered. Tests that touch the disk build their paths inside a fresh TempDir.
 * The exit tests share ExitFixture, whose hooks log each call in order, so a test can compare the
 * whole sequence of install, restart, report and window calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "main/startup.hpp"
#include "windows/windows.hpp"

using namespace nw;

namespace {

// mkdtemp replaces the trailing X characters in place, so the template is kept in a writable
// std::string. The destructor uses the error_code overload of remove_all so that a failed removal
// cannot throw out of a destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "nw-startup-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// on return; an existing file is truncated.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

}  // namespace

// Each row gives the data-home variable, the home variable and the user-database home. An absolute
// data home wins. An unset, empty or relative one falls back to the home variable plus
// .local/share, and that variable is preferred even when the user database names another home.
// With neither usable, the user-database home gets a dot folder; with nothing at all the result is
// empty.
TEST(Startup, DataFolderChoice) {
    struct Case {
        std::optional<std::string> xdg, home, passwd;
        std::optional<std::string> expected;
    } cases[] = {
        {"/x/data", "/home/ann", "/home/ann", "/x/data/local.tolva"},
        {std::nullopt, "/home/ann", "/home/pw", "/home/ann/.local/share/local.tolva"},
        {"", "/home/ann", std::nullopt, "/home/ann/.local/share/local.tolva"},
        {"relative/data", "/home/ann", std::nullopt, "/home/ann/.local/share/local.tolva"},
        // No usable data home: the profile folder from the user database.
        {std::nullopt, std::nullopt, "/home/pw", "/home/pw/.tolva"},
        {std::nullopt, "", "/home/pw", "/home/pw/.tolva"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        Environment env{c.xdg, c.home, c.passwd};
        auto got = choose_data_folder(env);
        // Checked with ASSERT first so that *c.expected is only read when a value is expected.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->string(), *c.expected);
        }
    }
}

// The first half passes a null launcher and an Environment with every source empty. The second
// half shows that the derived drafts, history and state paths all sit under the app subfolder of
// the data home.
TEST(Startup, SetupFailsWithoutAFolderAndOtherwiseLeavesTheDiskAlone) {
    UpdateState updates;
    auto failed = setup_app(Environment{}, updates, nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "找不到可以保存设置和草稿的位置");

    TempDir t;
    UpdateState u2;
    auto app = setup_app(Environment{(t.path / "data").string(), std::nullopt, std::nullopt}, u2, nullptr);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ((*app)->drafts_dir, t.path / "data/local.tolva/drafts");
    EXPECT_EQ((*app)->history_dir, t.path / "data/local.tolva/history");
    EXPECT_EQ((*app)->store.path, t.path / "data/local.tolva/state.json");
    EXPECT_FALSE(fs::exists(t.path / "data"));  // created by the first save, not at start
    // The watcher made by setup already accepts a message for the first window label.
    EXPECT_TRUE((*app)->watcher.send({"doc-0", {}}));
}

// Of the update-like entries, only non-directory entries named update-<anything>.bin directly in
// the data folder are removed; even an empty middle part matches. A directory with that name,
// another extension and another prefix all stay.
TEST(Startup, SetupReadsTheStoreAndDeletesOnlyLeftoverPackages) {
    TempDir t;
    fs::path data = t.path / "local.tolva";
    fs::create_directories(data / "update-dir.bin");
    touch(data / "state.json", R"({"settings": {"theme": "dark"}})");
    touch(data / "update-4.2.4.bin");
    touch(data / "update-.bin");
    touch(data / "update-notes.txt");
    touch(data / "my-update-.bin.bak");
    touch(t.path / "elsewhere.bin");
    // The link matches the package name, so it is deleted as a link, while its target outside the
    // folder must survive.
    fs::create_symlink(t.path / "elsewhere.bin", data / "update-link.bin");

    UpdateState updates;
    auto app = setup_app(Environment{t.path.string(), std::nullopt, std::nullopt}, updates, nullptr);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ((*app)->store.store.settings.at("theme"), "dark");

    EXPECT_FALSE(fs::exists(data / "update-4.2.4.bin"));
    EXPECT_FALSE(fs::exists(data / "update-.bin"));
    EXPECT_FALSE(fs::is_symlink(data / "update-link.bin"));
    EXPECT_TRUE(fs::exists(t.path / "elsewhere.bin"));  // the link's target is never touched
    EXPECT_TRUE(fs::is_directory(data / "update-dir.bin"));
    EXPECT_TRUE(fs::exists(data / "update-notes.txt"));
    EXPECT_TRUE(fs::exists(data / "my-update-.bin.bak"));
}

// The first setup on a fresh UpdateState launches one check; a repeat setup does not. When a check
// is already running, setup launches nothing, yet still marks the first check done.
TEST(Startup, FirstAutomaticUpdateCheckStartsOnceAndNotBesideARunningCheck) {
    TempDir t;
    Environment env{t.path.string(), std::nullopt, std::nullopt};
    int launched = 0;
    // Clears check_in_progress as a finished check would, so a later setup on the same state does
    // not see a check still running.
    auto launcher = [&](UpdateState& u) {
        ++launched;
        u.check_in_progress.store(false);
    };

    UpdateState fresh;
    ASSERT_TRUE(setup_app(env, fresh, launcher).ok());
    EXPECT_EQ(launched, 1);
    ASSERT_TRUE(setup_app(env, fresh, launcher).ok());
    EXPECT_EQ(launched, 1);  // first check already done

    UpdateState busy;
    busy.check_in_progress.store(true);  // a manual check is running
    ASSERT_TRUE(setup_app(env, busy, launcher).ok());
    EXPECT_EQ(launched, 1);
    EXPECT_TRUE(busy.first_check_done.load());
    // Setup does not clear a flag it did not set.
    EXPECT_TRUE(busy.check_in_progress.load());  // left to the running check
}

// The first argument is skipped. Options starting with '-' are dropped, and relative paths are
// resolved against the base. Files are kept only with a .md or .markdown extension in any case.
// Directories are kept whatever their name, so the directory folder.md passes as one. Missing
// paths, other extensions and extensionless files are dropped.
TEST(Startup, PathsFromArgs) {
    TempDir t;
    fs::create_directories(t.path / "notes");
    touch(t.path / "notes/a.md");
    touch(t.path / "notes/B.MARKDOWN");
    touch(t.path / "notes/c.pdf");
    touch(t.path / "notes/plain");
    fs::create_directories(t.path / "folder.md");

    // Traced: a.md and B.MARKDOWN pass, -x, --flag, c.pdf, missing.md and plain are dropped, the
    // absolute notes directory and folder.md pass, and the empty string resolves to the base
    // directory itself.
    std::vector<std::string> args = {"/usr/bin/notewisp", "notes/a.md", "-x", "--flag", "notes/B.MARKDOWN",
                                     "notes/c.pdf",       "missing.md", "notes/plain", (t.path / "notes").string(),
                                     "folder.md",         ""};
    auto got = paths_from_args(args, t.path);
    std::vector<fs::path> want = {t.path / "notes/a.md", t.path / "notes/B.MARKDOWN", t.path / "notes",
                                  t.path / "folder.md", t.path / ""};
    // Vector equality also checks that the kept paths stay in argument order.
    EXPECT_EQ(got, want);

    // Only the first argument is the program, whatever it names.
    EXPECT_EQ(paths_from_args({(t.path / "notes/a.md").string()}, t.path), std::vector<fs::path>{});
    // A relative argument stays relative to an empty base.
    EXPECT_TRUE(paths_from_args({"prog", "nothing-here.md"}, fs::path()).empty());
}

namespace {
// Builds an app whose launcher finishes at once. The hooks write "install <bytes>", "restart",
// "open window" or "report <line>" into calls.
struct ExitFixture {
    TempDir t;
    UpdateState updates;
    std::shared_ptr<AppState> app;
    std::vector<std::string> calls;
    ExitHooks hooks;

    ExitFixture() {
        app = *setup_app(Environment{t.path.string(), std::nullopt, std::nullopt}, updates,
                         [](UpdateState& u) { u.check_in_progress.store(false); });
        // Each hook captures this, so an ExitFixture must stay where it was built; a copy would
        // still log into the original.
        hooks.install = [this](const Release&, const std::string& bytes) {
            calls.push_back("install " + bytes);
            return install_result;
        };
        hooks.restart = [this] { calls.push_back("restart"); };
        hooks.open_empty_window = [this] { calls.push_back("open window"); };
        hooks.report = [this](const std::string& line) { calls.push_back("report " + line); };
    }
    // install reads this member only when called, so a test may change it after construction, as
    // the second fixture below does to make the install succeed.
    Status install_result = Error{"安装程序无法启动"};
};
}  // namespace

// A true result means the exit was prevented. With no restart requested nothing is prevented, and
// an exit that carries a code is not prevented even when a restart is requested; no hook runs in
// either case.
TEST(ExitRequested, OrdinaryExitsAreNeverPrevented) {
    ExitFixture f;
    EXPECT_FALSE(handle_exit_requested(*f.app, f.updates, std::nullopt, f.hooks));
    f.updates.restart_requested = true;
    EXPECT_FALSE(handle_exit_requested(*f.app, f.updates, 0, f.hooks));  // an exit with a code
    EXPECT_TRUE(f.calls.empty());
}

// With nothing downloaded, a restart request is consumed: both flags are cleared, the exit is
// prevented and exactly one new window opens.
TEST(ExitRequested, RestartWithNothingPendingKeepsRunningWithOneWindow) {
    ExitFixture f;
    f.updates.restart_requested = true;
    f.app->quitting = true;
    EXPECT_TRUE(handle_exit_requested(*f.app, f.updates, std::nullopt, f.hooks));
    EXPECT_FALSE(f.updates.restart_requested);
    EXPECT_FALSE(f.app->quitting);
    EXPECT_EQ(f.calls, std::vector<std::string>{"open window"});
}

// The staged file's bytes are read and the file is deleted before install runs, and downloaded is
// cleared either way. A failed install is reported with its error after a fixed prefix, and then a
// window opens.
TEST(ExitRequested, StagedPackageIsReadDeletedAndInstalled) {
    ExitFixture f;
    fs::path staged = f.t.path / "local.tolva" / "update-4.2.4.bin";
    fs::create_directories(staged.parent_path());
    touch(staged, "PKG");
    f.updates.restart_requested = true;
    // The fields are the release, an optional staged file and in-memory bytes. Here the bytes come
    // from the file and the in-memory part is empty.
    f.updates.downloaded = PendingUpdate{Release{"4.2.4"}, staged, ""};

    EXPECT_TRUE(handle_exit_requested(*f.app, f.updates, std::nullopt, f.hooks));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(f.updates.downloaded);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"install PKG", "report failed to install update: 安装程序无法启动",
                                                 "open window"}));

    // A successful install that returns asks the shell to restart.
    ExitFixture g;
    g.install_result = ok_status();
    g.updates.restart_requested = true;
    // No staged file, so the in-memory bytes are installed; success is followed by the restart
    // hook.
    g.updates.downloaded = PendingUpdate{Release{"4.2.4"}, std::nullopt, "MEM"};
    handle_exit_requested(*g.app, g.updates, std::nullopt, g.hooks);
    EXPECT_EQ(g.calls[0], "install MEM");
    EXPECT_EQ(g.calls[1], "restart");
}

// The staged file does not exist, so install is never called; a fixed line is reported and a
// window still opens.
TEST(ExitRequested, MissingStagedPackageIsReportedAndNothingInstalled) {
    ExitFixture f;
    f.updates.restart_requested = true;
    f.updates.downloaded = PendingUpdate{Release{"4.2.4"}, f.t.path / "gone.bin", ""};
    EXPECT_TRUE(handle_exit_requested(*f.app, f.updates, std::nullopt, f.hooks));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"report update: 暂存的更新包不见了，已取消安装", "open window"}));
}

// Labels come from a counter that is not rewound by forget_window, so doc-1 is not reused and the
// third window is doc-2. The windows map is read under windows_mutex, and an empty OpenTarget
// leaves nothing pending.
TEST(Windows, LabelsCountUpAndForgottenWindowsKeepTheirNumber) {
    TempDir t;
    UpdateState u;
    auto app = *setup_app(Environment{t.path.string(), std::nullopt, std::nullopt}, u, nullptr);
    EXPECT_EQ(prepare_window(*app, OpenTarget{}), "doc-0");
    EXPECT_EQ(prepare_window(*app, OpenTarget{OpenTarget::Folder{"/tmp"}}), "doc-1");
    forget_window(*app, "doc-1");
    EXPECT_EQ(prepare_window(*app, OpenTarget{}), "doc-2");
    std::lock_guard lk(app->windows_mutex);
    EXPECT_EQ(app->windows.size(), 2u);
    EXPECT_TRUE(app->windows.at("doc-0").pending.is_none());
}
