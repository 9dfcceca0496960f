/*
 * Keeps untitled documents as draft files and older versions of each tab's text as snapshot files,
 * all under the app's data folders. Each command looks up the window's state under `windows_mutex`
 * and copies what it needs. It then releases the lock before any disk work. Draft ids and snapshot
 * names are "<ms>-<counter>" stamps. A tab's history folder is a hash of its document path, or of
 * its draft id when it has no path. Listings keep only regular "*.md" files sorted by name, and
 * the last one is taken as the newest.
 */
#include "files/drafts.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "files/atomic.hpp"
#include "files/documents.hpp"
#include "state/fingerprint.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

// Separate counters, so a draft id and a snapshot name made in the same
// millisecond are each unique in their own folder.
std::atomic<std::uint64_t> g_draft_counter{0};
std::atomic<std::uint64_t> g_snapshot_counter{0};

// The UTF-8 bytes of U+FFFD, appended once for each invalid part that utf8_lossy finds.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Unicode White_Space. Library tables disagree on U+0085 and U+180E; this is
// the property's own list.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Extension exactly "md": "notes.MD" and ".md" are not ours.
bool has_md_extension(const std::string& name) {
    // `dot != 0` rejects a name that is only the extension, such as ".md". The compare runs from
    // after the last dot to the end, so "a.md.bak" and "a.mdx" fail.
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "md") == 0;
}

// Drops the last extension, so "1700-3.md" gives the draft id "1700-3". A name with no dot, or
// with its only dot in front, is kept whole.
std::string stem_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Caller holds the window-map lock.
WindowDocState* entry_of(AppState& app, const std::string& label) {
    auto it = app.windows.find(label);
    return it == app.windows.end() ? nullptr : &it->second;
}

// The path and draft id are copied under the lock and hashed after it is released. The result is
// nullopt when the window is gone or its tab has neither a path nor a draft id.
std::optional<fs::path> active_history_folder(AppState& app, const std::string& label) {
    std::optional<fs::path> doc_path;
    std::optional<std::string> draft_id;
    {
        std::lock_guard lk(app.windows_mutex);
        const WindowDocState* w = entry_of(app, label);
        if (!w) return std::nullopt;
        doc_path = w->doc_path;
        draft_id = w->draft_id;
    }
    auto name = history_folder_name(doc_path, draft_id);
    if (!name) return std::nullopt;
    return app.history_dir / *name;
}

}  // namespace

std::uint64_t now_millis() {
    struct timespec ts {};
    // A failing clock, or a time before the epoch (negative seconds), gives 0 rather than a
    // wrapped unsigned value.
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string stamp_name(std::uint64_t millis, std::uint64_t counter) {
    return std::to_string(millis) + "-" + std::to_string(counter);
}

// fetch_add returns the value before the increment, so the first id ends in "-0". The counter is
// never reset while the process runs.
std::string new_draft_id() { return stamp_name(now_millis(), g_draft_counter.fetch_add(1)); }

fs::path draft_file_path(const fs::path& drafts_dir, std::string_view id) {
    std::string name(id);
    name += ".md";
    return drafts_dir / name;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // ASCII bytes are copied one at a time.
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t need;
        // Only the second byte of a sequence has a narrowed range. Every later byte must be a
        // plain continuation byte, 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need; ++j) {
            // A sequence cut off by the end of the input stops here with `j <= need`, so it is
            // replaced like any other bad sequence.
            if (i + j >= s.size()) break;
            const auto b = static_cast<unsigned char>(s[i + j]);
            if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) break;
        }
        // For E2 82 41: E2 needs two more bytes, 82 passes at j=1 and 41 fails at j=2. One U+FFFD
        // replaces E2 82, i advances by 2, and 41 is then copied as 'A'.
        if (j > need) {
            out.append(s.substr(i, need + 1));
            i += need + 1;
        } else {
            // The valid start of a sequence and its lead byte count as one error.
            out += kReplacement;
            i += j;
        }
    }
    return out;
}

// Lead bytes are not validated here; the length comes from the lead byte's high bits alone. A
// sequence that runs past the end makes the text not blank. Empty text counts as blank, so
// collect_saved_drafts deletes empty drafts.
bool is_blank_text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
        if (i + len > s.size()) return false;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!is_white_space(cp)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> history_folder_name(const std::optional<fs::path>& doc_path,
                                               const std::optional<std::string>& draft_id) {
    std::string message;
    if (doc_path) {
        // The "path" or "draft" tag keeps a path and a draft id with the same characters from
        // hashing alike. The 0xFF bytes, which never occur in utf8_lossy output, mark where the
        // tag and value end.
        message = "path\xFF" + utf8_lossy(doc_path->native()) + "\xFF";
    } else if (draft_id) {
        message = "draft\xFF" + *draft_id + "\xFF";
    } else {
        return std::nullopt;
    }
    const std::uint64_t h = siphash13(0, 0, message.data(), message.size());
    char hex[17];
    // %016llx zero-pads, so the name is always exactly 16 digits. `hex` has room for the NUL that
    // snprintf writes.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string(hex, 16);
}

// "1712345678901-3.md" loses ".md", then everything from '-', leaving "1712345678901". A leading
// '+' is skipped because from_chars does not accept one. Empty text, trailing non-digits or an
// overflowing value give 0.
std::uint64_t saved_at_of(std::string_view file_name) {
    std::string_view stem = file_name;
    if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
    stem = stem.substr(0, stem.find('-'));
    if (stem.starts_with('+')) stem.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
    if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return 0;
    return value;
}

