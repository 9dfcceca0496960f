#include "state/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/json_limits.hpp"
#include "files/atomic.hpp"
#include "files/fd_io.hpp"
#include "files/paths.hpp"
#include "secrets/rejected_keys.hpp"

namespace nw {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kKeys = {"settings", "recentFiles", "recentFolders", "pinnedFiles",
                                                   "positions"};

// state.json's own nesting around a stored value: the top object, then
// `settings` (2) or `positions` and its pair (3). The reader allows the
// shell's one JSON depth limit for the values inside that frame, and the
// writer leaves out what the reader would refuse.
constexpr std::size_t kFrameDepth = 3;
constexpr std::size_t kMaxFileDepth = kMaxJsonDepth + kFrameDepth;

bool storable(const json& value) { return json_value_depth(value) <= kMaxJsonDepth; }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool read_settings(const json& v, Store& s) {
    if (!v.is_object()) return false;
    const auto& obj = v.get_ref<const json::object_t&>();
    s.settings = std::map<std::string, json>(obj.begin(), obj.end());
    return true;
}

bool read_paths(const json& v, std::vector<fs::path>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        out.emplace_back(item.get_ref<const std::string&>());
    }
    return true;
}

bool read_positions(const json& v, Store& s) {
    if (!v.is_array()) return false;
    for (const auto& pair : v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return false;
        s.positions.emplace_back(fs::path(pair[0].get_ref<const std::string&>()), pair[1]);
    }
    return true;
}

// `index` is the key's place in kKeys.
bool read_member(std::size_t index, const json& v, Store& s) {
    switch (index) {
        case 0: return read_settings(v, s);
        case 1: return read_paths(v, s.recent_files);
        case 2: return read_paths(v, s.recent_folders);
        case 3: return read_paths(v, s.pinned_files);
        case 4: return read_positions(v, s);
    }
    return false;
}

std::optional<std::size_t> key_index(std::string_view key) {
    const auto it = std::find(kKeys.begin(), kKeys.end(), key);
    if (it == kKeys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - kKeys.begin());
}

ordered_json path_array(const std::vector<fs::path>& paths) {
    ordered_json out = ordered_json::array();
    for (const auto& p : paths) {
        if (is_valid_utf8(p.native())) out.push_back(p.native());
    }
    return out;
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    // Regular files only, opened without waiting: a FIFO put in the file's
    // place must not hang start-up.
    const OpenedFile file = open_regular_read(path);
    if (!file.fd) return std::nullopt;
    std::string text;
    if (read_to_end(file.fd.get(), text) != 0) return std::nullopt;
    return text;
}

// mkdir -p, with 0700 for what it creates: the data folder holds the API keys.
void make_folders(const fs::path& folder) {
    struct stat st {};
    if (folder.empty() || (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return;
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        // Failures are ignored: an ancestor may exist without being readable to
        // us, and a folder that really is missing makes the write itself fail.
        if (!part.empty()) (void)::mkdir(prefix.c_str(), 0700);
    }
}

fs::path aside_path(const fs::path& path, int n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".rejected") : ".rejected-" + std::to_string(n);
    return aside;
}

constexpr int kAsideNames = 100;

// The name the rejected file will be set aside under, as things stand now.
fs::path free_aside_path(const fs::path& path) {
    struct stat st {};
    for (int n = 1; n < kAsideNames; ++n)
        if (::lstat(aside_path(path, n).c_str(), &st) != 0) return aside_path(path, n);
    return aside_path(path, kAsideNames);
}

// Moves a state.json that was rejected at start (a link itself, never its
// target) to the first free name of state.json.rejected, state.json.rejected-2,
// ... False when it is still there.
bool move_rejected_aside(const fs::path& path) {
    for (int n = 1; n <= kAsideNames; ++n) {
        const fs::path aside = aside_path(path, n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
        int err = errno;
        if (err == EINVAL) {
            // No RENAME_NOREPLACE on this file system: check, then rename.
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), aside.c_str()) == 0) return true;
            err = errno;
        }
        if (err == ENOENT) return true;  // gone already: nothing left to keep
        if (err != EEXIST) return false;
    }
    return false;
}

