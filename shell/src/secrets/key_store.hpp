#pragma once
// Where the service keys ("ai.apiKey", "voice.apiKey") are kept, and the one
// way to read and write them.
//
// When a Secret Service answers, a key's text is kept there and its setting
// in state.json only says so: {"stored": "keyring"}. When none answers (a
// headless machine, a minimal desktop) or it refuses (a locked keyring the
// user did not unlock), the text stays in the setting itself, as a string in
// the private state.json. Keys kept in the keyring are read once at start (on
// a thread of their own) and held in memory; readers never wait for the bus.
//
// Lock order: the key-write hold, then the store lock; the Secret Service is
// never called under the store lock.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "secrets/secret_service.hpp"
#include "state/store.hpp"

namespace nw {

struct AppState;
struct StoreHolder;

namespace secrets {

using Settings = SettingsMap;

enum class Place { Keyring, File };
// "keyring" or "file", as the status answers name it.
const char* place_name(Place place);

// --- reading (the caller holds the store lock) ---
// The key's text, trimmed; absent when there is none (or it is kept in a
// keyring that did not answer this time).
std::optional<std::string> key_text(const Settings& s, std::string_view setting);
// Where the key is kept, or, with none, where a new one would go.
Place key_place(const Settings& s, std::string_view setting);
// The key is kept in the keyring and this run has not read it: the start is
// still asking, or the keyring was locked or did not answer. The status
// answers count such a key as set; only its reader must wait or go without.
bool key_unread(const Settings& s, std::string_view setting);
// What the settings line says of the key's place: place_name(key_place), or,
// for a key this run's start could not read, "locked" (a keyring left
// locked) or "unreachable" (one that did not answer or refused).
const char* key_store_name(const Settings& s, std::string_view setting);
// The name of the set-aside state file that still holds `setting`'s key in
// the clear, while it is there (the caller holds the store lock).
std::optional<std::string> key_aside(const StoreHolder& holder, std::string_view setting);

// --- writing ---
// Held across a whole change of a key: settings commands and the move at
// start never interleave. Off the main thread: a change waits for the start
// (as `await_start`), so that it finds the keyring the start looks for.
[[nodiscard]] std::unique_lock<std::mutex> hold_key_writes();
// Without the store lock: keeps `text` in the Secret Service when one is
// there and takes it; File otherwise (the caller then stores the text).
Place keep_text(std::string_view setting, const std::string& text);
// Without the store lock: forgets the keyring's copy of a key just erased.
// When the keyring cannot do it now, the setting keeps a note of it and the
// next start that reaches the keyring removes the copy.
void forget_text(AppState& app, std::string_view setting);
// Under the store lock: the setting as `place` says, the marker or the text.
void record_key(Settings& s, std::string_view setting, const std::string& text, Place place);
// Under the store lock: no key for `setting`. True when the keyring held it
// (the caller then calls forget_text without the lock).
bool erase_key(Settings& s, std::string_view setting);

// --- the start ---
// Looks for a Secret Service, removes the copies of keys cleared while it
// could not be reached, reads the keys kept there and moves keys still in
// state.json into it (each kept first, then taken out of the file; a key the
// service refuses stays where it was). Runs on a thread of its own, within
// one time budget for all of it; a call that runs out of time ends it.
void start(std::shared_ptr<AppState> app);
// Off the main thread: waits until the start's work is done (bounded by its
// budget). At once when start was never called: everything is
// then kept in the file.
void await_start();

}  // namespace secrets
}  // namespace nw
