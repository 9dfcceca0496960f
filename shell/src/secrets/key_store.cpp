#include "secrets/key_store.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.hpp"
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
    std::map<std::string, std::string, std::less<>> texts;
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

bool is_marker(const json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("stored");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "keyring";
}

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

// The start's work; the caller holds the key-write hold.
void start_work(AppState& app) {
    if (!service_answers()) return;
    {
        std::lock_guard lk(kept().m);
        kept().usable = true;
    }
    std::vector<std::string> to_read;
    std::vector<std::pair<std::string, std::string>> to_move;
    {
        std::lock_guard lk(app.store_mutex);
        const Settings& s = app.store.store.settings;
        for (const KeySetting& k : kKeySettings) {
            auto it = s.find(std::string(k.setting));
            if (it == s.end()) continue;
            if (is_marker(it->second))
                to_read.emplace_back(k.setting);
            else if (auto text = file_text(it->second))
                to_move.emplace_back(std::string(k.setting), *text);
        }
    }
    for (const std::string& setting : to_read) {
        Lookup found = lookup_secret(setting);
        if (found.outcome == Outcome::Done) {
            std::lock_guard lk(kept().m);
            kept().texts[setting] = std::string(trim_white(found.text));
        } else if (found.outcome != Outcome::Missing) {
            std::fprintf(stderr, "NoteWisp: the keyring did not give %s\n", setting.c_str());
            if (found.outcome == Outcome::TimedOut) {
                set_unusable();
                return;
            }
        }
    }
    // From an earlier version: kept first, then taken out of the file, so a
    // failure at any point leaves the key where it can still be read.
    for (const auto& [setting, text] : to_move) {
        if (store_secret(setting, label_of(setting), text) != Outcome::Done) {
            std::fprintf(stderr, "NoteWisp: the keyring refused %s; it stays in state.json\n", setting.c_str());
            set_unusable();
            return;
        }
        std::lock_guard lk(app.store_mutex);
        Settings& s = app.store.store.settings;
        auto it = s.find(std::string(setting));
        if (it == s.end() || file_text(it->second) != text) continue;
        record_key(s, setting, text, Place::Keyring);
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

Place key_place(const Settings& s, std::string_view setting) {
    auto it = s.find(std::string(setting));
    if (it != s.end()) {
        if (is_marker(it->second)) return Place::Keyring;
        if (file_text(it->second)) return Place::File;
    }
    return usable() ? Place::Keyring : Place::File;
}

std::unique_lock<std::mutex> hold_key_writes() { return std::unique_lock(g_writes); }

Place keep_text(std::string_view setting, const std::string& text) {
    if (!usable()) return Place::File;
    if (store_secret(setting, label_of(setting), text) == Outcome::Done) return Place::Keyring;
    std::fprintf(stderr, "NoteWisp: the keyring refused %.*s; keys are kept in state.json for now\n",
                 static_cast<int>(setting.size()), setting.data());
    set_unusable();
    return Place::File;
}

void forget_text(std::string_view setting) {
    if (!usable()) return;
    if (clear_secret(setting) != Outcome::Done)
        std::fprintf(stderr, "NoteWisp: the keyring did not remove %.*s\n", static_cast<int>(setting.size()),
                     setting.data());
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
        auto writes = hold_key_writes();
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
