/*
 * Implements the window and settings commands, along with the rules that keep secret and
 * shell-owned settings out of the page's reach. window_init gives a starting or reloaded page its
 * one-time startup target, queued paths, filtered settings, recents and pins. The other commands
 * change one window's entry in app.windows or the persisted store. Window state is touched under
 * windows_mutex and the store under store_mutex, and no command here holds both at once. Setting
 * and position writes check their byte budgets before changing the store, then save it.
 */
#include "dispatch/window_commands.hpp"

#include "files/paths.hpp"
#include "pinned/pinned.hpp"
#include "voice/capture.hpp"

namespace nw {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Cap on the number of remembered positions; past it, the oldest are dropped first.
inline constexpr std::size_t kMaxPositionsKept = kMaxPositions;
// The refusal set_setting returns for a shell-owned key. It is an ordinary error result, not an
// ArgsError, so it carries no key or command prefix.
inline constexpr std::string_view kShellOwnedSettingText = "这个设置只能在对应的设置页里修改";
// state.json is written whole after every change, on the main thread: what
// the page may put there is bounded, so a save stays a matter of milliseconds.
// Reading positions count toward the settings' total; they are remembered for
// convenience only, so the oldest give way when a new one or a setting needs
// the room.
inline constexpr std::size_t kMaxSettingValueBytes = std::size_t{1} << 20;
// One reading position may take at most 65536 bytes as compact JSON.
inline constexpr std::size_t kMaxPositionValueBytes = std::size_t{64} << 10;

namespace {

// Counts bytes the way answer_text writes them: compact, with invalid UTF-8 replaced instead of
// throwing.
std::size_t json_bytes(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

}  // namespace

// The two exact keys are tested first as given. The substring and suffix tests then run on
// unicode_lower's result.
bool is_secret_setting(std::string_view key) {
    if (key == "ai.apiKey" || key == "voice.apiKey") return true;
    std::string low = unicode_lower(key);
    return low.find("apikey") != std::string::npos || low.ends_with("secret") || low.ends_with("token");
}

// Prefix tests are case-sensitive. "lastUpdate" has no dot, so a key such as lastUpdateCheck is
// owned too, and any "ai." key is owned even when it is not secret.
bool is_shell_owned_setting(std::string_view key) {
    return is_secret_setting(key) || key.starts_with("ai.") || key.starts_with("voice.") ||
           key.starts_with("lastUpdate");
}

ojson settings_without_secrets(const SettingsMap& settings) {
    ojson out = ojson::object();
    for (auto& [k, v] : settings)
        if (!is_secret_setting(k)) out[k] = v;
    return out;
}

namespace {

// Writes only the fields of whichever alternative the target holds. Any other alternative, such as
// Taken, gets only its kind.
ojson startup_json(const OpenTarget& t) {
    ojson o;
    o["kind"] = t.kind();
    if (auto* f = std::get_if<OpenTarget::File>(&t.v)) {
        o["path"] = f->path.string();
        if (f->mode) o["mode"] = *f->mode;
    } else if (auto* d = std::get_if<OpenTarget::Folder>(&t.v)) {
        o["path"] = d->path.string();
    } else if (auto* r = std::get_if<OpenTarget::Draft>(&t.v)) {
        o["id"] = r->id;
        o["content"] = r->content;
    } else if (auto* back = std::get_if<OpenTarget::Restore>(&t.v)) {
        ojson tabs = ojson::array();
        for (const auto& tab : back->tabs) {
            ojson one = ojson::object();
            // Empty ids and absent paths are left out rather than written as empty or null.
            // content is sent only together with draftId.
            if (!tab.id.empty()) one["id"] = tab.id;
            if (tab.path) one["path"] = tab.path->string();
            if (tab.draft_id) {
                one["draftId"] = *tab.draft_id;
                one["content"] = tab.content;
            }
            tabs.push_back(std::move(one));
        }
        o["tabs"] = std::move(tabs);
        if (back->active_tab) o["activeTabId"] = *back->active_tab;
        if (back->root) o["root"] = back->root->string();
    }
    return o;
}

ojson path_list(const std::vector<fs::path>& paths) {
    ojson a = ojson::array();
    for (auto& p : paths) a.push_back(p.string());
    return a;
}

}  // namespace

// Answers a page start. It cancels the window's recording, takes the window's pending target and
// queued paths, and gathers settings without secrets, recents and pins. An unknown window gets a
// default target and no queued paths.
Result<Value> cmd_window_init(Shell& shell, const CommandCall& call, const Args&) {
    AppState& app = *shell.app;
    // A reloaded page has lost its dictation button; its recording goes too.
    voice::voice_cancel_for_window(call.window);
    OpenTarget target;
    std::vector<fs::path> queued;
    {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(call.window); it != app.windows.end()) {
            ++it->second.page_starts;
            // The pending target is swapped for Taken and the queue drained, so a second start of
            // the same window does not reopen them. page_starts counts every start.
            target = std::exchange(it->second.pending, OpenTarget{OpenTarget::Taken{}});
            queued = std::exchange(it->second.queued_paths, {});
        }
    }
    // The lock was dropped in between, so the window is looked up again and may be gone by now.
    if (auto* d = std::get_if<OpenTarget::Draft>(&target.v)) {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(call.window); it != app.windows.end()) {
            it->second.draft_id = d->id;
            save_active_tab(it->second);
        }
    }
    ojson pinned = pinned_entries(app);
    ojson settings, recent_files, recent_folders;
    {
        std::lock_guard lk(app.store_mutex);
        // All three are copied under one store_mutex hold, so they come from the same moment of
        // the store.
        settings = settings_without_secrets(app.store.store.settings);
        recent_files = path_list(app.store.store.recent_files);
        recent_folders = path_list(app.store.store.recent_folders);
    }
    ojson payload;
    payload["startup"] = startup_json(target);
    payload["queuedPaths"] = path_list(queued);
    payload["settings"] = std::move(settings);
    payload["recentFiles"] = std::move(recent_files);
    payload["recentFolders"] = std::move(recent_folders);
    payload["pinnedFiles"] = std::move(pinned);
    // The page treats this platform's frameless window as it does Windows'.
    payload["platform"] = "linux";
    return payload;
}

