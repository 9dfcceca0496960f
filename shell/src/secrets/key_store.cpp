#include "secrets/key_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/text.hpp"
#include "secrets/rejected_keys.hpp"
#include "state/app_state.hpp"

namespace nw::secrets {

namespace {

using json = nlohmann::json;

struct KeySetting {
    std::string_view setting;
    const char* label;  // shown by the desktop's keyring manager
};
constexpr std::array<KeySetting, 2> kKeySettings = {{
    {"ai.apiKey", "NoteWisp AI 写作助手的 API Key"},
    {"voice.apiKey", "NoteWisp 语音输入的 API Key"},
}};

const char* label_of(std::string_view setting) {
    for (const KeySetting& k : kKeySettings)
        if (k.setting == setting) return k.label;
    return "NoteWisp API Key";
}

enum class Phase { NotStarted, Starting, Ready };

// The whole start (finding the service, reading the keys kept there, moving
// old keys in) gets this much time, every call of it included: a service that
// opens a session and then never answers holds up the AI and voice commands
// that wait for the start for this long and no longer.
constexpr Limit kStartBudget{8000};

// What this run knows of the Secret Service. A leaf lock: held only for a
// look or a change, never across a call or another lock.
struct Kept {
    std::mutex m;
    std::condition_variable ready;
    Phase phase = Phase::NotStarted;
    // A Secret Service answered at start and has refused nothing since; when
    // it refuses (a locked keyring, a declined prompt) or does not answer,
    // keys go to the file for the rest of the run, without asking again.
    bool usable = false;
    // The start found the keys kept there behind a lock the user did not
    // open; the settings say so rather than "no key".
    bool locked = false;
    std::map<std::string, std::string, std::less<>> texts;
    // Settings whose keyring copy the start asked for and got an answer
    // (the text or "nothing there"); a marker not in here was never read.
    std::set<std::string, std::less<>> read;
};

Kept& kept() {
    static Kept k;
    return k;
}

std::mutex g_writes;

const json& marker() {
    static const json m = json{{"stored", "keyring"}};
    return m;
}

// Left in a key's place when it is cleared while the keyring cannot be
// reached: the next start that reaches it removes the keyring's copy.
const json& cleared_marker() {
    static const json m = json{{"stored", "cleared"}};
    return m;
}

bool is_stored_as(const json& v, std::string_view how) {
    if (!v.is_object()) return false;
    auto it = v.find("stored");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == how;
}

bool is_marker(const json& v) { return is_stored_as(v, "keyring"); }
bool is_cleared_marker(const json& v) { return is_stored_as(v, "cleared"); }

std::optional<std::string> file_text(const json& v) {
    if (!v.is_string()) return std::nullopt;
    std::string_view t = trim_white(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void set_unusable() {
    std::lock_guard lk(kept().m);
    kept().usable = false;
}

bool usable() {
    std::lock_guard lk(kept().m);
    return kept().usable;
}

void mark_ready() {
    {
        std::lock_guard lk(kept().m);
        kept().phase = Phase::Ready;
    }
    kept().ready.notify_all();
}

// What is left of the start's budget; never below zero.
struct Budget {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kStartBudget;
    Limit left() const {
        const auto rest = std::chrono::duration_cast<Limit>(end - std::chrono::steady_clock::now());
        return std::max(rest, Limit{0});
    }
};

// Drops a cleared key's marker once the keyring's copy is gone, unless the
// setting changed meanwhile.
void drop_cleared_marker(AppState& app, const std::string& setting) {
    std::lock_guard lk(app.store_mutex);
    Settings& s = app.store.store.settings;
    auto it = s.find(setting);
    if (it == s.end() || !is_cleared_marker(it->second)) return;
    s.erase(it);
    save_store(app.store);
}

// The start's work; the caller holds the key-write hold.
void start_work(AppState& app) {
    const Budget budget;
    if (!service_answers(std::min(kProbeLimit, budget.left()))) return;
    {
        std::lock_guard lk(kept().m);
        kept().usable = true;
    }
    std::vector<std::string> to_read, to_forget;
    struct Move {
        std::string setting, text;
        json was;
    };
    std::vector<Move> to_move;
    {
        std::lock_guard lk(app.store_mutex);
        const Settings& s = app.store.store.settings;
        for (const KeySetting& k : kKeySettings) {
            auto it = s.find(std::string(k.setting));
            if (it == s.end()) continue;
            if (is_marker(it->second))
                to_read.emplace_back(k.setting);
            else if (is_cleared_marker(it->second))
                to_forget.emplace_back(k.setting);
            else if (auto text = file_text(it->second))
                to_move.push_back({std::string(k.setting), *text, it->second});
        }
    }
    // Any call that runs out of time ends the start there: the service is
    // not asked again in this run.
    const auto gave_up = [](Outcome outcome, const std::string& setting, const char* what) {
        if (outcome == Outcome::Done || outcome == Outcome::Missing) return false;
        std::fprintf(stderr, "NoteWisp: the keyring %s %s\n",
                     outcome == Outcome::TimedOut ? "did not answer in time for" : what, setting.c_str());
        if (outcome == Outcome::TimedOut) {
            set_unusable();
            return true;
        }
        return false;
    };
    for (const std::string& setting : to_forget) {
        const Outcome outcome = clear_secret(setting, budget.left());
        if (gave_up(outcome, setting, "did not remove")) return;
        if (outcome == Outcome::Done) drop_cleared_marker(app, setting);
    }
    for (const std::string& setting : to_read) {
        Lookup found = lookup_secret(setting, budget.left());
        if (gave_up(found.outcome, setting, "did not give")) return;
        std::lock_guard lk(kept().m);
        if (found.outcome == Outcome::Locked) kept().locked = true;
        if (found.outcome == Outcome::Done) kept().texts[setting] = std::string(trim_white(found.text));
        if (found.outcome == Outcome::Done || found.outcome == Outcome::Missing) kept().read.insert(setting);
    }
    // From an earlier version: kept first, then taken out of the file, so a
    // failure at any point leaves the key where it can still be read.
    for (const Move& move : to_move) {
        const Outcome outcome = store_secret(move.setting, label_of(move.setting), move.text, budget.left());
        if (outcome != Outcome::Done) {
            std::fprintf(stderr, "NoteWisp: the keyring %s %s; it stays in state.json\n",
                         outcome == Outcome::TimedOut ? "did not answer in time for" : "refused",
                         move.setting.c_str());
            set_unusable();
            return;
        }
        std::lock_guard lk(app.store_mutex);
        Settings& s = app.store.store.settings;
        auto it = s.find(move.setting);
        if (it == s.end() || it->second != move.was) continue;
        record_key(s, move.setting, move.text, Place::Keyring);
        save_store(app.store);
    }
}

}  // namespace

const char* place_name(Place place) { return place == Place::Keyring ? "keyring" : "file"; }

std::optional<std::string> key_text(const Settings& s, std::string_view setting) {
    auto it = s.find(std::string(setting));
    if (it == s.end()) return std::nullopt;
    if (!is_marker(it->second)) return file_text(it->second);
    std::lock_guard lk(kept().m);
    auto found = kept().texts.find(setting);
    if (found == kept().texts.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

bool key_unread(const Settings& s, std::string_view setting) {
    auto it = s.find(std::string(setting));
    if (it == s.end() || !is_marker(it->second)) return false;
    std::lock_guard lk(kept().m);
    return !kept().texts.contains(setting) && !kept().read.contains(setting);
}

Place key_place(const Settings& s, std::string_view setting) {
    auto it = s.find(std::string(setting));
    if (it != s.end()) {
        if (is_marker(it->second)) return Place::Keyring;
        if (file_text(it->second)) return Place::File;
    }
    return usable() ? Place::Keyring : Place::File;
}

const char* key_store_name(const Settings& s, std::string_view setting) {
    if (key_unread(s, setting)) {
        std::lock_guard lk(kept().m);
        // While the start is still asking, the key is where the file says.
        if (kept().phase == Phase::Ready) return kept().locked ? "locked" : "unreachable";
    }
    return place_name(key_place(s, setting));
}

std::optional<std::string> key_aside(const StoreHolder& holder, std::string_view setting) {
    auto it = holder.store.settings.find(aside_setting(setting));
    if (it == holder.store.settings.end() || !it->second.is_string()) return std::nullopt;
    const std::string& name = it->second.get_ref<const std::string&>();
    // A name in the state file's own folder, nothing else.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    struct stat st {};
    if (::lstat((holder.path.parent_path() / name).c_str(), &st) != 0) return std::nullopt;
    return name;
}

std::unique_lock<std::mutex> hold_key_writes() {
    // The start takes the hold on its own thread: a change asked for before
    // that thread ran would find no keyring yet and put the key in the file.
    await_start();
    return std::unique_lock(g_writes);
}

Place keep_text(std::string_view setting, const std::string& text) {
    if (!usable()) return Place::File;
    if (store_secret(setting, label_of(setting), text) == Outcome::Done) return Place::Keyring;
    std::fprintf(stderr, "NoteWisp: the keyring refused %.*s; keys are kept in state.json for now\n",
                 static_cast<int>(setting.size()), setting.data());
    set_unusable();
    return Place::File;
}

void forget_text(AppState& app, std::string_view setting) {
    Outcome outcome = Outcome::Refused;
    if (usable()) {
        outcome = clear_secret(setting);
        if (outcome == Outcome::TimedOut) set_unusable();
    }
    if (outcome == Outcome::Done) return;
    std::fprintf(stderr, "NoteWisp: the keyring did not remove %.*s; the next start that reaches it will\n",
                 static_cast<int>(setting.size()), setting.data());
    std::lock_guard lk(app.store_mutex);
    Settings& s = app.store.store.settings;
    if (s.contains(std::string(setting))) return;  // set again meanwhile
    s[std::string(setting)] = cleared_marker();
    save_store(app.store);
}

void record_key(Settings& s, std::string_view setting, const std::string& text, Place place) {
    std::lock_guard lk(kept().m);
    if (place == Place::Keyring) {
        s[std::string(setting)] = marker();
        kept().texts[std::string(setting)] = text;
    } else {
        s[std::string(setting)] = text;
        if (auto it = kept().texts.find(setting); it != kept().texts.end()) kept().texts.erase(it);
    }
}

bool erase_key(Settings& s, std::string_view setting) {
    bool was_kept = false;
    if (auto it = s.find(std::string(setting)); it != s.end()) {
        was_kept = is_marker(it->second);
        s.erase(it);
    }
    std::lock_guard lk(kept().m);
    if (auto it = kept().texts.find(setting); it != kept().texts.end()) kept().texts.erase(it);
    return was_kept;
}

void start(std::shared_ptr<AppState> app) {
    {
        std::lock_guard lk(kept().m);
        if (kept().phase != Phase::NotStarted) return;
        kept().phase = Phase::Starting;
    }
    std::thread([app = std::move(app)] {
        const std::lock_guard writes(g_writes);
        try {
            start_work(*app);
        } catch (...) {
            set_unusable();
        }
        mark_ready();
    }).detach();
}

void await_start() {
    std::unique_lock lk(kept().m);
    kept().ready.wait(lk, [] { return kept().phase != Phase::Starting; });
}

}  // namespace nw::secrets