DirFiles sorted_dir_files(const fs::path& dir) {
    DirFiles out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        out.error = IoError::from_errno(ec.value());
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!has_md_extension(name)) continue;
        std::error_code kind_ec;
        // symlink_status does not follow links, so a link to a file is left out. An entry whose
        // status cannot be read is skipped.
        if (!fs::is_regular_file(it->symlink_status(kind_ec))) continue;
        out.files.push_back(it->path());
    }
    // An error partway through the listing clears the list, so no caller acts on, or prunes from,
    // a partial listing.
    if (ec) {
        out.error = IoError::from_errno(ec.value());
        out.files.clear();
        return out;
    }
    std::sort(out.files.begin(), out.files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

int make_private_dirs(const fs::path& dir) {
    if (dir.empty()) return ENOENT;
    // On ENOENT the parent is created first (recursively) and mkdir is retried once. Recursion
    // ends at the root or at an empty parent. EEXIST counts as success only when stat, which
    // follows links, finds a directory there. Otherwise ENOTDIR is returned.
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        const fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) return err;
        if (int perr = make_private_dirs(parent)) return perr;
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return err;
}

std::optional<IoError> prune_history(const fs::path& folder, std::size_t keep) {
    DirFiles listed = sorted_dir_files(folder);
    if (listed.error) return listed.error;
    if (listed.files.size() <= keep) return std::nullopt;
    // With 25 snapshots and keep 20, the first five by name are unlinked; the sort is what makes
    // them the oldest. A failed unlink returns at once and leaves the remaining excess files in
    // place.
    const std::size_t excess = listed.files.size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
        if (::unlink(listed.files[i].c_str()) != 0) return IoError::from_errno(errno);
    }
    return std::nullopt;
}

std::optional<std::vector<SavedDraft>> collect_saved_drafts(const fs::path& drafts_dir) {
    std::error_code ec;
    fs::directory_iterator it(drafts_dir, ec);
    if (ec) return std::nullopt;
    std::vector<SavedDraft> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!has_md_extension(name)) continue;
        // Only files this program wrote live here; a link is not followed.
        TextRead read = read_text_file(it->path(), false);
        if (read.error) continue;
        if (is_blank_text(read.text)) {
            ::unlink(it->path().c_str());
            continue;
        }
        out.emplace_back(stem_of(name), std::move(read.text));
    }
    return out;
}

Result<Value> cmd_draft_write(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string content = args.string("content");
    AppState& app = *shell.app;
    std::string id;
    {
        std::lock_guard lk(app.windows_mutex);
        WindowDocState* w = entry_of(app, call.window);
        if (!w) return Error{std::string(kWindowClosedText)};
        // The id is created under the lock, once per window, so every later write from that window
        // goes to the same file. The folder and the file are written only after the lock is
        // released.
        if (!w->draft_id) w->draft_id = new_draft_id();
        id = *w->draft_id;
        save_active_tab(*w);
    }
    if (int err = make_private_dirs(app.drafts_dir)) return Error{io_error_text_errno(err)};
    if (auto err = write_atomic(draft_file_path(app.drafts_dir, id), content, WriteMode::Private)) return Error{*err};
    return Value(id);
}

Result<Value> cmd_draft_delete(Shell& shell, const CommandCall& call, const Args&) {
    AppState& app = *shell.app;
    std::optional<std::string> id;
    {
        std::lock_guard lk(app.windows_mutex);
        if (WindowDocState* w = entry_of(app, call.window)) {
            // Clearing the id under the lock means the next draft write from this window gets a
            // fresh id. A closed window or a failed unlink still answers null.
            id = std::exchange(w->draft_id, std::nullopt);
            save_active_tab(*w);
        }
    }
    if (id) ::unlink(draft_file_path(app.drafts_dir, *id).c_str());
    return Value(nullptr);
}

Result<Value> cmd_history_save(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string content = args.string("content");
    // Empty text never becomes a snapshot.
    if (content.empty()) return Value(nullptr);
    const std::optional<fs::path> folder = active_history_folder(*shell.app, call.window);
    if (!folder) return Value(nullptr);

    if (int err = make_private_dirs(*folder)) return Error{io_error_text_errno(err)};
    DirFiles listed = sorted_dir_files(*folder);
    if (listed.error) return Error{io_error_text(*listed.error)};
    // The newest snapshot is read without following links. When it holds the same text, nothing is
    // written, so saving unchanged text adds no snapshot. A failed read does not block the write.
    if (!listed.files.empty()) {
        TextRead newest = read_text_file(listed.files.back(), false);
        if (!newest.error && newest.text == content) return Value(nullptr);
    }

    const std::string name = stamp_name(now_millis(), g_snapshot_counter.fetch_add(1)) + ".md";
    if (auto err = write_atomic(*folder / name, content, WriteMode::Private)) return Error{*err};
    // Pruning runs after the write, so the new snapshot counts toward the kept total.
    if (auto err = prune_history(*folder)) return Error{io_error_text(*err)};
    return Value(nullptr);
}

Result<Value> cmd_history_latest(Shell& shell, const CommandCall& call, const Args&) {
    const std::optional<fs::path> folder = active_history_folder(*shell.app, call.window);
    if (!folder) return Value(nullptr);
    DirFiles listed = sorted_dir_files(*folder);
    if (listed.error) {
        // A history folder that was never created means there is no snapshot, not an error.
        if (listed.error->kind == IoError::Kind::NotFound) return Value(nullptr);
        return Error{io_error_text(*listed.error)};
    }
    if (listed.files.empty()) return Value(nullptr);
    const fs::path& newest = listed.files.back();
    TextRead read = read_text_file(newest, false);
    if (read.error) return Error{io_error_text(*read.error)};
    Value v = Value::object();
    v["content"] = std::move(read.text);
    // savedAt comes from the file name's millisecond stamp, not from the file's modification time.
    v["savedAt"] = saved_at_of(newest.filename().native());
    return v;
}

}  // namespace nw
