/*
 * Tests change watching from the debounce queue up to real folders. DebounceQueue batches each
 * window's changed paths and releases them after a quiet period or a cap. fs_changed_payload turns
 * a batch into the docChanged / changedPaths / dirs payload a window gets, and the debounce thread
 * drops batches for windows that are gone. WatchFixture wires a store, watch channel, debounce
 * thread and Shell over a temp folder. Its HoldingHost can hold back blocking work, and tests wait
 * for a marker file's event instead of sleeping.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/grants.hpp"
#include "shell_fixture.hpp"
#include "watch/debounce.hpp"
#include "watch/watcher.hpp"

using namespace nw;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using test::FakeHost;
using test::put;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<fs::path>;

// Builds an expected payload in field order docChanged, changedPaths, dirs; tests compare dump()
// strings, so that order counts.
Value payload(bool doc_changed, const Paths& changed, const Paths& dirs) {
    Value v = Value::object();
    v["docChanged"] = doc_changed;
    v["changedPaths"] = Value::array();
    for (auto& p : changed) v["changedPaths"].push_back(p.string());
    v["dirs"] = Value::array();
    for (auto& p : dirs) v["dirs"].push_back(p.string());
    return v;
}

// A host whose blocking pool can be held back, to see what a command does
// before the work it hands to that pool has run.
struct HoldingHost : FakeHost {
    // While set, blocking work is queued instead of run inline.
    bool hold_blocking = false;
    std::deque<std::function<void()>> held_blocking;
    void run_blocking(std::function<void()> fn) override {
        if (!hold_blocking) return fn();
        held_blocking.push_back(std::move(fn));
    }
    // Pops before calling, so work queued by a running function is picked up by the same loop, in
    // FIFO order.
    void run_held_blocking() {
        while (!held_blocking.empty()) {
            auto fn = std::move(held_blocking.front());
            held_blocking.pop_front();
            fn();
        }
    }
};

// A shell whose debounce thread runs with the timing a test chooses, and
// which notes when each event left that thread.
struct WatchFixture {
    // Held through a shared_ptr by the emit lambda, so the debounce thread can still stamp after
    // the fixture is gone.
    struct Stamps {
        std::mutex m;
        std::vector<Clock::time_point> at;
    };

    fs::path dir, root;
    HoldingHost host;  // outlives the shell: the debounce thread may still be sending
    UpdateState updates;
    std::shared_ptr<Stamps> stamps = std::make_shared<Stamps>();
    std::shared_ptr<AppState> app;
    std::unique_ptr<Shell> shell;
    std::string win;

    // The root is canonicalised so expected paths are spelled as the watcher reports them. The
    // emit wrapper stamps the time, then forwards to the window.
    explicit WatchFixture(DebounceTiming timing = {}) {
        dir = test::make_temp_dir("nw-watch");
        fs::create_directory(dir / "root");
        root = fs::canonical(dir / "root");
        auto [tx, rx] = WatchChannel::make();
        app = std::make_shared<AppState>(std::move(tx), dir / "drafts", dir / "history",
                                         StoreHolder{Store{}, dir / "state.json"});
        FsEmit to_window = watcher_emitter(app);
        start_debounce_thread(std::move(rx), app,
                              [to_window, stamps = stamps](const std::string& label, const std::string& event,
                                                           const Value& p) {
                                  {
                                      std::lock_guard lk(stamps->m);
                                      stamps->at.push_back(Clock::now());
                                  }
                                  to_window(label, event, p);
                              },
                              timing);
        shell = std::make_unique<Shell>(Shell{host, app, updates});
        win = open(root);
    }
    // Shell and app are released before the temp dir is removed. host, declared earlier, is
    // destroyed after them.
    ~WatchFixture() {
        shell.reset();
        app.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string open(const fs::path& folder) {
        std::string label = prepare_window(*app, OpenTarget{OpenTarget::Folder{folder}});
        host.labels.push_back(label);
        return label;
    }

    // Runs a command on the fixture's window unless another is named, then drains the host so a
    // deferred answer arrives. "no answer" means the callback never ran.
    Result<Value> call(const std::string& name, json args, const std::string& window = {}) {
        CommandCall c;
        c.name = name;
        c.window = window.empty() ? win : window;
        c.args = std::move(args);
        std::optional<Result<Value>> got;
        dispatch_command(*shell, std::move(c), [&](Result<Value> r) { got = std::move(r); });
        host.drain();
        return got ? std::move(*got) : Result<Value>(Error{"no answer"});
    }

    void set_root(const std::optional<fs::path>& p, const std::string& window = {}) {
        auto r = call("set_root", {{"path", p ? json(p->string()) : json(nullptr)}}, window);
        ASSERT_TRUE(r.ok()) << r.error();
    }

    // The window's fs-changed payloads once one of them satisfies `want`.
    template <class Pred>
    std::vector<Value> changes_until(const std::string& label, Pred want) {
        // Keeps this window's fs-changed payloads in arrival order.
        auto mine = [&](const std::vector<FakeHost::Event>& evs) {
            std::vector<Value> out;
            for (auto& e : evs)
                if (e.label == label && e.name == "fs-changed") out.push_back(e.payload);
            return out;
        };
        auto evs = host.wait_for_events([&](const auto& evs) {
            for (auto& p : mine(evs))
                if (want(p)) return true;
            return false;
        });
        // Returns every payload for the window so far, not only the match; the EXPECT reports a
        // wait that ended without one.
        auto out = mine(evs);
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), want)) << "no matching fs-changed for " << label;
        return out;
    }
    std::vector<Value> changes_until(const std::string& label, const Value& exactly) {
        return changes_until(label, [&](const Value& p) { return p == exactly; });
    }

    // A change in its own folder marks "everything before this has arrived".
    std::vector<Value> mark(const std::string& label, const fs::path& marker_folder) {
        // The folder is created first, so the marker's event lists that folder in dirs.
        fs::create_directories(marker_folder);
        put(marker_folder / "marker.md", "m");
        return changes_until(label, [&](const Value& p) {
            return std::find(p["dirs"].begin(), p["dirs"].end(), Value(marker_folder.string())) != p["dirs"].end();
        });
    }

    Clock::time_point first_emit() {
        std::lock_guard lk(stamps->m);
        // at(0) throws if nothing has been emitted yet.
        return stamps->at.at(0);
    }
};

bool mentions(const std::vector<Value>& payloads, const fs::path& p) {
    // Substring search of the dump, so a folder matches any payload naming a path beneath it.
    for (auto& v : payloads)
        if (v.dump().find(p.string()) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(DebounceQueue, EachWindowWaitsForItsOwnQuietButNeverLongerThanTheCap) {
    const DebounceTiming timing{300ms, 3000ms};
    const auto t0 = Clock::time_point{} + 1h;
    using Due = std::vector<std::pair<std::string, std::set<fs::path>>>;

    {
        SCOPED_TRACE("a burst 20 ms apart is one flush, 300 ms after its last change");
        DebounceQueue q(timing);
        // Ten adds 20 ms apart end at 180 ms, so with 300 ms quiet the deadline is 480 ms. i % 3
        // names three files, merged into one set.
        for (int i = 0; i < 10; ++i) q.add("w", {fs::path("/r/f" + std::to_string(i % 3))}, t0 + i * 20ms);
        EXPECT_EQ(q.next_deadline(), t0 + 480ms);
        EXPECT_TRUE(q.take_due(t0 + 479ms).empty());
        EXPECT_EQ(q.take_due(t0 + 480ms), (Due{{"w", {"/r/f0", "/r/f1", "/r/f2"}}}));
        EXPECT_TRUE(q.empty());
        EXPECT_FALSE(q.next_deadline());
    }
    {
        SCOPED_TRACE("a busy window does not hold back a quiet one");
        DebounceQueue q(timing);
        q.add("quiet", {"/a"}, t0);
        // The busy window's last add at 1900 ms moves its deadline to 2200 ms, so at 300 ms only
        // the quiet window is due.
        for (int i = 0; i < 20; ++i) q.add("busy", {"/log"}, t0 + i * 100ms);
        EXPECT_EQ(q.take_due(t0 + 300ms), (Due{{"quiet", {"/a"}}}));
    }
    {
        SCOPED_TRACE("a file written all the time is flushed at the cap");
        DebounceQueue q(timing);
        // Adds every 100 ms up to 3000 ms keep pushing the quiet deadline, so the cap, 3000 ms
        // after the first add, decides.
        for (int i = 0; i <= 30; ++i) q.add("w", {"/log"}, t0 + i * 100ms);
        EXPECT_EQ(q.next_deadline(), t0 + 3000ms);
        EXPECT_EQ(q.take_due(t0 + 3000ms).size(), 1u);
        q.add("w", {"/log"}, t0 + 3100ms);  // a fresh batch starts its own cap
        // After the flush the next batch is timed from its own first add: 3100 + 300 = 3400 ms.
        EXPECT_EQ(q.next_deadline(), t0 + 3400ms);
    }
}

TEST(FsChangedPayload, TranslatesChangedPathsIntoTheWindowsDocumentsAndListings) {
    const fs::path base = test::make_temp_dir("nw-payload");
    const fs::path r = fs::canonical(base) / "real";
    fs::create_directories(r / "sub");
    fs::create_directory(fs::canonical(base) / "out");
    const fs::path out = fs::canonical(base) / "out";
    // Payload dirs must use this symlinked spelling (root_display), not the canonical one.
    fs::create_symlink(r, fs::canonical(base) / "shown");  // the folder as the user opened it
    const fs::path shown = fs::canonical(base) / "shown";
    put(r / "active.md", "a");
    put(out / "far.md", "f");

    WindowSnapshot w;
    w.documents = {{r / "gone.md", r / "gone.md"}, {out / "far.md", out / "far.md"}, {r / "active.md", r / "active.md"}};
    w.active_canonical = r / "active.md";
    w.root_display = shown;
    w.root_canonical = r;

    // The temporary file beside the active document adds nothing to the payload. A path given
    // through the shown spelling still maps to its listing. Paths come out sorted, so out/far.md
    // precedes real/active.md.
    struct Case {
        const char* what;
        std::set<fs::path> changed;
        Value want;
    } cases[] = {
        {"an atomic save over the active document",
         {r / ".active.md.1-1.tolva-tmp", r / "active.md"},
         payload(true, {r / "active.md"}, {shown})},
        {"a deleted background document, named through its folder",
         {r / "gone.md"},
         payload(false, {r / "gone.md"}, {shown})},
        {"a new file in a sub-folder, reported through the opened spelling",
         {shown / "sub" / "new.md"},
         payload(false, {}, {shown / "sub"})},
        {"a document outside the folder",
         {out / "far.md"},
         payload(false, {out / "far.md"}, {})},
        {"several at once: unique and sorted",
         {r / "sub" / "x.md", r / "active.md", r / "sub" / "y.md", out / "far.md"},
         payload(true, {out / "far.md", r / "active.md"}, {shown, shown / "sub"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fs_changed_payload(w, c.changed).dump(), c.want.dump());
    }

    // Without both spellings of an open folder there are no listings to refresh.
    w.root_canonical.reset();
    EXPECT_EQ(fs_changed_payload(w, {r / "sub" / "x.md"}).dump(), payload(false, {}, {}).dump());
    fs::remove_all(base);
}

TEST(DebounceThread, AWindowThatClosedBeforeTheFlushHearsNothing) {
    FakeHost host;
    auto [tx, rx] = WatchChannel::make();
    auto app = std::make_shared<AppState>(tx, "/nonexistent/drafts", "/nonexistent/history", StoreHolder{});
    app->windows.emplace("real", WindowDocState{});
    ASSERT_TRUE(start_debounce_thread(
        std::move(rx), app, [&host](const std::string& l, const std::string& e, const Value& p) { host.emit_to(l, e, p); },
        DebounceTiming{50ms, 500ms}));
    // "ghost" is not in app->windows, so only "real" hears its batch.
    tx.send({"ghost", {"/tmp/a"}});
    tx.send({"real", {"/tmp/b"}});
    auto evs = host.wait_for_events([](const auto& e) { return !e.empty(); });
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].label, "real");
    EXPECT_EQ(evs[0].name, "fs-changed");
}

TEST(FolderWatcher, ABurstInTheOpenFolderReachesTheWindowAsOneEventAfterTheQuiet) {
    // A long quiet, so a slow machine cannot split the burst.
    const DebounceTiming timing{1000ms, 10000ms};
    WatchFixture f(timing);
    fs::create_directory(f.root / "burst");
    fs::create_directory(f.root / "m");
    f.set_root(f.root);

    // Taken before each write, so after the loop it is the start of the last write.
    Clock::time_point before_last;
    for (int i = 0; i < 10; ++i) {
        before_last = Clock::now();
        put(f.root / "burst" / ("f" + std::to_string(i) + ".md"), "x");
        std::this_thread::sleep_for(20ms);
    }
    f.changes_until(f.win, payload(false, {}, {f.root / "burst"}));
    // The first emit came at least one quiet period after the last write began.
    EXPECT_GE(f.first_emit() - before_last, timing.quiet);

    auto all = f.mark(f.win, f.root / "m");
    // Exactly two events, the burst and the marker, so the ten writes stayed one batch.
    EXPECT_EQ(all.size(), 2u) << Value(all).dump();
}

TEST(FolderWatcher, ReportsDocumentsAndNewSubFoldersButNotReads) {
    WatchFixture f;
    const fs::path a = f.root / "a.md", b = f.root / "b.md";
    put(a, "a");
    put(b, "b");
    fs::create_directory(f.root / "m1");
    f.set_root(f.root);
    ASSERT_TRUE(f.call("read_document", {{"path", a.string()}, {"tabId", "t1"}}).ok());
    // b, read last, is the document whose change sets docChanged below.
    ASSERT_TRUE(f.call("read_document", {{"path", b.string()}, {"tabId", "t2"}}).ok());

    {
        SCOPED_TRACE("reading files is not a change");
        std::ifstream(a).get();
        std::ifstream(b).get();
        // check_document only reads, so it must not cause an event either.
        ASSERT_TRUE(f.call("check_document", json::object()).ok());
        auto seen = f.mark(f.win, f.root / "m1");
        EXPECT_EQ(Value(seen).dump(), Value::array({payload(false, {}, {f.root / "m1"})}).dump());
    }
    {
        SCOPED_TRACE("another program saves the active document atomically");
        put(f.root / ".b.tmp", "theirs");
        // The rename replaces b in one step, as an atomic save does.
        fs::rename(f.root / ".b.tmp", b);
        f.changes_until(f.win, payload(true, {b}, {f.root}));
    }
    {
        SCOPED_TRACE("a background document is deleted");
        fs::remove(a);
        f.changes_until(f.win, payload(false, {a}, {f.root}));
    }
    {
        SCOPED_TRACE("folders made after the watch began are watched, with what was put in them at once");
        // The nested folders and the file written at once must be reported. The later marker shows
        // z itself became watched.
        fs::create_directories(f.root / "x" / "y" / "z");
        put(f.root / "x" / "y" / "z" / "early.md", "e");
        f.changes_until(f.win, [&](const Value& p) { return mentions({p}, f.root / "x" / "y" / "z"); });
        f.mark(f.win, f.root / "x" / "y" / "z" / "later");
    }
}

TEST(FolderWatcher, LeavesOutSkippedFoldersAndWatchesOutsideDocumentsAlone) {
    WatchFixture f;
    // node_modules and .git are skipped, and so is docs/build: watched_folders lists docs but not
    // build.
    for (auto sub : {"docs", "node_modules/pkg", ".git/objects", "docs/build"}) fs::create_directories(f.root / sub);
    fs::create_directories(f.dir / "out" / "sub");
    const fs::path out = fs::canonical(f.dir / "out");
    const fs::path far = out / "far.md", hidden = f.root / ".git" / "notes.md";
    put(far, "f");
    put(hidden, "h");
    f.set_root(f.root);
    // Grants let documents in the outside folder and in skipped .git be read.
    grant_folder(*f.app, f.win, out);
    grant_folder(*f.app, f.win, f.root / ".git");
    ASSERT_TRUE(f.call("read_document", {{"path", far.string()}, {"tabId", "t1"}}).ok());
    ASSERT_TRUE(f.call("read_document", {{"path", hidden.string()}, {"tabId", "t2"}}).ok());

    // Each outside folder alone; a document in a skipped folder brings its own.
    EXPECT_EQ(watched_folders(*f.app, f.win), (Paths{out, f.root, f.root / ".git", f.root / "docs"}));

    put(f.root / "node_modules" / "pkg" / "x.js", "x");
    put(out / "sub" / "deeper.md", "d");
    fs::create_directory(f.root / "target");  // reported as the folder's change, never entered
    put(f.root / "target" / "y.md", "y");
    put(far, "changed");
    // The outside document's event comes first. The docs marker then bounds everything written
    // before it.
    auto seen = f.changes_until(f.win, [&](const Value& p) { return mentions({p}, far); });
    f.mark(f.win, f.root / "docs" / "m");
    seen = f.changes_until(f.win, [&](const Value& p) { return mentions({p}, f.root / "docs" / "m"); });
    EXPECT_FALSE(mentions(seen, f.root / "node_modules"));
    EXPECT_FALSE(mentions(seen, out / "sub"));
    EXPECT_FALSE(mentions(seen, f.root / "target" / "y.md"));
    // The four folders above plus docs/m, watched once created.
    EXPECT_EQ(watched_folders(*f.app, f.win).size(), 5u);  // docs/m joined

    // Closing the folder keeps only the documents' own folders.
    f.set_root(std::nullopt);
    EXPECT_EQ(watched_folders(*f.app, f.win), (Paths{out, f.root / ".git"}));
}

// set_root hands the walk of the new folder to the blocking pool, held here.
TEST(FolderWatcher, ANewFolderIsWalkedOffTheCommandWhileItsOpenDocumentIsWatchedAtOnce) {
    WatchFixture f;
    fs::create_directories(f.root / "a" / "b");
    const fs::path doc = f.root / "a" / "b" / "doc.md";
    put(doc, "d");
    f.host.hold_blocking = true;
    f.set_root(f.root);
    // Nothing is watched while the walk is held.
    EXPECT_EQ(watched_folders(*f.app, f.win), Paths{});
    ASSERT_EQ(f.host.held_blocking.size(), 1u);
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}, {"tabId", "t1"}}).ok());
    // One walk is pending however many commands asked for it; meanwhile the
    // document is watched through its own folder.
    EXPECT_EQ(f.host.held_blocking.size(), 1u);
    // The opened document's own folder is watched without waiting for the walk.
    EXPECT_EQ(watched_folders(*f.app, f.win), Paths{f.root / "a" / "b"});
    put(doc, "changed before the walk");
    f.changes_until(f.win, [&](const Value& p) { return mentions({p}, doc); });

    f.host.run_held_blocking();
    // After the walk, the root and each sub-folder are watched.
    EXPECT_EQ(watched_folders(*f.app, f.win), (Paths{f.root, f.root / "a", f.root / "a" / "b"}));
    // Later documents in the same folder need no walk.
    put(f.root / "a" / "other.md", "o");
    ASSERT_TRUE(f.call("read_document", {{"path", (f.root / "a" / "other.md").string()}, {"tabId", "t2"}}).ok());
    // No new blocking work: folder a was already watched by the walk.
    EXPECT_TRUE(f.host.held_blocking.empty());
    f.mark(f.win, f.root / "a" / "new");
}

TEST(FolderWatcher, FollowsTheWindowToItsNewFolderAndStopsWithTheWindow) {
    WatchFixture f;
    fs::create_directories(f.dir / "second");
    const fs::path second = fs::canonical(f.dir / "second");
    grant_folder(*f.app, f.win, second);
    f.set_root(f.root);
    // A second window on the same root keeps watching it after f.win moves away.
    const std::string other = f.open(f.root);
    f.set_root(f.root, other);
    f.set_root(second);
    // After moving, f.win watches only its new folder.
    EXPECT_EQ(watched_folders(*f.app, f.win), Paths{second});

    put(f.root / "old.md", "x");
    // The other window, still on root, hears the change.
    f.changes_until(other, payload(false, {}, {f.root}));
    auto seen = f.mark(f.win, second / "m");
    EXPECT_FALSE(mentions(seen, f.root / "old.md"));
    EXPECT_FALSE(mentions(seen, f.root));

    // Gone windows hear nothing more, while others on the same folder still do.
    forget_window(*f.app, other);
    // After other is forgotten, changes in root must not reach it, while f.win still hears second.
    put(f.root / "after.md", "x");
    put(second / "after.md", "x");
    f.changes_until(f.win, payload(false, {}, {second}));
    f.mark(f.win, second / "m2");
    // A snapshot of all events so far; none for the forgotten window may mention after.md.
    for (auto& e : f.host.events_now()) {
        if (e.label == other) {
            EXPECT_FALSE(mentions({e.payload}, f.root / "after.md")) << e.payload.dump();
        }
    }
}
