/*
 * Tests for the shell's command dispatch, each run through a test fixture that opens a window,
 * calls commands by name with JSON arguments, and checks the reply or error. They cover exact name
 * lookup, the wording of argument errors, the window_init payload and its one-time parts, and the
 * window commands for title, close guard, quit and close. They also cover how reading positions
 * and page settings are stored under a shared size bound, how get_setting answers, and how deeply
 * nested arguments are refused. Stored state is read under the app's `windows_mutex` or
 * `store_mutex`, the same locks the commands take.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

#include "core/json_limits.hpp"
#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/window_commands.hpp"
#include "shell_fixture.hpp"
#include "files/paths.hpp"
#include "main/startup.hpp"
#include "windows/windows.hpp"

using namespace nw;
using json = nlohmann::json;

namespace {

using Fixture = test::ShellFixture;

// Keys come out in the order `items()` yields them, so the window_init tests below check both
// which keys are present and their order.
std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> out;
    for (auto& [k, _] : v.items()) out.push_back(k);
    return out;
}

}  // namespace

// The table must hold 68 distinct names, each 6 to 19 characters long, and lookup must match a
// name exactly.
TEST(Dispatch, KnowsExactlyTheSixtyEightNamesAndNothingLikeThem) {
    const auto& names = command_names();
    EXPECT_EQ(names.size(), 68u);
    // Copying into a set removes duplicates, so a repeated entry would make this size fall below
    // 68.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 68u);
    for (auto n : names) {
        EXPECT_GE(n.size(), 6u) << n;
        EXPECT_LE(n.size(), 19u) << n;
    }

    Fixture f;
    f.open();
    // Each is a near miss: a capital letter, a trailing space, a prefix one letter short, the
    // empty string, and a 29-character name past the 19-character maximum.
    for (const char* name : {"nope", "Window_init", "window_init ", "window_ini", "", "x_very_long_command_name_here"}) {
        auto r = f.call(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
    }
    // A real command still succeeds, so the failures above come from name lookup and not from a
    // broken fixture.
    EXPECT_TRUE(f.call("test_report", {{"result", "ok"}}).ok());
}

TEST(Dispatch, ArgumentErrorsNameTheKeyTheCommandAndTheCause) {
    Fixture f;
    f.open();
    struct Case {
        const char* name;
        json args;
        std::string expected;  // prefix
    } cases[] = {
        {"set_close_guard", json::object(),
         "invalid args `guard` for command `set_close_guard`: command set_close_guard missing required key guard"},
        {"set_close_guard", {{"guard", "yes"}}, "invalid args `guard` for command `set_close_guard`: invalid type: string"},
        {"set_title", {{"title", nullptr}}, "invalid args `title` for command `set_title`: invalid type: null"},
        {"set_title", {{"title", 5}}, "invalid args `title` for command `set_title`: invalid type: integer"},
        {"remember_position", {{"position", 1}},
         "invalid args `path` for command `remember_position`: command remember_position missing required key path"},
        {"remember_position", {{"path", "/a.md"}},
         "invalid args `position` for command `remember_position`: command remember_position missing required key "
         "position"},
        {"set_setting", {{"key", 1}, {"value", 2}}, "invalid args `key` for command `set_setting`: invalid type"},
        {"remember_position", {{"path", std::string("/a\0b.md", 7)}, {"position", 1}},
         "invalid args `path` for command `remember_position`: "},
    };
    // Only the expected prefix is compared, since some causes carry detail after it. The case with
    // only a position shows that path is checked and reported before position.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.args.dump());
        auto r = f.call(c.name, c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected) << r.error();
    }

    // `call_raw` sends a bytes payload instead of JSON, and the error says so in words different
    // from a missing key.
    auto raw = f.call_raw("set_close_guard", "\x01\x02");
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error(),
              "invalid args `guard` for command `set_close_guard`: command set_close_guard expected a value for key "
              "guard but the IPC call used a bytes payload");

    // A refused call changes nothing.
    std::lock_guard lk(f.app->windows_mutex);
    // `doc-0` is the window `f.open()` made: none of the refused set_close_guard calls above
    // turned its guard on.
    EXPECT_FALSE(f.app->windows.at("doc-0").close_guard);
}

// The startup target and the queued paths are handed out once per window. Settings whose names
// look secret are left out of the payload.
TEST(WindowInit, PayloadOrderTargetsTakenOnceAndSecretsKeptInside) {
    Fixture f;
    std::string file_win = f.open(OpenTarget{OpenTarget::File{"/notes/a.md", std::nullopt}});
    std::string source_win = f.open(OpenTarget{OpenTarget::File{"/notes/b.md", "source"}});
    {
        std::lock_guard lk(f.app->store_mutex);
        auto& s = f.app->store.store;
        // Only apiKe, secretary, theme and tokens reach the payload below. The five other names
        // are filtered out, while these near misses stay.
        for (const char* k : {"ai.apiKey", "voice.apiKey", "myApiKeyX", "service.token", "ClientSecret", "tokens",
                              "secretary", "apiKe", "theme"})
            s.settings[k] = k;
        s.recent_files = {"/notes/a.md"};
        s.recent_folders = {"/notes"};
    }
    {
        std::lock_guard lk(f.app->windows_mutex);
        // Paths queued for the window before its init come back once as `queuedPaths`.
        f.app->windows.at(file_win).queued_paths = {"/notes/c.md"};
    }

    auto first = f.call("window_init", json::object(), file_win);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"startup", "queuedPaths", "settings", "recentFiles",
                                                           "recentFolders", "pinnedFiles", "platform"}));
    EXPECT_EQ((*first)["startup"].dump(), R"({"kind":"file","path":"/notes/a.md"})");  // no "mode" key at all
    EXPECT_EQ((*first)["queuedPaths"].dump(), R"(["/notes/c.md"])");
    // The settings keys come out sorted, not in the order they were set.
    EXPECT_EQ(keys_of((*first)["settings"]), (std::vector<std::string>{"apiKe", "secretary", "theme", "tokens"}));
    EXPECT_EQ((*first)["recentFiles"].dump(), R"(["/notes/a.md"])");
    EXPECT_EQ((*first)["recentFolders"].dump(), R"(["/notes"])");
    EXPECT_EQ((*first)["platform"], "linux");

    // Storing null for theme shows that the second payload reads the current store and not a copy
    // taken at the first init.
    ASSERT_TRUE(f.call("set_setting", {{"key", "theme"}, {"value", nullptr}}, file_win).ok());
    auto second = f.call("window_init", json::object(), file_win);
    // The startup target was taken by the first init, so the same window now starts empty and its
    // queue is drained.
    EXPECT_EQ((*second)["startup"].dump(), R"({"kind":"empty"})");
    EXPECT_EQ((*second)["queuedPaths"].dump(), "[]");
    EXPECT_TRUE((*second)["settings"]["theme"].is_null());

    // A file target opened with a mode carries it as `mode`; without one the key is absent, as
    // checked above.
    EXPECT_EQ((*f.call("window_init", json::object(), source_win))["startup"].dump(),
              R"({"kind":"file","path":"/notes/b.md","mode":"source"})");
    // A window the shell has no state for starts empty.
    EXPECT_EQ((*f.call("window_init", json::object(), "doc-99"))["startup"].dump(), R"({"kind":"empty"})");
}

// A draft startup also records the draft id on the window and on whichever tab is active at init.
TEST(WindowInit, DraftTargetBindsItsIdToTheActiveTab) {
    Fixture f;
    std::string w = f.open(OpenTarget{OpenTarget::Draft{"1700000000000-42", "# 草稿"}});
    {
        std::lock_guard lk(f.app->windows_mutex);
        // The tab is made active before window_init, because the id is bound to the tab that is
        // active when init runs.
        switch_tab(f.app->windows.at(w), "tab-1");
    }
    auto r = f.call("window_init", json::object(), w);
    EXPECT_EQ((*r)["startup"].dump(), R"({"kind":"draft","id":"1700000000000-42","content":"# 草稿"})");
    std::lock_guard lk(f.app->windows_mutex);
    auto& st = f.app->windows.at(w);
    EXPECT_EQ(st.draft_id, "1700000000000-42");
    EXPECT_EQ(st.tabs.at("tab-1").draft_id, "1700000000000-42");
}

// `f.host` records what the commands ask of the windowing layer, so titles, destroyed windows,
// close requests and events can be inspected.
TEST(WindowCommands, TitleGuardQuitAndClose) {
    Fixture f;
    std::string w = f.open();
    EXPECT_TRUE(f.call("set_title", {{"title", "a.md - NoteWisp"}}, w).ok());
    EXPECT_EQ(f.host.titles.at(w), "a.md - NoteWisp");

    EXPECT_TRUE(f.call("set_close_guard", {{"guard", true}}, w).ok());
    {
        std::lock_guard lk(f.app->windows_mutex);
        EXPECT_TRUE(f.app->windows.at(w).close_guard);
    }
    // `quitting` is set directly so that cancel_quit's effect on it can be seen.
    f.app->quitting = true;
    EXPECT_TRUE(f.call("cancel_quit", json::object(), w).ok());
    EXPECT_FALSE(f.app->quitting);

    // Destroyed at once, guard or not, with no close request.
    EXPECT_TRUE(f.call("close_window", json::object(), w).ok());
    EXPECT_EQ(f.host.destroyed, std::vector<std::string>{w});
    EXPECT_TRUE(f.host.close_requests.empty());
    EXPECT_TRUE(f.host.events.empty());
}

// Positions form an ordered list with the newest at the back, capped at 300. After 301 calls,
// `/notes/0.md` has fallen off the front.
TEST(WindowCommands, RememberPositionKeepsOneEntryPerFileAndTheNewest300) {
    Fixture f;
    f.open();
    for (int i = 0; i < 301; ++i)
        ASSERT_TRUE(f.call("remember_position", {{"path", "/notes/" + std::to_string(i) + ".md"}, {"position", i}}).ok());
    {
        std::lock_guard lk(f.app->store_mutex);
        auto& p = f.app->store.store.positions;
        ASSERT_EQ(p.size(), 300u);
        EXPECT_EQ(p.front().first, "/notes/1.md");
        EXPECT_EQ(p.back().first, "/notes/300.md");
    }
    // `/notes//5.md/` names the same file as `/notes/5.md` under `same_path`. The old entry goes,
    // the new spelling and value go to the back, and the count stays 300.
    ASSERT_TRUE(f.call("remember_position", {{"path", "/notes//5.md/"}, {"position", {{"top", 9}}}}).ok());
    std::lock_guard lk(f.app->store_mutex);
    auto& p = f.app->store.store.positions;
    EXPECT_EQ(p.size(), 300u);
    EXPECT_EQ(p.back().first, "/notes//5.md/");
    EXPECT_EQ(p.back().second, json({{"top", 9}}));
    EXPECT_EQ(std::count_if(p.begin(), p.end(), [](auto& e) { return same_path(e.first, "/notes/5.md"); }), 1);
    // state.json keeps the spelling as it was given, not a normalised one.
    EXPECT_NE(f.state_json().find("\"/notes//5.md/\""), std::string::npos);
}

TEST(WindowCommands, SetSettingStoresPageKeysAndRefusesShellOwnedOnes) {
    Fixture f;
    f.open();
    ASSERT_TRUE(f.call("set_setting", {{"key", "zeta"}, {"value", 1}}).ok());
    ASSERT_TRUE(f.call("set_setting", {{"key", "panelLayout"}, {"value", {{"left", 260}, {"ratio", 0.5}}}}).ok());
    ASSERT_TRUE(f.call("set_setting", {{"key", "theme"}, {"value", "dark"}}).ok());
    // The whole file is rewritten with two-space indentation, sorted setting keys, and empty lists
    // kept.
    EXPECT_EQ(f.state_json(),
              "{\n  \"settings\": {\n    \"panelLayout\": {\n      \"left\": 260,\n      \"ratio\": 0.5\n    },\n"
              "    \"theme\": \"dark\",\n    \"zeta\": 1\n  },\n  \"recentFiles\": [],\n  \"recentFolders\": [],\n"
              "  \"pinnedFiles\": [],\n  \"positions\": []\n}");

    // Keys the shell owns are refused with one fixed message, whatever the value.
    for (const char* key : {"ai.apiKey", "ai.baseUrl", "voice.model", "lastUpdateCheck", "github.token"}) {
        auto r = f.call("set_setting", {{"key", key}, {"value", "x"}});
        ASSERT_FALSE(r.ok()) << key;
        EXPECT_EQ(r.error(), "这个设置只能在对应的设置页里修改");
    }
    std::lock_guard lk(f.app->store_mutex);
    // Only zeta, panelLayout and theme were stored: none of the refused keys slipped in.
    EXPECT_EQ(f.app->store.store.settings.size(), 3u);
}

// state.json is rewritten whole on every change: the page cannot make it huge.
TEST(WindowCommands, SettingAndPositionValuesAreBoundedInSize) {
    Fixture f;
    f.open();
    // 1 MiB of characters plus the two quotes makes the JSON text longer than 1 MiB, so this one
    // value is too big.
    const std::string mib(1 << 20, 'x');
    auto r = f.call("set_setting", {{"key", "tableWidths"}, {"value", mib}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid args `value` for command `set_setting`: a setting may take at most 1 MiB as JSON");
    // Together: eight values just under the limit fit, the ninth does not.
    const std::string most((1 << 20) - 100, 'y');
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(f.call("set_setting", {{"key", "k" + std::to_string(i)}, {"value", most}}).ok()) << i;
    auto over = f.call("set_setting", {{"key", "k8"}, {"value", most}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(),
              "invalid args `value` for command `set_setting`: the settings may take at most 8 MiB as JSON together");
    // Replacing a value counts it once.
    EXPECT_TRUE(f.call("set_setting", {{"key", "k0"}, {"value", most}}).ok());
    // 64 KiB of characters plus quotes is just over the 64 KiB per-position limit.
    auto far = f.call("remember_position", {{"path", "/a.md"}, {"position", std::string(64 << 10, 'p')}});
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error(),
              "invalid args `position` for command `remember_position`: a reading position may take at most 64 KiB as JSON");
    EXPECT_TRUE(f.call("remember_position", {{"path", "/a.md"}, {"position", {{"top", 3}}}}).ok());
    std::lock_guard lk(f.app->store_mutex);
    EXPECT_EQ(f.app->store.store.settings.size(), 8u);
    EXPECT_FALSE(f.app->store.store.settings.contains("tableWidths"));
    EXPECT_LT(f.state_json().size(), std::size_t{8} << 20);
}

// Reading positions count toward the same 8 MiB as the settings: the oldest
// give way to a new position or setting, so state.json (written whole on the
// main thread at every change) never grows past that bound.
TEST(WindowCommands, ReadingPositionsCountTowardTheSettingsTotal) {
    // Settings and positions share the 8 MiB bound. Positions give way, oldest first, to new
    // positions or to settings, but a setting never gives way to a position.
    Fixture f;
    f.open();
    const std::string most((1 << 20) - 100, 'y');
    // Six settings take about 6 MiB, leaving roughly 2 MiB for positions.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.call("set_setting", {{"key", "k" + std::to_string(i)}, {"value", most}}).ok());
    // Sixty positions of 60 KiB each need about 3.6 MiB, more than that room, so the oldest must
    // be dropped as new ones arrive.
    const std::string big((60 << 10), 'p');
    const std::size_t bound = (std::size_t{8} << 20) + (64 << 10);  // the file's indentation beside the JSON
    for (int i = 0; i < 60; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(f.call("remember_position", {{"path", "/n/" + std::to_string(i) + ".md"}, {"position", big}}).ok()) << i;
        // The written file is measured every 20th call, at i = 19, 39 and 59.
        if (i % 20 == 19) ASSERT_LE(f.state_json().size(), bound) << i;
    }
    {
        std::lock_guard lk(f.app->store_mutex);
        const auto& kept = f.app->store.store.positions;
        ASSERT_FALSE(kept.empty());
        EXPECT_LT(kept.size(), 60u);
        EXPECT_EQ(kept.back().first, "/n/59.md");
        // The kept positions are the newest ones in a row. For example, if 30 are kept they run
        // from `/n/30.md` to `/n/59.md`.
        EXPECT_EQ(kept.front().first, "/n/" + std::to_string(60 - kept.size()) + ".md");
    }
    // A setting takes room from the positions, never the other way round.
    for (int i = 6; i < 8; ++i) ASSERT_TRUE(f.call("set_setting", {{"key", "k" + std::to_string(i)}, {"value", most}}).ok()) << i;
    EXPECT_LE(f.state_json().size(), bound);
    // With the settings alone filling the bound, a 60 KiB position has nowhere to go and is
    // refused.
    auto none_left = f.call("remember_position", {{"path", "/n/last.md"}, {"position", big}});
    ASSERT_FALSE(none_left.ok());
    EXPECT_EQ(none_left.error(), "invalid args `position` for command `remember_position`: the settings and reading "
                                 "positions may take at most 8 MiB as JSON together");
    // A tiny position still fits in the few hundred bytes left under the bound.
    EXPECT_TRUE(f.call("remember_position", {{"path", "/n/small.md"}, {"position", {{"top", 3}}}}).ok());
    std::lock_guard lk(f.app->store_mutex);
    EXPECT_EQ(f.app->store.store.settings.size(), 8u);
    EXPECT_EQ(f.app->store.store.positions.back().first, "/n/small.md");
}

// Near the bound, every call is answered from the kept size: thousands of
// refused calls finish in the test's normal run (counted afresh, each one
// serialised 8 MiB of settings).
TEST(WindowCommands, CallsNearTheBoundDoNotCountTheSettingsAgain) {
    Fixture f;
    f.open();
    const std::string most((1 << 20) - 100, 'y');
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.call("set_setting", {{"key", "k" + std::to_string(i)}, {"value", most}}).ok()) << i;
    const std::string big(60 << 10, 'p');
    // 4000 refused calls: if each one serialised the 8 MiB of settings again, the loop would run
    // far past a normal test's time.
    for (int i = 0; i < 2000; ++i) {
        auto position = f.call("remember_position", {{"path", "/n/a.md"}, {"position", big}});
        ASSERT_FALSE(position.ok()) << i;
        auto setting = f.call("set_setting", {{"key", "k8"}, {"value", big}});
        ASSERT_FALSE(setting.ok()) << i;
    }
    std::lock_guard lk(f.app->store_mutex);
    EXPECT_EQ(f.app->store.store.settings.size(), 8u);
    // No position ever fit, so the list stays empty.
    EXPECT_TRUE(f.app->store.store.positions.empty());
}

TEST(WindowCommands, GetSettingAnswersTheStoredValueAndNothingSecret) {
    Fixture f;
    f.open();
    ASSERT_TRUE(f.call("set_setting", {{"key", "tableWidths"}, {"value", {{"/a.md", {nullptr, {120, 200}}}}}}).ok());
    EXPECT_EQ(f.call("get_setting", {{"key", "tableWidths"}})->dump(), R"({"/a.md":[null,[120,200]]})");
    // A key that was never set answers null, not an error.
    EXPECT_TRUE(f.call("get_setting", {{"key", "missing"}})->is_null());
    {
        std::lock_guard lk(f.app->store_mutex);
        // The secret is put straight into the store, bypassing set_setting's refusal, to show that
        // get_setting still answers null for it.
        f.app->store.store.settings["ai.apiKey"] = "sk-secret";
    }
    EXPECT_TRUE(f.call("get_setting", {{"key", "ai.apiKey"}})->is_null());
}

// A value nested deeper than the one JSON limit is refused before the library
// parses it (deep nesting overflowed the stack and took every window with
// it), and never reaches state.json, so the next start keeps every setting.
TEST(Dispatch, ArgumentsNestedTooDeepAreRefusedAndTheNextStartKeepsTheSettings) {
    Fixture f;
    f.open();
    // Every text sent here must be accepted by `read_json_args`, so a depth refusal comes from
    // running the command.
    const auto send = [&](const std::string& name, const std::string& text) {
        CommandCall c;
        c.name = name;
        c.window = "doc-0";
        EXPECT_EQ(read_json_args(text, c), ArgsText::Ok) << name;
        auto r = f.run(std::move(c));
        return r.ok() ? r->dump() : r.error();
    };
    // `nested(3)` is `[[[]]]`, an array three levels deep.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    ASSERT_EQ(send("set_setting", R"({"key": "theme", "value": "dark"})"), "null");
    // The argument object is one level, so its values may nest 127 deep.
    ASSERT_EQ(send("set_setting", R"({"key": "deepest", "value": )" + nested(127) + "}"), "null");

    struct Case {
        const char* command;
        std::string text;
        const char* key;
    } cases[] = {
        {"set_setting", R"({"key": "theme", "value": )" + nested(128) + "}", "value"},
        {"set_setting", R"({"key": "theme", "value": )" + nested(600) + "}", "value"},
        {"set_setting", R"({"key": "theme", "value": )" + nested(100000) + "}", "value"},
        {"remember_position", R"({"path": "/a.md", "position": )" + nested(100000) + "}", "position"},
        {"window_init", R"({"extra": )" + nested(100000) + "}", "extra"},
    };
    for (const Case& c : cases) {
        // The error names the key that holds the deep value, even for window_init's unused
        // `extra`.
        EXPECT_EQ(send(c.command, c.text), std::string("invalid args `") + c.key + "` for command `" + c.command +
                                                "`: the value nests more than 128 levels deep")
            << c.command << " " << c.text.size();
    }
    // Unknown names are still unknown first, and text that is not an object stays the host's to refuse.
    EXPECT_EQ(send("no_such_command", R"({"v": )" + nested(600) + "}"), "Command no_such_command not found");
    CommandCall bare;
    // Text that is not an object is sorted by `read_json_args` itself: 600 bare brackets count as
    // not JSON, `[1]` as not an object, and whitespace alone as Ok.
    EXPECT_EQ(read_json_args(nested(600), bare), ArgsText::NotJson);
    EXPECT_EQ(read_json_args("[1]", bare), ArgsText::NotObject);
    EXPECT_EQ(read_json_args(" \n", bare), ArgsText::Ok);

    // A restart reads every setting back.
    Fixture again(f.dir);
    std::lock_guard lk(again.app->store_mutex);
    const auto& settings = again.app->store.store.settings;
    EXPECT_EQ(settings.at("theme"), "dark");
    ASSERT_TRUE(settings.contains("deepest"));
    // The 127-deep value was stored and read back at its full depth.
    EXPECT_EQ(json_value_depth(settings.at("deepest")), 127u);
}
