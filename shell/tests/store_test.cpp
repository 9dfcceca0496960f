/*
 * Tests the settings store file: which texts parse_store accepts in its object and array forms,
 * the exact bytes serialize_store writes, and the depth and text limits both share, so whatever is
 * written reads back. It also covers the recent-list, rename and byte-count helpers and the file
 * life cycle of load_store and save_store. In every case shown, a file load_store cannot accept
 * gives an empty store, apart from certain service keys it recovers, with keep_rejected_file set.
 * The first save after that moves the old file aside under the first free .rejected name before
 * writing the new one. Disk tests use the fixture's dir_ with its put, get and mode_of helpers.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "files/paths.hpp"
#include "core/json_limits.hpp"
#include "secrets/key_store.hpp"
#include "state/store.hpp"

namespace nw {
namespace {

using nlohmann::json;

// Two-space indent, a fixed key order, empty containers on one line and no final newline:
// 2+18+21+23+21+18+1 bytes, which is the 104 checked below.
constexpr std::string_view kEmptyFile =
    "{\n"
    "  \"settings\": {},\n"
    "  \"recentFiles\": [],\n"
    "  \"recentFolders\": [],\n"
    "  \"pinnedFiles\": [],\n"
    "  \"positions\": []\n"
    "}";

// Turns string literals into fs::path vectors so they can be compared with the store's lists.
std::vector<fs::path> paths(std::initializer_list<const char*> list) {
    return std::vector<fs::path>(list.begin(), list.end());
}

using StoreFileTest = test::TempDirTest;

// ---------------------------------------------------------------- reader

TEST(StoreReader, AcceptsOnlyWhatTheFormatAllows) {
    // An unknown key's value is skipped, yet 600 nested arrays under it are still rejected, so the
    // depth limit applies to values that are thrown away.
    std::string deep_unknown = "{\"foo\":" + std::string(600, '[') + std::string(600, ']') + "}";
    struct Case {
        std::string name, text;
        bool accepted;
    };
    // Accepted: unknown keys, even repeated; an array form of up to five elements, trailing ones
    // optional; any JSON as a position value. Rejected: empty text, a byte-order mark, a top level
    // that is neither an object nor an array, trailing text, comments, blanks other than space,
    // tab, CR and LF, repeated known keys, wrongly typed fields, position pairs that are not
    // [string, value], and strings that are not UTF-8.
    const Case cases[] = {
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"blanks around", " \t\r\n{}\r\n\t ", true},
        {"extra key", R"({"foo": {"bar": [1]}, "theme": 1})", true},
        {"unknown key twice", R"({"foo": 1, "foo": 2})", true},
        {"short array", R"([{}, ["/a.md"]])", true},
        {"five elements", R"([{}, [], [], [], []])", true},
        {"position value of any type", R"({"positions": [["/a", null], ["/b", [1]]]})", true},

        {"no text", "", false},
        {"only blanks", " \n", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"byte-order mark after blank", " \xEF\xBB\xBF{}", false},
        {"null", "null", false},
        {"number", "12", false},
        {"string", "\"state\"", false},
        {"trailing text", "{} x", false},
        {"two values", "{}{}", false},
        {"comment", "{} // note", false},
        {"form feed is no blank", "{}\f", false},
        {"duplicate settings", R"({"settings": {}, "settings": {}})", false},
        {"duplicate list", R"({"recentFiles": [], "pinnedFiles": [], "recentFiles": []})", false},
        {"sixth element", R"([{}, [], [], [], [], []])", false},
        {"settings as array", R"({"settings": []})", false},
        {"array form settings wrong", R"([[]])", false},
        {"null list", R"({"recentFiles": null})", false},
        {"number as path", R"({"pinnedFiles": ["/a", 1]})", false},
        {"pair as object", R"({"positions": [{"path": "/a", "top": 1}]})", false},
        {"pair too short", R"({"positions": [["/a"]]})", false},
        {"pair too long", R"({"positions": [["/a", 1, 2]]})", false},
        {"pair path not text", R"({"positions": [[1, 2]]})", false},
        {"unknown key with broken value", R"({"foo": [1,}, "settings": {}})", false},
        {"deeply nested unknown value", deep_unknown, false},
        {"not UTF-8 in a string", "{\"recentFiles\": [\"/a\xff\"]}", false},
    };
    // The case name goes into the failure message, so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(parse_store(c.text).has_value(), c.accepted) << c.name;
}

// Known keys may come in any order and the unknown foo is ignored. In the array form the elements
// fill settings, recent files and recent folders in that order, and the missing ones stay empty.
TEST(StoreReader, ReadsBothFormsIntoTheStore) {
    const auto obj = parse_store(R"({
        "positions": [["/n/a.md", {"top": 120}]],
        "pinnedFiles": ["/n/p.md"],
        "foo": 1,
        "recentFolders": ["/n"],
        "recentFiles": ["/n/a.md", "/n/b.md"],
        "settings": {"theme": "dark", "ai.enabled": false}
    })");
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ(obj->settings.at("theme"), "dark");
    EXPECT_EQ(obj->settings.at("ai.enabled"), false);
    EXPECT_EQ(obj->settings.size(), 2u);
    EXPECT_EQ(obj->recent_files, paths({"/n/a.md", "/n/b.md"}));
    EXPECT_EQ(obj->recent_folders, paths({"/n"}));
    EXPECT_EQ(obj->pinned_files, paths({"/n/p.md"}));
    ASSERT_EQ(obj->positions.size(), 1u);
    EXPECT_EQ(obj->positions[0].first, fs::path("/n/a.md"));
    EXPECT_EQ(obj->positions[0].second, json({{"top", 120}}));

    const auto arr = parse_store(R"([{"theme": "light"}, ["/x.md"], ["/d"]])");
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->settings.at("theme"), "light");
    EXPECT_EQ(arr->recent_files, paths({"/x.md"}));
    EXPECT_EQ(arr->recent_folders, paths({"/d"}));
    EXPECT_TRUE(arr->pinned_files.empty());
    EXPECT_TRUE(arr->positions.empty());
}

// 200000 levels must be refused by the depth limit rather than overflow the stack, while 100
// levels inside a setting are still well within it.
TEST(StoreReader, DeepNestingIsRejectedWithoutCrashing) {
    const std::string deep = "{\"settings\": {\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}}";
    EXPECT_FALSE(parse_store(deep).has_value());
    const std::string ok = "{\"settings\": {\"x\": " + std::string(100, '[') + std::string(100, ']') + "}}";
    EXPECT_TRUE(parse_store(ok).has_value());
}

// The writer never writes what the reader refuses: a value past the one JSON
// depth limit is left out, and everything else survives the round trip.
TEST(StoreWriter, ValuesNestedPastTheLimitAreLeftOutSoTheFileStaysReadable) {
    // Builds depth levels of nested empty arrays.
    const auto nested = [](std::size_t depth) {
        return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
    };
    Store s;
    s.settings["deepest"] = nested(kMaxJsonDepth);
    s.settings["too-deep"] = nested(kMaxJsonDepth + 1);
    s.settings["theme"] = "dark";
    s.positions.emplace_back("/a.md", nested(kMaxJsonDepth));
    s.positions.emplace_back("/b.md", nested(600));
    // The value one level past the limit and the 600-deep position must be dropped from the output
    // rather than make the whole file unreadable. The expected store removes exactly those two
    // entries.
    const std::string text = serialize_store(s);
    const auto back = parse_store(text);
    ASSERT_TRUE(back.has_value()) << text.size();
    Store expected = s;
    expected.settings.erase("too-deep");
    expected.positions.pop_back();
    EXPECT_EQ(*back, expected);
}

// ---------------------------------------------------------------- writer

TEST(StoreWriter, EmptyStoreIsTheFixedSkeleton) {
    const std::string out = serialize_store(Store{});
    EXPECT_EQ(out, kEmptyFile);
    EXPECT_EQ(out.size(), 104u);
}

// Settings come out in key order, and keys inside nested objects are sorted too, so left comes
// before ratio. Path lists put one entry per line, and each position is written as a two-element
// array.
TEST(StoreWriter, PopulatedStoreByteForByte) {
    Store s;
    s.settings["theme"] = "dark";
    s.settings["panelLayout"] = json{{"ratio", 0.5}, {"left", 260}};
    s.settings["ai.enabled"] = true;
    s.recent_files = paths({"/home/ann/notes/a.md"});
    s.positions.emplace_back("/home/ann/notes/a.md", json{{"top", 120}});
    EXPECT_EQ(serialize_store(s),
              "{\n"
              "  \"settings\": {\n"
              "    \"ai.enabled\": true,\n"
              "    \"panelLayout\": {\n"
              "      \"left\": 260,\n"
              "      \"ratio\": 0.5\n"
              "    },\n"
              "    \"theme\": \"dark\"\n"
              "  },\n"
              "  \"recentFiles\": [\n"
              "    \"/home/ann/notes/a.md\"\n"
              "  ],\n"
              "  \"recentFolders\": [],\n"
              "  \"pinnedFiles\": [],\n"
              "  \"positions\": [\n"
              "    [\n"
              "      \"/home/ann/notes/a.md\",\n"
              "      {\n"
              "        \"top\": 120\n"
              "      }\n"
              "    ]\n"
              "  ]\n"
              "}");
}

TEST(StoreWriter, SettingsInByteOrderAndStringsEscaped) {
    Store s;
    s.settings["zeta"] = 1;
    s.settings["alpha"] = 2;
    s.settings["Zulu"] = 3;  // upper case sorts before lower case
    s.settings["中"] = 4;     // and multi-byte text after ASCII
    s.pinned_files = paths({"C:\\Docs\\\"q\"\x01.md", "/home/ann/笔记.md"});
    EXPECT_EQ(serialize_store(s),
              "{\n"
              "  \"settings\": {\n"
              "    \"Zulu\": 3,\n"
              "    \"alpha\": 2,\n"
              "    \"zeta\": 1,\n"
              "    \"中\": 4\n"
              "  },\n"
              "  \"recentFiles\": [],\n"
              "  \"recentFolders\": [],\n"
              "  \"pinnedFiles\": [\n"
              "    \"C:\\\\Docs\\\\\\\"q\\\"\\u0001.md\",\n"
              "    \"/home/ann/笔记.md\"\n"
              "  ],\n"
              "  \"positions\": []\n"
              "}");
}

// The round trip keeps null values and mixed arrays, and drops the unknown key.
TEST(StoreWriter, RoundTripAndUnknownKeysDropped) {
    const auto read = parse_store(R"({"foo": 1, "settings": {"b": {"y": 1, "x": [1, 2.5, "s"]}, "a": null},
        "recentFiles": ["/r"], "recentFolders": ["/f"], "pinnedFiles": ["/p"], "positions": [["/r", 3]]})");
    ASSERT_TRUE(read.has_value());
    const std::string text = serialize_store(*read);
    EXPECT_EQ(text.find("foo"), std::string::npos);
    EXPECT_EQ(parse_store(text), read);
}

// A path that is not valid UTF-8 is skipped in the path lists and in positions alike, and the
// remaining entries keep their order.
TEST(StoreWriter, PathsThatAreNotTextAreLeftOut) {
    Store s;
    s.recent_files = paths({"/ok.md", "/bad\xff.md"});
    s.positions.emplace_back("/bad\xfe.md", 1);
    s.positions.emplace_back("/ok.md", 2);
    const auto back = parse_store(serialize_store(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->recent_files, paths({"/ok.md"}));
    ASSERT_EQ(back->positions.size(), 1u);
    EXPECT_EQ(back->positions[0].first, fs::path("/ok.md"));
}

// ---------------------------------------------------------------- lists

TEST(PushRecent, NewestFirstAtMostTwelve) {
    std::vector<fs::path> list;
    for (int i = 1; i <= 13; ++i) push_recent(list, "/n/" + std::to_string(i) + ".md");
    ASSERT_EQ(list.size(), kMaxRecent);
    EXPECT_EQ(list.front(), fs::path("/n/13.md"));
    EXPECT_EQ(list.back(), fs::path("/n/2.md"));  // 1.md, the oldest, is gone

    // 5.md is already in the full list. The size check alone could not tell replacing from pushing
    // out the oldest, so the count confirms the other spelling replaced the entry.
    push_recent(list, "/n//5.md/");  // another spelling of an entry
    ASSERT_EQ(list.size(), kMaxRecent);
    EXPECT_EQ(list.front(), fs::path("/n//5.md/"));
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const fs::path& p) { return same_path(p, "/n/5.md"); }), 1);
}

// A verbatim prefix, another letter case or forward slashes all match the same file. The entry
// moves to the front with the new spelling, minus any verbatim prefix. A path that is not UTF-8
// leaves the list unchanged.
TEST(PushRecent, SpellingsOfOneFileAndUntextualPaths) {
    std::vector<fs::path> list = paths({R"(C:\Docs\A.md)", "/home/ann/x.md"});
    push_recent(list, R"(\\?\C:\docs\a.md)");  // verbatim, other case: stored in display form
    EXPECT_EQ(list, paths({R"(C:\docs\a.md)", "/home/ann/x.md"}));

    push_recent(list, "c:/DOCS/a.md");
    EXPECT_EQ(list, paths({"c:/DOCS/a.md", "/home/ann/x.md"}));

    push_recent(list, "/home/ann/\xff.md");
    EXPECT_EQ(list, paths({"c:/DOCS/a.md", "/home/ann/x.md"}));
}

// ---------------------------------------------------------------- rename

TEST_F(StoreFileTest, RenameMovesEntriesUnderTheFolderAndSaves) {
    StoreHolder h;
    h.path = dir_ / "state.json";
    h.store.recent_files = paths({"/notes/a.md", "/notes-old/b.md", "/notes"});
    h.store.recent_folders = paths({"/notes", "/other"});
    h.store.pinned_files = paths({"/notes/sub/c.md"});
    h.store.positions.emplace_back("/notes/a.md", json{{"top", 7}});
    h.store.positions.emplace_back("/notesa.md", 1);

    rename_in_store(h, "/notes", "/notes2");

    EXPECT_EQ(h.store.recent_files, paths({"/notes2/a.md", "/notes-old/b.md", "/notes2"}));
    EXPECT_EQ(h.store.recent_folders, paths({"/notes2", "/other"}));
    EXPECT_EQ(h.store.pinned_files, paths({"/notes2/sub/c.md"}));
    EXPECT_EQ(h.store.positions[0], std::make_pair(fs::path("/notes2/a.md"), json{{"top", 7}}));
    EXPECT_EQ(h.store.positions[1].first, fs::path("/notesa.md"));
    EXPECT_EQ(get(h.path), serialize_store(h.store));
}

// The context holds the old and new names, then the old and new display names. A match is made on
// whole components: the folder itself and paths under it are rebased, while a sibling sharing the
// text prefix is not.
TEST(RebasePath, WindowsEntriesAndTheDisplayPair) {
    const RenameContext plain{R"(C:\Notes)", R"(C:\Notes2)", R"(C:\Notes)", R"(C:\Notes2)"};
    EXPECT_EQ(rebase_path(plain, R"(C:\Notes\a.md)"), fs::path(R"(C:\Notes2\a.md)"));
    EXPECT_EQ(rebase_path(plain, R"(C:\Notes)"), fs::path(R"(C:\Notes2)"));
    EXPECT_EQ(rebase_path(plain, R"(C:\Notes-old\b.md)"), fs::path(R"(C:\Notes-old\b.md)"));

    // Canonical (verbatim) names do not match stored display entries; the
    // display pair does, and the result is in display form.
    const RenameContext verbatim{R"(\\?\C:\Notes)", R"(\\?\C:\Notes2)", R"(C:\Notes)", R"(C:\Notes2)"};
    EXPECT_EQ(rebase_path(verbatim, R"(C:\Notes\a.md)"), fs::path(R"(C:\Notes2\a.md)"));
    EXPECT_EQ(rebase_path(verbatim, R"(\\?\C:\Notes\a.md)"), fs::path(R"(C:\Notes2\a.md)"));
}

// ---------------------------------------------------------------- file

TEST_F(StoreFileTest, SaveCreatesPrivateFileInPrivateFoldersAndLoadsBack) {
    const mode_t old_mask = ::umask(0);
    StoreHolder h;
    h.path = dir_ / "data" / "local.app" / "state.json";
    h.store.settings["theme"] = "dark";
    push_recent(h.store.recent_files, "/home/ann/a.md");
    save_store(h);
    ::umask(old_mask);

    EXPECT_EQ(get(h.path), serialize_store(h.store));
    // The file is 0600 and each folder that save_store creates is 0700.
    EXPECT_EQ(mode_of(h.path), 0600u);
    EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "data" / "local.app"), 0700u);

    const StoreHolder back = load_store(h.path);
    EXPECT_EQ(back.store, h.store);
    EXPECT_FALSE(back.keep_rejected_file);

    // A state.json left world-readable by someone else is tightened on save.
    ASSERT_EQ(::chmod(h.path.c_str(), 0644), 0);
    save_store(h);
    EXPECT_EQ(mode_of(h.path), 0600u);
}

// A missing file is not a rejection, so the save writes the plain skeleton and nothing is set
// aside.
TEST_F(StoreFileTest, MissingFileGivesEmptyStoreAndNothingKeptAside) {
    StoreHolder h = load_store(dir_ / "state.json");
    EXPECT_EQ(h.store, Store{});
    EXPECT_FALSE(h.keep_rejected_file);
    save_store(h);
    EXPECT_EQ(get(dir_ / "state.json"), kEmptyFile);
    EXPECT_FALSE(fs::exists(dir_ / "state.json.rejected"));
}

// The settings' size is kept as they change; after every kind of change it
// equals a count made afresh.
TEST(StoreSettings, TheKeptSizeFollowsEveryChange) {
    const auto fresh = [](const SettingsMap& m) {
        std::size_t n = 0;
        for (const auto& [k, v] : m) n += k.size() + v.dump().size();
        return n;
    };
    SettingsMap m(SettingsMap::Map{{"theme", "dark"}, {"panelLayout", json{{"left", 260}, {"ratio", 0.5}}}});
    EXPECT_EQ(m.bytes(), fresh(m));
    const std::vector<std::pair<const char*, std::function<void(SettingsMap&)>>> steps = {
        {"new key", [](SettingsMap& s) { s["中文键"] = json::array({1, "二", nullptr}); }},
        {"grown", [](SettingsMap& s) { s["theme"] = std::string(5000, 'x'); }},
        {"shrunk", [](SettingsMap& s) { s["theme"] = "light"; }},
        {"same value again", [](SettingsMap& s) { s.set("theme", "light"); }},
        {"erased by key", [](SettingsMap& s) { EXPECT_EQ(s.erase("panelLayout"), 1u); }},
        {"absent key erased", [](SettingsMap& s) { EXPECT_EQ(s.erase("panelLayout"), 0u); }},
        {"erased by position", [](SettingsMap& s) { s.erase(s.find("theme")); }},
        {"escaped text", [](SettingsMap& s) { s["q"] = "\"\\\n\u0001"; }},
    };
    for (const auto& [what, step] : steps) {
        step(m);
        EXPECT_EQ(m.bytes(), fresh(m)) << what;
    }
    // For q that is the one-byte key plus the escaped dump; a missing key counts 0.
    EXPECT_EQ(m.bytes_of("q"), 1 + json("\"\\\n\u0001").dump().size());
    EXPECT_EQ(m.bytes_of("missing"), 0u);
    Store s;
    s.settings = m;
    EXPECT_EQ(settings_bytes(s), m.bytes());
    // Given a key, settings_bytes leaves that key's share out of the total.
    EXPECT_EQ(settings_bytes(s, "q"), m.bytes() - m.bytes_of("q"));
    // Read through a slot, an absent key is null and stays absent.
    EXPECT_TRUE(static_cast<const json&>(m["nothing"]).is_null());
    EXPECT_FALSE(m.contains("nothing"));
}

// A file written before reading positions counted toward the 8 MiB loads
// with its oldest positions left out, so saves no longer write tens of MB;
// the settings and the newest positions stay.
TEST_F(StoreFileTest, AnOversizedFileLoadsWithItsOldestPositionsLeftOut) {
    // Six settings of about 1 MiB plus 300 positions of 60 KiB each make a file above 20 MiB. The
    // load keeps every setting, drops positions from the oldest end while keeping the newest, and
    // what it would save fits within kMaxSettingsBytes plus 64 KiB.
    Store big;
    for (int i = 0; i < 6; ++i) big.settings["k" + std::to_string(i)] = std::string((1 << 20) - 100, 'y');
    for (int i = 0; i < 300; ++i) big.positions.emplace_back("/n/" + std::to_string(i) + ".md", std::string(60 << 10, 'p'));
    const fs::path state = dir_ / "state.json";
    put(state, serialize_store(big));
    ASSERT_GT(fs::file_size(state), std::size_t{20} << 20);

    StoreHolder h = load_store(state);
    EXPECT_FALSE(h.keep_rejected_file);
    EXPECT_EQ(h.store.settings, big.settings);
    ASSERT_FALSE(h.store.positions.empty());
    EXPECT_LT(h.store.positions.size(), 300u);
    EXPECT_EQ(h.store.positions.back().first, "/n/299.md");
    EXPECT_LE(serialize_store(h.store).size(), kMaxSettingsBytes + (64 << 10));
}

// The byte-order mark makes load_store reject the file, and its ai.model setting is not recovered.
// Because .rejected already holds another file, the first save moves the file to .rejected-2 and
// clears the flag; the second save moves nothing.
TEST_F(StoreFileTest, RejectedFileIsKeptAsideBeforeTheFirstSave) {
    const fs::path state = dir_ / "state.json";
    put(state, "\xEF\xBB\xBF{\"settings\": {\"ai.model\": \"m-1\"}}");
    put(dir_ / "state.json.rejected", "older");

    StoreHolder h = load_store(state);
    EXPECT_EQ(h.store, Store{});
    EXPECT_TRUE(h.keep_rejected_file);

    h.store.settings["theme"] = "dark";
    save_store(h);
    EXPECT_FALSE(h.keep_rejected_file);
    EXPECT_EQ(get(dir_ / "state.json.rejected"), "older");
    EXPECT_EQ(get(dir_ / "state.json.rejected-2"), "\xEF\xBB\xBF{\"settings\": {\"ai.model\": \"m-1\"}}");
    EXPECT_EQ(get(state), serialize_store(h.store));

    save_store(h);  // only the first save moves a file aside
    EXPECT_FALSE(fs::exists(dir_ / "state.json.rejected-3"));
}

// The service keys of a rejected file are not set aside in the clear: they
// start the new settings, bound to their services, and the set-aside copy is
// the file's text without them.
TEST_F(StoreFileTest, KeysOfARejectedFileMoveToTheNewSettingsAndOutOfTheSetAsideText) {
    const std::string settings =
        R"({"ai.baseUrl": "https://a.example/v1", "ai.apiKey": "sk-ai-7f3e", "theme": "dark",)"
        R"( "voice.apiKey" : "sk-vo\u0069ce-91", "voice.apiKeyOrigin": "https://v.example"})";
    const std::string file = R"({"settings": )" + settings + R"(, "recentFiles": []})";
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + file},
        {"duplicate key", R"({"recentFiles": [], "settings": )" + settings + R"(, "recentFiles": []})"},
        {"not UTF-8", R"({"theme2": "\xFF\xFE", "settings": )" + settings + "}"},
        {"cut off", file.substr(0, file.size() - 10)},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir_ / c.why;
        fs::create_directories(folder);
        const fs::path state = folder / "state.json";
        put(state, c.text);
        StoreHolder h = load_store(state);
        EXPECT_TRUE(h.keep_rejected_file) << c.why;
        // Only the two keys and the base URL and origin tied to them are recovered; theme is not.
        const std::map<std::string, json> want = {
            {"ai.apiKey", "sk-ai-7f3e"},
            {"ai.baseUrl", "https://a.example/v1"},
            {"voice.apiKey", "sk-voice-91"},
            {"voice.apiKeyOrigin", "https://v.example"},
        };
        EXPECT_EQ(h.store.settings, want) << c.why;

        // The set-aside copy loses the key values but keeps the rest of the text, is made 0600,
        // and the recovered keys load back from the new file.
        save_store(h);
        const std::string aside = get(folder / "state.json.rejected");
        EXPECT_EQ(aside.find("sk-ai"), std::string::npos) << c.why;
        EXPECT_EQ(aside.find("sk-vo"), std::string::npos) << c.why;
        EXPECT_NE(aside.find(R"("theme": "dark")"), std::string::npos) << c.why;
        EXPECT_EQ(mode_of(folder / "state.json.rejected"), 0600u) << c.why;
        EXPECT_EQ(load_store(state).store.settings, want) << c.why;
    }
}

// A key whose text cannot be read stays in the set-aside file, and the
// settings name that file while it is there.
TEST_F(StoreFileTest, AKeyThatCannotBeTakenOutIsNamedWhileItsFileIsThere) {
    // The ai key's string is never closed, so it cannot be read out and stays in the set-aside
    // text, while the voice key is recovered.
    const fs::path state = dir_ / "state.json";
    put(dir_ / "state.json.rejected", "older");
    put(state, R"({"settings": {"voice.apiKey": "sk-voice-ok", "ai.apiKey": "sk-ai-cut)");
    StoreHolder h = load_store(state);
    EXPECT_EQ(h.store.settings.at("voice.apiKey"), "sk-voice-ok");
    EXPECT_FALSE(h.store.settings.contains("ai.apiKey"));
    EXPECT_EQ(secrets::key_aside(h, "ai.apiKey"), std::nullopt);  // not set aside yet

    save_store(h);
    // .rejected is taken, so the copy goes to .rejected-2.
    const std::string aside = get(dir_ / "state.json.rejected-2");
    EXPECT_NE(aside.find("sk-ai-cut"), std::string::npos);
    EXPECT_EQ(aside.find("sk-voice"), std::string::npos);
    EXPECT_EQ(secrets::key_aside(h, "ai.apiKey"), "state.json.rejected-2");
    EXPECT_EQ(secrets::key_aside(h, "voice.apiKey"), std::nullopt);
    fs::remove(dir_ / "state.json.rejected-2");
    // key_aside names the file only while it exists, so removing it makes the answer empty again.
    EXPECT_EQ(secrets::key_aside(h, "ai.apiKey"), std::nullopt);
}

// Read through a link, the settings could never be saved again (the writer
// refuses links): such a file is set aside like any rejected one.
TEST_F(StoreFileTest, ALinkedStateFileIsSetAsideAndTheNextSavePersists) {
    // state.json is a symlink to another file, which load_store rejects even though that file's
    // text is valid.
    const fs::path state = dir_ / "state.json", real = dir_ / "elsewhere.json";
    put(real, "{\"settings\": {\"theme\": \"light\"}}");
    fs::create_symlink(real, state);

    StoreHolder h = load_store(state);
    EXPECT_EQ(h.store, Store{});
    EXPECT_TRUE(h.keep_rejected_file);

    h.store.settings["theme"] = "dark";
    save_store(h);
    // The link itself is moved aside and the new state.json is a regular 0600 file, so the next
    // load accepts it.
    EXPECT_TRUE(fs::is_symlink(dir_ / "state.json.rejected"));
    EXPECT_FALSE(fs::is_symlink(state));
    EXPECT_EQ(mode_of(state), 0600);
    EXPECT_EQ(get(real), "{\"settings\": {\"theme\": \"light\"}}");  // the link's target is untouched
    const StoreHolder again = load_store(state);
    EXPECT_FALSE(again.keep_rejected_file);
    EXPECT_EQ(again.store.settings.at("theme"), "dark");
}

// A FIFO, a file with a Latin-1 byte and a directory are each rejected. Opening a FIFO for reading
// blocks until a writer appears, so a blocking open would hang this test.
TEST_F(StoreFileTest, UnreadableKindsAreRejectedWithoutBlocking) {
    const fs::path fifo = dir_ / "fifo.json", text = dir_ / "latin1.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    put(text, "{\"settings\": {\"name\": \"caf\xe9\"}}");
    for (const fs::path& p : {fifo, text, dir_}) {
        const StoreHolder h = load_store(p);
        EXPECT_EQ(h.store, Store{}) << p;
        EXPECT_TRUE(h.keep_rejected_file) << p;
    }
}

// save_store reports nothing and does not throw. The store keeps its changes and the regular file
// standing in for the parent is left unchanged.
TEST_F(StoreFileTest, SaveFailureIsSilentAndTheStoreStaysChanged) {
    // Running as root, permissions cannot stop the write; a parent that is a
    // regular file can.
    put(dir_ / "plain", "x");
    StoreHolder h;
    h.path = dir_ / "plain" / "state.json";
    h.store.settings["theme"] = "dark";
    EXPECT_NO_THROW(save_store(h));
    EXPECT_EQ(h.store.settings.at("theme"), "dark");
    EXPECT_EQ(get(dir_ / "plain"), "x");

    // A later save to a usable place succeeds with everything changed meanwhile.
    h.path = dir_ / "state.json";
    save_store(h);
    EXPECT_EQ(load_store(h.path).store, h.store);
}

// The pinned path that is not UTF-8 is dropped from the file; the other pin and the settings still
// save.
TEST_F(StoreFileTest, PathThatIsNotTextDoesNotBreakTheSave) {
    StoreHolder h;
    h.path = dir_ / "state.json";
    h.store.pinned_files = paths({"/pin/\xff.md", "/pin/ok.md"});
    h.store.settings["theme"] = "dark";
    save_store(h);
    const StoreHolder back = load_store(h.path);
    EXPECT_EQ(back.store.pinned_files, paths({"/pin/ok.md"}));
    EXPECT_EQ(back.store.settings.at("theme"), "dark");
}

// A save written off the store's lock may come after a later one: the file
// must keep the newer store, and a snapshot still goes out when none is newer.
TEST_F(StoreFileTest, ASnapshotWrittenLateNeverPutsAnOlderStoreBack) {
    // The late snapshot is taken before the newer save and written after it, so
    // write_store_snapshot must leave the newer file in place. A snapshot taken after the last
    // save is written normally.
    StoreHolder h = load_store(dir_ / "state.json");
    h.store.recent_files = {"/n/old.md"};
    StoreSnapshot late = snapshot_store(h);
    h.store.recent_files = {"/n/new.md", "/n/old.md"};
    save_store(h);
    const std::string newer = get(h.path);
    write_store_snapshot(h, std::move(late));
    EXPECT_EQ(get(h.path), newer);
    EXPECT_EQ(load_store(h.path).store.recent_files.size(), 2u);

    h.store.recent_files = {"/n/third.md"};
    StoreSnapshot next = snapshot_store(h);
    write_store_snapshot(h, std::move(next));
    EXPECT_EQ(load_store(h.path).store.recent_files, std::vector<fs::path>{"/n/third.md"});
}

}  // namespace
}  // namespace nw