// Sets aside the rejected file's text without its keys, under the first free
// name; the file itself is then replaced by the save. False when no copy
// could be written.
bool write_rejected_aside(const fs::path& path, std::string_view text) {
    for (int n = 1; n <= kAsideNames; ++n) {
        const fs::path aside = aside_path(path, n);
        Fd fd = create_new(AT_FDCWD, aside.c_str());
        if (!fd) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), text) == 0 && ::fsync(fd.get()) == 0;
        if (!written) ::unlink(aside.c_str());
        return written;
    }
    return false;
}

}  // namespace

std::optional<Store> parse_store(std::string_view text) {
    // The JSON library would skip a byte-order mark; the file format has none.
    if (text.starts_with(kBom)) return std::nullopt;
    try {
        bool bad = false;
        std::array<bool, kKeys.size()> seen{};
        // Checked before the library reads a byte: it nests by recursion.
        if (!json_depth_within(text, kMaxFileDepth)) return std::nullopt;
        const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::key && depth == 1) {
                // Depth 1 keys belong to the top-level object. The library lets
                // the last of two equal keys win; here that is an error.
                if (const auto i = key_index(parsed.get_ref<const std::string&>())) {
                    if (seen[*i]) bad = true;
                    seen[*i] = true;
                }
            }
            return true;
        };
        const json doc = json::parse(text.data(), text.data() + text.size(), check,
                                     /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (bad || doc.is_discarded()) return std::nullopt;

        Store store;
        if (doc.is_object()) {
            for (const auto& [key, value] : doc.items()) {
                const auto i = key_index(key);
                if (i && !read_member(*i, value, store)) return std::nullopt;
            }
        } else if (doc.is_array()) {
            if (doc.size() > kKeys.size()) return std::nullopt;
            for (std::size_t i = 0; i < doc.size(); ++i) {
                if (!read_member(i, doc[i], store)) return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        return store;
    } catch (...) {
        return std::nullopt;
    }
}

std::string serialize_store(const Store& store) {
    try {
        ordered_json settings = ordered_json::object();
        for (const auto& [key, value] : store.settings) {
            if (storable(value)) settings[key] = ordered_json(value);
        }

        ordered_json positions = ordered_json::array();
        for (const auto& [path, value] : store.positions) {
            if (!is_valid_utf8(path.native()) || !storable(value)) continue;
            ordered_json pair = ordered_json::array();
            pair.push_back(path.native());
            pair.push_back(ordered_json(value));
            positions.push_back(std::move(pair));
        }

        ordered_json top = ordered_json::object();
        top["settings"] = std::move(settings);
        top["recentFiles"] = path_array(store.recent_files);
        top["recentFolders"] = path_array(store.recent_folders);
        top["pinnedFiles"] = path_array(store.pinned_files);
        top["positions"] = std::move(positions);
        // Paths were filtered above; a setting holding bytes that are not text
        // gets U+FFFD rather than costing the whole save.
        return top.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

StoreHolder load_store(const fs::path& path) {
    StoreHolder holder;
    holder.path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return holder;
    // A link is never followed: the atomic writer refuses to replace one, so
    // settings read through it could never be saved again.
    const bool link = S_ISLNK(st.st_mode);
    std::optional<std::string> text;
    if (!link) {
        text = read_regular_file(path);
        if (text && is_valid_utf8(*text)) {
            if (auto store = parse_store(*text)) {
                holder.store = std::move(*store);
                // A file from before positions counted toward the bound may
                // hold tens of megabytes of them; every save would write them.
                const std::size_t settings = settings_bytes(holder.store);
                fit_positions(holder.store, settings < kMaxSettingsBytes ? kMaxSettingsBytes - settings : 0, 0);
                return holder;
            }
        }
    }
    holder.keep_rejected_file = true;
    if (text) {
        secrets::RejectedKeys keys = secrets::take_keys(*text);
        holder.store.settings = std::move(keys.settings);
        if (keys.text != *text) holder.rejected_text = std::move(keys.text);
        const std::string aside = free_aside_path(path).filename().native();
        for (const std::string& setting : keys.left) holder.store.settings[secrets::aside_setting(setting)] = aside;
    }
    std::fprintf(stderr, "NoteWisp: %s %s; starting with empty settings, the next save sets it aside as %s.rejected\n",
                 path.c_str(), link ? "is a symbolic link" : "could not be read", path.c_str());
    return holder;
}

namespace {
// One file, written by one thread at a time, in the order of its numbers.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}
}  // namespace

StoreSnapshot snapshot_store(StoreHolder& holder) {
    StoreSnapshot snap;
    try {
        snap.bytes = serialize_store(holder.store);
    } catch (...) {
        snap.bytes.clear();
    }
    snap.number = ++holder.serialized;
    return snap;
}

void write_store_snapshot(StoreHolder& holder, StoreSnapshot snap) {
    if (snap.bytes.empty()) return;
    std::lock_guard lk(write_lock());
    if (snap.number <= holder.written) return;
    try {
        make_folders(holder.path.parent_path());
        if (holder.keep_rejected_file) {
            if (holder.rejected_text.empty() ? !move_rejected_aside(holder.path)
                                             : !write_rejected_aside(holder.path, holder.rejected_text))
                return;
            holder.keep_rejected_file = false;
            holder.rejected_text.clear();
        }
        if (!write_atomic(holder.path, snap.bytes, WriteMode::Private)) holder.written = snap.number;
    } catch (...) {
        // A save that cannot happen is retried by the next one.
    }
}

void save_store(StoreHolder& holder) { write_store_snapshot(holder, snapshot_store(holder)); }

void push_recent(std::vector<fs::path>& list, const fs::path& path) {
    if (!is_valid_utf8(path.native())) return;
    fs::path shown = display_path(path);
    std::erase_if(list, [&](const fs::path& entry) { return same_path(entry, shown); });
    list.insert(list.begin(), std::move(shown));
    if (list.size() > kMaxRecent) list.resize(kMaxRecent);
}

fs::path rebase_path(const RenameContext& ctx, const fs::path& entry) {
    auto moved = rebase_prefix(entry, ctx.old_path, ctx.new_path);
    if (!moved) moved = rebase_prefix(entry, ctx.old_display, ctx.new_display);
    if (!moved) return entry;
    return display_path(*moved);
}

void rename_in_store(StoreHolder& holder, const fs::path& old_path, const fs::path& new_path) {
    const RenameContext ctx{old_path, new_path, display_path(old_path), display_path(new_path)};
    Store& s = holder.store;
    for (auto* list : {&s.recent_files, &s.recent_folders, &s.pinned_files}) {
        for (auto& entry : *list) entry = rebase_path(ctx, entry);
    }
    for (auto& [path, value] : s.positions) path = rebase_path(ctx, path);
    save_store(holder);
}

namespace {

std::size_t compact_bytes(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

std::size_t position_bytes(const std::pair<fs::path, json>& entry) {
    return entry.first.native().size() + compact_bytes(entry.second);
}

}  // namespace

std::size_t settings_bytes(const Store& store, std::string_view except) {
    return store.settings.bytes() - (except.empty() ? 0 : store.settings.bytes_of(std::string(except)));
}

SettingsMap::SettingsMap(Map values) : values_(std::move(values)) {
    for (const auto& [k, v] : values_) {
        const std::size_t n = k.size() + compact_bytes(v);
        sizes_.emplace(k, n);
        bytes_ += n;
    }
}

SettingsMap::Slot::operator const json&() const {
    static const json none;
    auto it = owner_.values_.find(key_);
    return it == owner_.values_.end() ? none : it->second;
}

void SettingsMap::set(const std::string& key, json value) {
    const std::size_t n = key.size() + compact_bytes(value);
    values_[key] = std::move(value);
    std::size_t& share = sizes_[key];
    bytes_ = bytes_ - share + n;
    share = n;
}

std::size_t SettingsMap::erase(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    erase(it);
    return 1;
}

SettingsMap::const_iterator SettingsMap::erase(const_iterator it) {
    auto share = sizes_.find(it->first);
    bytes_ -= share->second;
    sizes_.erase(share);
    return values_.erase(it);
}

std::size_t SettingsMap::bytes_of(const std::string& key) const {
    auto it = sizes_.find(key);
    return it == sizes_.end() ? 0 : it->second;
}

void fit_positions(Store& store, std::size_t room, std::size_t keep) {
    auto& positions = store.positions;
    std::size_t total = 0;
    for (const auto& e : positions) total += position_bytes(e);
    std::size_t drop = 0;
    while (total > room && positions.size() - drop > keep) total -= position_bytes(positions[drop++]);
    positions.erase(positions.begin(), positions.begin() + static_cast<long>(drop));
}

}  // namespace nw