Result<Value> cmd_set_title(Shell& shell, const CommandCall& call, const Args& args) {
    std::string title = args.string("title");
    shell.host.set_title(call.window, title);
    return Value(nullptr);
}

Result<Value> cmd_set_close_guard(Shell& shell, const CommandCall& call, const Args& args) {
    bool guard = args.boolean("guard");
    std::lock_guard lk(shell.app->windows_mutex);
    // A call from a window missing from the map is accepted and changes nothing.
    if (auto it = shell.app->windows.find(call.window); it != shell.app->windows.end()) it->second.close_guard = guard;
    return Value(nullptr);
}

Result<Value> cmd_cancel_quit(Shell& shell, const CommandCall&, const Args&) {
    shell.app->quitting.store(false);
    // A refused close check also calls off a restart into an update: a later
    // ordinary exit must not install it.
    shell.updates.restart_requested.store(false);
    return Value(nullptr);
}

Result<Value> cmd_close_window(Shell& shell, const CommandCall& call, const Args&) {
    // Destroyed after this reply is on its way, so the page's promise settles.
    std::string label = call.window;
    Host& host = shell.host;
    // call is only borrowed, so the label is copied into the task. host must outlive the posted
    // task.
    host.run_on_main([&host, label] { host.destroy_window(label); });
    return Value(nullptr);
}

Result<Value> cmd_remember_position(Shell& shell, const CommandCall&, const Args& args) {
    fs::path path = args.path("path");
    json position = args.value("position");
    // Checked before store_mutex is taken, so an oversized position never blocks the store.
    if (json_bytes(position) > kMaxPositionValueBytes)
        args.fail("position", "a reading position may take at most 64 KiB as JSON");
    fs::path shown = display_path(path);
    if (!is_valid_utf8(shown.native())) return Value(nullptr);  // could never be written to state.json
    std::lock_guard lk(shell.app->store_mutex);
    Store& store = shell.app->store.store;
    const std::size_t settings = settings_bytes(store);
    const std::size_t bytes = shown.native().size() + json_bytes(position);
    // Fails when the settings plus this path and position would exceed the shared total.
    if (settings + bytes > kMaxSettingsBytes)
        args.fail("position", "the settings and reading positions may take at most 8 MiB as JSON together");
    auto& positions = store.positions;
    // Any earlier entry for the same path is removed, so the path reappears at the newest end.
    std::erase_if(positions, [&](const auto& e) { return same_path(e.first, shown); });
    positions.emplace_back(shown, std::move(position));
    // Oldest entries sit at the front. With a cap of N and N+1 entries, only the first is erased.
    if (positions.size() > kMaxPositionsKept)
        positions.erase(positions.begin(), positions.begin() + static_cast<long>(positions.size() - kMaxPositionsKept));
    // Passes the room left after the settings, so positions may be trimmed further to fit.
    fit_positions(store, kMaxSettingsBytes - settings, 1);
    // Saved while store_mutex is still held, so no other change can slip in before the write.
    save_store(shell.app->store);
    return Value(nullptr);
}

Result<Value> cmd_set_setting(Shell& shell, const CommandCall&, const Args& args) {
    std::string key = args.string("key");
    json value = args.value("value");
    // Tested before any size check, so a shell-owned key is refused whatever its value.
    if (is_shell_owned_setting(key)) return Error{std::string(kShellOwnedSettingText)};
    // The key's bytes count toward the limit as well as the value's.
    const std::size_t bytes = key.size() + json_bytes(value);
    if (bytes > kMaxSettingValueBytes) args.fail("value", "a setting may take at most 1 MiB as JSON");
    std::lock_guard lk(shell.app->store_mutex);
    Store& store = shell.app->store.store;
    const std::size_t others = settings_bytes(store, key);
    if (others + bytes > kMaxSettingsBytes) args.fail("value", "the settings may take at most 8 MiB as JSON together");
    store.settings[key] = std::move(value);
    // Both the total check and this room use others + bytes, which is the space taken once this
    // setting is stored.
    fit_positions(store, kMaxSettingsBytes - others - bytes, 0);
    save_store(shell.app->store);
    return Value(nullptr);
}

// One setting's stored value (null when unset), for a page that merges its
// change into what other windows may have written since it started.
Result<Value> cmd_get_setting(Shell& shell, const CommandCall&, const Args& args) {
    std::string key = args.string("key");
    // A secret key reads as null, the same as an unset one, so the answer does not reveal whether
    // it is set.
    if (is_secret_setting(key)) return Value(nullptr);
    std::lock_guard lk(shell.app->store_mutex);
    const auto& settings = shell.app->store.store.settings;
    auto it = settings.find(key);
    // The value is copied while the lock is held.
    return Value(it == settings.end() ? json(nullptr) : it->second);
}

Result<Value> cmd_test_report(Shell&, const CommandCall&, const Args& args) {
    (void)args.string("result");
    return Value(nullptr);
}

}  // namespace nw
