/*
 * Checks how Shell manages document windows. It covers labelled window builds through a host,
 * cascade placement, routing an opened path to an existing window or a new one, second-launch and
 * start-up arguments, and quitting. Fixture creates a temp directory with two documents, a folder
 * and a symlink, plus an AppState that a Shell shares with the host. Results come from what the
 * host records (labels, built windows, events, fronted windows, close requests and exit codes) and
 * from copies of app->windows entries taken under windows_mutex. spawn_window leaves the build in
 * host.queue until host.drain(), while open_window_now and start-up build at once.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "fake_host.hpp"
#include "files/paths.hpp"
#include "windows/windows.hpp"

namespace nw {
namespace {

using json = nlohmann::ordered_json;

using test::FakeHost;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "nw-windows-XXXXXX").string();
        // The canonical form makes the fixture's paths equal to the canonical forms the code under
        // test stores and grants.
        path = fs::canonical(mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Fixture {
    TempDir tmp;
    FakeHost host;
    UpdateState updates;
    // Members are built in declaration order. tmp, host, updates and app must therefore come
    // before shell, which binds to them.
    std::shared_ptr<AppState> app =
        std::make_shared<AppState>(WatchChannel::make().first, "/nonexistent/drafts", "/nonexistent/history", StoreHolder{});
    Shell shell{host, app, updates};

    fs::path a, b, dir, link;

    Fixture() {
        a = tmp.path / "a.md";
        b = tmp.path / "b.md";
        dir = tmp.path / "dir";
        link = tmp.path / "link.md";
        std::ofstream(a) << "a";
        std::ofstream(b) << "b";
        fs::create_directory(dir);
        // link.md points at a.md, so routing can be checked both through the display path and
        // through the canonical one.
        fs::create_symlink(a, link);
    }

    // A window the host has built and whose page has collected its target.
    std::string started(const std::function<void(WindowDocState&)>& shows = nullptr) {
        // Creates the window entry with an empty target, and pushing the label onto host.labels
        // records it as built.
        std::string label = prepare_window(*app, OpenTarget{});
        host.labels.push_back(label);
        std::lock_guard lk(app->windows_mutex);
        WindowDocState& w = app->windows.at(label);
        // Setting pending to Taken marks that the page has collected its target. Routing treats
        // such a "started" window differently from one still "starting" with its target in
        // pending.
        w.pending = OpenTarget{OpenTarget::Taken{}};
        // The callback runs while windows_mutex is held, so it can change the entry directly.
        if (shows) shows(w);
        return label;
    }
    // A window prepared and built whose page has not asked for its target yet.
    std::string starting(OpenTarget target) {
        // Unlike started, the target stays in pending, so the window still counts as starting.
        std::string label = prepare_window(*app, std::move(target));
        host.labels.push_back(label);
        return label;
    }

    WindowDocState entry(const std::string& label) {
        std::lock_guard lk(app->windows_mutex);
        // Returns a copy taken under the lock, so later assertions read a stable snapshot.
        return app->windows.at(label);
    }
};

OpenTarget draft(const std::string& id) { return OpenTarget{OpenTarget::Draft{id, "text"}}; }

// An expected point is physical / scale + 24 in each coordinate. For example, 100 / 1.5 + 24 =
// 90.67. When a coordinate ends up below -10000 after scaling, when the window is minimised, or
// when the position or scale is unknown or zero, there is no point to cascade from.
TEST(WindowPlacement, CascadeArithmetic) {
    using P = std::optional<WindowPoint>;
    struct Case {
        const char* name;
        std::optional<bool> minimised;
        P physical;
        std::optional<double> scale;
        P expected;
    } cases[] = {
        {"scaled", false, WindowPoint{100, 100}, 1.5, WindowPoint{100 / 1.5 + 24, 100 / 1.5 + 24}},
        {"unscaled", false, WindowPoint{0, 50}, 1.0, WindowPoint{24, 74}},
        {"unanswered minimised query counts as shown", std::nullopt, WindowPoint{10, 10}, 1.0, WindowPoint{34, 34}},
        {"exactly -10000 is still a place", false, WindowPoint{-20000, 0}, 2.0, WindowPoint{-9976, 24}},
        {"parked off screen", false, WindowPoint{-32000, -32000}, 1.0, std::nullopt},
        {"parked in one coordinate", false, WindowPoint{100, -10001}, 1.0, std::nullopt},
        {"minimised", true, WindowPoint{100, 100}, 1.0, std::nullopt},
        {"position unknown", false, std::nullopt, 1.0, std::nullopt},
        {"scale unknown", false, WindowPoint{100, 100}, std::nullopt, std::nullopt},
        {"nonsense scale", false, WindowPoint{100, 100}, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        P got = cascade_position(c.minimised, c.physical, c.scale);
        // The assert stops the case before the expected value is dereferenced when it is empty.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(got->x, c.expected->x);
            EXPECT_DOUBLE_EQ(got->y, c.expected->y);
        }
    }
    // Pins the rounded value of 100 / 1.5 + 24, which the table above spells as an expression.
    auto p = cascade_position(false, WindowPoint{100, 100}, 1.5);
    EXPECT_NEAR(p->x, 90.67, 0.005);
}

TEST(WindowPlacement, NewWindowsCascadeFromTheFocusedOneOnly) {
    Fixture f;
    std::string first = f.started();
    std::string second = f.started();
    // Only the focused window's position is used. first, at 300, would give a different point, so
    // it must be ignored.
    f.host.positions[first] = {300, 300};
    f.host.positions[second] = {100, 100};
    f.host.scale = 1.5;

    // Draining after each spawn builds that window before the focus or minimised state changes for
    // the next one.
    spawn_window(f.shell, OpenTarget{});  // nothing focused: centred
    f.host.drain();
    f.host.focused = {second};
    spawn_window(f.shell, OpenTarget{});
    f.host.drain();
    // second is still focused but now minimised, so the third window gets no position and is
    // centred.
    f.host.minimised = {second};
    spawn_window(f.shell, OpenTarget{});
    f.host.drain();

    ASSERT_EQ(f.host.windows.size(), 3u);
    EXPECT_FALSE(f.host.windows[0].position);
    ASSERT_TRUE(f.host.windows[1].position);
    EXPECT_NEAR(f.host.windows[1].position->x, 90.67, 0.005);
    EXPECT_NEAR(f.host.windows[1].position->y, 90.67, 0.005);
    EXPECT_FALSE(f.host.windows[2].position);
}

// With nothing focused, each window opened at once cascades from the one opened before it: 250 +
// 24 = 274, then 274 + 24 = 298. At scale 2.0 the centre is not divided by the scale.
TEST(WindowPlacement, WindowsOpenedTogetherAtStartEachCascadeFromThePreviousOne) {
    Fixture f;
    f.host.centre = WindowPoint{250, 120};
    f.host.scale = 2.0;
    open_window_now(f.shell, draft("d1"));
    open_window_now(f.shell, draft("d2"));
    open_window_now(f.shell, OpenTarget{OpenTarget::Folder{f.dir}});

    ASSERT_EQ(f.host.windows.size(), 3u);
    EXPECT_FALSE(f.host.windows[0].position) << "the first is centred";
    ASSERT_TRUE(f.host.windows[1].position);
    ASSERT_TRUE(f.host.windows[2].position);
    EXPECT_DOUBLE_EQ(f.host.windows[1].position->x, 274);
    EXPECT_DOUBLE_EQ(f.host.windows[1].position->y, 144);
    EXPECT_DOUBLE_EQ(f.host.windows[2].position->x, 298);
    EXPECT_DOUBLE_EQ(f.host.windows[2].position->y, 168);

    // A focused window still comes first.
    f.host.focused = {"doc-0"};
    open_window_now(f.shell, OpenTarget{});
    EXPECT_DOUBLE_EQ(f.host.windows[3].position->x, 274);
}

// doc-1's build fails, so an error line goes to stderr and no entry remains. Its number stays
// used, and the next window is doc-2.
TEST(WindowLifecycle, LabelsCountUpAndAFailedBuildLeavesNothingButItsNumber) {
    Fixture f;
    f.host.failing_builds = {"doc-1"};
    testing::internal::CaptureStderr();
    open_window_now(f.shell, OpenTarget{});
    open_window_now(f.shell, OpenTarget{OpenTarget::Folder{f.dir}});
    open_window_now(f.shell, OpenTarget{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create window doc-1: no display\n");

    EXPECT_EQ(f.host.labels, (std::vector<std::string>{"doc-0", "doc-2"}));
    std::lock_guard lk(f.app->windows_mutex);
    EXPECT_EQ(f.app->windows.size(), 2u);
    EXPECT_FALSE(f.app->windows.contains("doc-1"));
}

// The file target goes through link.md, and the grants hold the canonical a.md and its canonical
// parent folder.
TEST(WindowLifecycle, PreparedWindowsHoldAndAreGrantedTheirTarget) {
    Fixture f;
    std::string folder = prepare_window(*f.app, OpenTarget{OpenTarget::Folder{f.dir}});
    std::string file = prepare_window(*f.app, OpenTarget{OpenTarget::File{f.link, std::nullopt}});
    std::string none = prepare_window(*f.app, OpenTarget{});

    EXPECT_EQ(f.entry(folder).pending, OpenTarget{OpenTarget::Folder{f.dir}});
    EXPECT_EQ(f.entry(folder).granted_folders, std::vector<fs::path>{f.dir});
    // A document opens its folder to the window as well, both canonical.
    EXPECT_EQ(f.entry(file).granted_folders, std::vector<fs::path>{f.tmp.path});
    EXPECT_EQ(f.entry(file).granted_files, std::vector<fs::path>{f.a});
    EXPECT_TRUE(f.entry(none).granted_folders.empty());
    EXPECT_TRUE(f.entry(none).granted_files.empty());
}

// The entry exists as soon as spawn_window returns, so has_windows is already true although
// nothing has been built.
TEST(WindowLifecycle, SpawnReturnsBeforeTheBuildAndTheEntryExistsMeanwhile) {
    Fixture f;
    spawn_window(f.shell, OpenTarget{});
    EXPECT_TRUE(f.host.windows.empty());
    EXPECT_TRUE(has_windows(*f.app));
    f.host.drain();
    ASSERT_EQ(f.host.windows.size(), 1u);
    EXPECT_EQ(f.host.windows[0].label, "doc-0");
}

// Folders and existing files ending in .md are droppable, with the extension matched in any case,
// while a .png or a missing file is not.
TEST(WindowLifecycle, IsDroppable) {
    Fixture f;
    std::ofstream(f.tmp.path / "UP.MD") << "x";
    std::ofstream(f.tmp.path / "pic.png") << "x";
    EXPECT_TRUE(is_droppable(f.dir));
    EXPECT_TRUE(is_droppable(f.a));
    EXPECT_TRUE(is_droppable(f.tmp.path / "UP.MD"));
    EXPECT_FALSE(is_droppable(f.tmp.path / "pic.png"));
    EXPECT_FALSE(is_droppable(f.tmp.path / "missing.md"));
}

// --- routing ------------------------------------------------------------------

enum class Outcome { HandOver, Ask, ShowTab, NewWindow };

// One routing scenario. HandOver gives the path to a starting window with no event. Ask sends an
// open-path event and brings the window to the front. ShowTab brings forward the window that
// already holds the document. NewWindow builds a window with the path as its target.
struct RouteCase {
    const char* name;
    // Builds the windows; returns nothing, labels are doc-0, doc-1, ... in order.
    std::function<void(Fixture&)> setup;
    std::function<fs::path(Fixture&)> path;
    Outcome outcome;
    std::string window;  // the chosen window (for NewWindow: the new label)
    std::optional<std::string> tab_id = std::nullopt;  // ShowTab: the event's tab id, nullopt for none
};

fs::path doc_a(Fixture& f) { return f.a; }
fs::path folder(Fixture& f) { return f.dir; }

// The function-local static builds the table once, on the first call.
const std::vector<RouteCase>& route_cases() {
    static const std::vector<RouteCase> cases = {
        // Folders.
        {"folder: a window still starting empty takes it", [](Fixture& f) { f.started(); f.starting(OpenTarget{}); },
         folder, Outcome::HandOver, "doc-1"},
        {"folder: an idle started window is asked", [](Fixture& f) { f.started(); }, folder, Outcome::Ask, "doc-0"},
        {"folder: the idle window is found past a busy one",
         [](Fixture& f) {
             // Showing b makes doc-0 busy, so the folder passes it by for the idle doc-1.
             f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
             f.started();
         },
         folder, Outcome::Ask, "doc-1"},
        {"folder: a window showing a document is not disturbed",
         [](Fixture& f) { f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; }); }, folder,
         Outcome::NewWindow, "doc-1"},
        {"folder: an inactive draft tab counts as showing something",
         [](Fixture& f) { f.started([](WindowDocState& w) { w.tabs["t1"].draft_id = "d1"; }); }, folder,
         Outcome::NewWindow, "doc-1"},
        {"folder: an open folder counts as showing something",
         [](Fixture& f) { f.started([&](WindowDocState& w) { w.root_display = w.root_canonical = f.dir; }); }, folder,
         Outcome::NewWindow, "doc-1"},
        {"folder: queued paths count as showing something",
         [](Fixture& f) { f.started([&](WindowDocState& w) { w.queued_paths = {f.b}; }); }, folder,
         Outcome::NewWindow, "doc-1"},
        {"folder: never queued into a window starting with a draft",
         [](Fixture& f) { f.starting(draft("d1")); }, folder, Outcome::NewWindow, "doc-1"},
        {"folder: no window at all", [](Fixture&) {}, folder, Outcome::NewWindow, "doc-0"},
        {"folder: first means opened first, not sorted by text",
         [](Fixture& f) {
             // The labels become doc-9 and doc-10, and "doc-10" sorts before "doc-9" as text. The
             // expected doc-9 therefore shows that opening order decides.
             f.app->window_counter = 9;
             f.started();  // doc-9
             f.started();  // doc-10
         },
         folder, Outcome::Ask, "doc-9"},

        // Documents.
        {"document: held in an inactive tab of another window",
         [](Fixture& f) {
             f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
             // doc-1's active tab t1 is empty, and the document sits in the inactive tab t2, so t2
             // is the id sent.
             f.started([&](WindowDocState& w) {
                 w.active_tab = "t1";
                 w.tabs["t1"] = TabState{};
                 w.tabs["t2"].doc_path = f.a;
                 w.tabs["t2"].doc_canonical = f.a;
             });
         },
         doc_a, Outcome::ShowTab, "doc-1", "t2"},
        {"document: the active document of the window",
         [](Fixture& f) {
             // The document is in the active fields, so the event carries the active tab id, t7.
             f.started([&](WindowDocState& w) {
                 w.doc_path = w.doc_canonical = f.a;
                 w.active_tab = "t7";
             });
         },
         doc_a, Outcome::ShowTab, "doc-0", "t7"},
        {"document: active before the page reported tabs: focus only",
         [](Fixture& f) { f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.a; }); }, doc_a,
         Outcome::ShowTab, "doc-0", std::nullopt},
        {"document: found by its canonical form through a link",
         [](Fixture& f) {
             f.started([&](WindowDocState& w) {
                 w.doc_path = f.link;
                 w.doc_canonical = f.a;
                 w.active_tab = "t1";
             });
         },
         doc_a, Outcome::ShowTab, "doc-0", "t1"},
        {"document: found by display path when no canonical form is kept",
         [](Fixture& f) {
             f.started([&](WindowDocState& w) {
                 w.doc_path = f.a;
                 w.active_tab = "t1";
             });
         },
         doc_a, Outcome::ShowTab, "doc-0", "t1"},
        {"document: the active tab's stale map copy is not a holder",
         [](Fixture& f) {
             f.started([&](WindowDocState& w) {
                 w.active_tab = "t1";
                 // For the active tab, only the active fields count: they show b, so this window
                 // does not hold a and is asked instead.
                 w.tabs["t1"].doc_path = f.a;  // shown before; the tab now shows b
                 w.doc_path = w.doc_canonical = f.b;
             });
         },
         doc_a, Outcome::Ask, "doc-0"},
        {"document: a window still starting empty takes it",
         [](Fixture& f) {
             f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
             f.starting(OpenTarget{});
         },
         doc_a, Outcome::HandOver, "doc-1"},
        {"document: the focused started window is asked, whatever it shows",
         [](Fixture& f) {
             f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
             f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
             f.host.focused = {"doc-1"};
         },
         doc_a, Outcome::Ask, "doc-1"},
        {"document: without focus the first started window is asked",
         [](Fixture& f) {
             // doc-0 is focused but still starting, so it is passed over, and doc-1 is the first
             // started window.
             f.starting(draft("d1"));
             f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
             f.started();
             f.host.focused = {"doc-0"};  // focused, but still starting
         },
         doc_a, Outcome::Ask, "doc-1"},
        {"document: every window starting with its own target: queued into the first",
         [](Fixture& f) {
             // Both windows hold a draft target, so the path joins doc-0's queued_paths and no new
             // window is made.
             f.starting(draft("d1"));
             f.starting(draft("d2"));
         },
         doc_a, Outcome::HandOver, "doc-0"},
        {"document: no window at all", [](Fixture&) {}, doc_a, Outcome::NewWindow, "doc-0"},
        {"document: a missing path is routed as a document",
         [](Fixture& f) { f.started(); }, [](Fixture& f) { return f.tmp.path / "gone" / "x.md"; }, Outcome::Ask,
         "doc-0"},
    };
    return cases;
}

TEST(RouteOpenPath, DecisionTable) {
    for (const RouteCase& c : route_cases()) {
        // Each case runs twice with a fresh Fixture: once building windows at once and once
        // through spawn_window.
        for (bool synchronous : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (synchronous ? " (sync)" : " (spawn)"));
            Fixture f;
            c.setup(f);
            const fs::path path = c.path(f);
            // A missing path is not a directory, so it is expected as a File target.
            const bool is_dir = fs::is_directory(path);
            // A window that does not exist yet, as in the NewWindow cases, is compared against a
            // default WindowDocState.
            const auto before = [&] {
                std::lock_guard lk(f.app->windows_mutex);
                auto it = f.app->windows.find(c.window);
                return it == f.app->windows.end() ? WindowDocState() : it->second;
            }();
            const std::size_t windows_before = f.host.labels.size();

            route_open_path(f.shell, path, synchronous);

            // Nothing is built later except what spawn_window queued.
            const bool queued = !f.host.queue.empty();
            f.host.drain();
            const WindowDocState after = f.entry(c.window);
            const OpenTarget target =
                is_dir ? OpenTarget{OpenTarget::Folder{path}} : OpenTarget{OpenTarget::File{path, std::nullopt}};

            switch (c.outcome) {
                case Outcome::HandOver:
                    EXPECT_TRUE(f.host.events.empty());
                    EXPECT_TRUE(f.host.fronted.empty());
                    // A window starting empty takes the path as its pending target. A window
                    // already holding a target keeps it and gets the path in queued_paths.
                    if (before.pending.is_none()) {
                        EXPECT_EQ(after.pending, target);
                        EXPECT_TRUE(after.queued_paths.empty());
                    } else {
                        EXPECT_EQ(after.pending, before.pending);
                        EXPECT_EQ(after.queued_paths, std::vector<fs::path>{path});
                    }
                    break;
                case Outcome::Ask:
                    EXPECT_EQ(f.host.events,
                              (std::vector<FakeHost::Event>{{c.window, "open-path",
                                                             json{{"path", path.string()}, {"isDir", is_dir}}}}));
                    EXPECT_EQ(f.host.fronted, std::vector<std::string>{c.window});
                    EXPECT_EQ(after.pending, before.pending);
                    break;
                case Outcome::ShowTab:
                    // tabId is present only when the holding window has reported an active or
                    // inactive tab id for the document.
                    if (c.tab_id) {
                        EXPECT_EQ(f.host.events,
                                  (std::vector<FakeHost::Event>{
                                      {c.window, "open-path",
                                       json{{"path", path.string()}, {"isDir", false}, {"tabId", *c.tab_id}}}}));
                    } else {
                        EXPECT_TRUE(f.host.events.empty());
                    }
                    EXPECT_EQ(f.host.fronted, std::vector<std::string>{c.window});
                    // The window already has the document: no new grant.
                    EXPECT_EQ(after.granted_files, before.granted_files);
                    break;
                case Outcome::NewWindow:
                    EXPECT_TRUE(f.host.events.empty());
                    // Start-up builds run at once and leave nothing queued, while spawned builds
                    // wait in the queue until drain.
                    EXPECT_EQ(queued, !synchronous) << "spawned windows are built later, start-up ones at once";
                    ASSERT_EQ(f.host.labels.size(), windows_before + 1);
                    EXPECT_EQ(f.host.labels.back(), c.window);
                    EXPECT_EQ(after.pending, target);
                    break;
            }
            if (c.outcome != Outcome::NewWindow) {
                EXPECT_FALSE(queued);
                EXPECT_EQ(f.host.labels.size(), windows_before);
            }
            // Whoever takes the path may now reach it.
            if (c.outcome != Outcome::ShowTab && fs::exists(path)) {
                if (is_dir) EXPECT_EQ(after.granted_folders, std::vector<fs::path>{path});
                else EXPECT_EQ(after.granted_files, std::vector<fs::path>{path});
            }
        }
    }
}

// --- second launch, start-up, quitting and the last window -----------------------------

TEST(SecondInstance, ArgumentsResolveAgainstTheSecondLaunchsFolder) {
    Fixture f;
    f.started([&](WindowDocState& w) { w.doc_path = w.doc_canonical = f.b; });
    // Relative arguments resolve against tmp.path. The flag and the missing nothing.md give no
    // event and no window, a.md goes to the started window, and dir gets doc-1.
    on_second_instance(f.shell, {"notewisp", "--new-window", "a.md", "nothing.md", "dir"}, f.tmp.path);
    f.host.drain();
    // The document goes to the started window; the folder gets its own window.
    ASSERT_EQ(f.host.events.size(), 1u);
    EXPECT_EQ(f.host.events[0], (FakeHost::Event{"doc-0", "open-path", json{{"path", f.a.string()}, {"isDir", false}}}));
    EXPECT_EQ(f.host.labels, (std::vector<std::string>{"doc-0", "doc-1"}));
    EXPECT_EQ(f.entry("doc-1").pending, OpenTarget{OpenTarget::Folder{f.dir}});
}

TEST(SecondInstance, NothingUsableOpensExactlyOneEmptyWindow) {
    // Neither list names a droppable path (the flag is skipped, missing.md does not exist, pic.png
    // is not a document), so each case opens one empty window.
    for (std::vector<std::string> args : {std::vector<std::string>{"notewisp"},
                                          std::vector<std::string>{"notewisp", "-x", "missing.md", "pic.png"}}) {
        Fixture f;
        std::ofstream(f.tmp.path / "pic.png") << "x";
        f.started();
        on_second_instance(f.shell, args, f.tmp.path);
        // No event is sent, and the new window only appears after drain, which shows it was
        // spawned.
        EXPECT_TRUE(f.host.events.empty());
        f.host.drain();
        EXPECT_EQ(f.host.labels, (std::vector<std::string>{"doc-0", "doc-1"}));
        EXPECT_TRUE(f.entry("doc-1").pending.is_none());
    }
}

TEST(StartupWindows, ArgumentsDecideTheFirstWindows) {
    {
        Fixture f;
        open_startup_windows(f.shell, {"notewisp"}, f.tmp.path);
        EXPECT_EQ(f.host.labels, std::vector<std::string>{"doc-0"});
        EXPECT_TRUE(f.entry("doc-0").pending.is_none());
    }
    {
        Fixture f;
        open_startup_windows(f.shell, {"notewisp", "a.md"}, f.tmp.path);
        // No window is queued, and the file becomes the first window's target instead of opening a
        // separate empty window.
        EXPECT_TRUE(f.host.queue.empty()) << "start-up builds on the calling thread";
        EXPECT_EQ(f.host.labels, std::vector<std::string>{"doc-0"}) << "no extra empty window";
        EXPECT_EQ(f.entry("doc-0").pending, (OpenTarget{OpenTarget::File{f.a, std::nullopt}}));
    }
    {
        // Restored drafts: a document joins the first draft window's queue, a
        // folder gets a window of its own.
        Fixture f;
        // Both windows are still starting with drafts. a.md therefore joins doc-0's queue, while
        // dir gets a window of its own.
        f.starting(draft("d1"));
        f.starting(draft("d2"));
        open_startup_windows(f.shell, {"notewisp", "a.md", "dir"}, f.tmp.path);
        EXPECT_EQ(f.entry("doc-0").queued_paths, std::vector<fs::path>{f.a});
        EXPECT_EQ(f.host.labels, (std::vector<std::string>{"doc-0", "doc-1", "doc-2"}));
        EXPECT_EQ(f.entry("doc-2").pending, OpenTarget{OpenTarget::Folder{f.dir}});
    }
}

TEST(Quitting, QuitAllAsksEveryWindowAndGuardedOnesAreToldItIsAQuit) {
    Fixture f;
    std::string guarded = f.started([](WindowDocState& w) { w.close_guard = true; });
    std::string plain = f.started();

    // on_close_requested returns false for a guarded window and sends it close-requested, while an
    // unguarded or unknown label may close.
    EXPECT_TRUE(on_close_requested(f.shell, plain));
    EXPECT_FALSE(on_close_requested(f.shell, guarded));
    EXPECT_TRUE(on_close_requested(f.shell, "doc-99")) << "no entry: unguarded";

    // quit_all sets quitting and sends a close request to each window in the order they were
    // opened, and the windows themselves decide whether to close.
    quit_all(f.shell);
    EXPECT_TRUE(f.app->quitting);
    EXPECT_EQ(f.host.close_requests, (std::vector<std::string>{guarded, plain}));
    EXPECT_TRUE(f.host.exits.empty()) << "quit_all closes nothing by itself";

    // Once quitting is set, the guarded window's event carries quitting true.
    EXPECT_FALSE(on_close_requested(f.shell, guarded));
    EXPECT_EQ(f.host.events, (std::vector<FakeHost::Event>{{guarded, "close-requested", json{{"quitting", false}}},
                                                           {guarded, "close-requested", json{{"quitting", true}}}}));
}

TEST(Quitting, QuitWithNoWindowExitsAtOnce) {
    Fixture f;
    // With no window to ask, quit_all exits with code 0 straight away.
    quit_all(f.shell);
    EXPECT_EQ(f.host.exits, std::vector<int>{0});
}

TEST(Quitting, TheLastWindowGoingEndsTheProgramUnlessAnotherIsStillComing) {
    Fixture f;
    std::string first = f.started();
    // The spawned entry exists before it is built, so it counts as a window still to come.
    spawn_window(f.shell, OpenTarget{});  // prepared, not built yet

    // Destroying a window removes its entry, and the program exits only if no entry is left.
    on_window_destroyed(f.shell, first);
    EXPECT_TRUE(f.host.exits.empty()) << "a window being built keeps the program alive";
    EXPECT_FALSE(f.app->windows.contains(first));

    f.host.drain();
    on_window_destroyed(f.shell, "doc-1");
    EXPECT_EQ(f.host.exits, std::vector<int>{0});
}

TEST(Quitting, RestartWithNothingToInstallKeepsOneFreshWindow) {
    Fixture f;
    std::string only = f.started();
    // With quitting set and restart_requested true, destroying the last window spawns a fresh one
    // instead of exiting, and clears quitting.
    f.app->quitting = true;
    f.updates.restart_requested = true;

    on_window_destroyed(f.shell, only);
    EXPECT_TRUE(f.host.exits.empty());
    EXPECT_FALSE(f.app->quitting);
    f.host.drain();
    EXPECT_EQ(f.host.windows.back().label, "doc-1");
}

}  // namespace
}  // namespace nw
