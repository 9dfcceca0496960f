#pragma once
// The persisted part of the application state and its file, state.json.
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nw {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxRecent = 12;
inline constexpr std::size_t kMaxPinned = 20;
inline constexpr std::size_t kMaxPositions = 300;
// What the settings and the reading positions may take together, as compact
// JSON: state.json is written whole, on the main thread, after every change.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{8} << 20;

// The settings, keeping their size as compact JSON (keys and values) as they
// change: the bound above is checked on every remember_position and
// set_setting, and counting it afresh meant serialising every setting each
// time (most of a second near the bound). A value is replaced or erased
// through the map and never changed in place; readers get const references.
class SettingsMap {
public:
    // std::map<std::string, …> orders keys by byte, as the file wants them.
    using Map = std::map<std::string, nlohmann::json>;
    using const_iterator = Map::const_iterator;

    SettingsMap() = default;
    SettingsMap(Map values);  // NOLINT: a plain map converts, as the reader builds one

    // `settings[key] = value` stores; read, a slot gives the value (null when absent).
    class Slot {
    public:
        Slot& operator=(nlohmann::json value) {
            owner_.set(key_, std::move(value));
            return *this;
        }
        operator const nlohmann::json&() const;  // NOLINT: reads as the value

    private:
        friend class SettingsMap;
        Slot(SettingsMap& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        SettingsMap& owner_;
        std::string key_;
    };
    Slot operator[](std::string key) { return Slot(*this, std::move(key)); }
    void set(const std::string& key, nlohmann::json value);
    std::size_t erase(const std::string& key);
    const_iterator erase(const_iterator it);

    const nlohmann::json& at(const std::string& key) const { return values_.at(key); }
    const_iterator find(const std::string& key) const { return values_.find(key); }
    bool contains(const std::string& key) const { return values_.contains(key); }
    std::size_t count(const std::string& key) const { return values_.count(key); }
    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // All settings as compact JSON, keys and values, and one setting's share.
    std::size_t bytes() const { return bytes_; }
    std::size_t bytes_of(const std::string& key) const;

    bool operator==(const SettingsMap& other) const { return values_ == other.values_; }

private:
    Map values_;
    std::map<std::string, std::size_t> sizes_;  // each key's share of bytes_
    std::size_t bytes_ = 0;
};

struct Store {
    SettingsMap settings;
    std::vector<fs::path> recent_files;    // display paths, newest first
    std::vector<fs::path> recent_folders;  // display paths, newest first
    std::vector<fs::path> pinned_files;    // display paths, in pin order
    std::vector<std::pair<fs::path, nlohmann::json>> positions;  // oldest first

    bool operator==(const Store&) const = default;
};

// What the store mutex guards: the store and where it is written.
struct StoreHolder {
    Store store;
    fs::path path;
    // Set when the file at `path` was there but rejected at start: the first
    // save moves it aside (to state.json.rejected, or -2, -3, ... when that
    // name is taken) instead of silently destroying it.
    bool keep_rejected_file = false;
    // The rejected file's text with the service keys taken out, when it held
    // any: that, not the file itself, is what is set aside.
    std::string rejected_text;
    // Saves are numbered as the store stood when they were serialized, and
    // the file only ever moves on to a newer one: a save written off the lock
    // that comes late does not put an older store back.
    std::uint64_t serialized = 0;  // under the store mutex
    std::uint64_t written = 0;     // under the file's write lock
};

// Strict reader: object or array form, all or nothing.
std::optional<Store> parse_store(std::string_view text);

// The exact bytes of state.json. Entries whose path is not UTF-8, and values
// nested deeper than kMaxJsonDepth (which the reader would refuse), are left out.
std::string serialize_store(const Store& store);

// Reads `path`; a missing, unreadable or rejected file gives an empty store. A
// rejected file (a symbolic link included) is named on standard error and set
// aside at the first save. The service keys of a rejected file start the new
// settings (secrets/rejected_keys.hpp); those that cannot be taken out of it
// are named in a setting.
StoreHolder load_store(const fs::path& path);

// Writes state.json through write_atomic. Never reports failure: the in-memory
// store stays as changed and the next save tries again. Caller holds the lock.
void save_store(StoreHolder& holder);

// A save in two steps, for a thread that must not keep the store's lock while
// the disk confirms the write (others, the page's reads among them, wait on
// it meanwhile): the bytes are taken under the lock, written after it.
struct StoreSnapshot {
    std::string bytes;
    std::uint64_t number = 0;
};
StoreSnapshot snapshot_store(StoreHolder& holder);                 // caller holds the lock
void write_store_snapshot(StoreHolder& holder, StoreSnapshot snap);  // without it

// Moves `path` (display form) to the front of `list`, dropping other spellings
// of the same file, keeping at most kMaxRecent. Paths that are not UTF-8 are
// not admitted (they could never be written to state.json).
void push_recent(std::vector<fs::path>& list, const fs::path& path);

// After a rename on disk: move stored paths under `old_path` to `new_path` and save.
void rename_in_store(StoreHolder& holder, const fs::path& old_path, const fs::path& new_path);

struct RenameContext {
    fs::path old_path, new_path, old_display, new_display;
};
// One stored entry re-based, or left as it was.
fs::path rebase_path(const RenameContext& ctx, const fs::path& entry);

// The settings' size as compact JSON (keys and values), without `except`;
// kept by the map, never counted afresh.
std::size_t settings_bytes(const Store& store, std::string_view except = {});

// Drops the oldest reading positions, never the newest `keep`, until they
// take at most `room` bytes as compact JSON (path and value).
void fit_positions(Store& store, std::size_t room, std::size_t keep);

}  // namespace nw
