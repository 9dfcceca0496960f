#include "files/folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "files/grants.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "state/store.hpp"
#include "watch/watcher.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntitledStem = "未命名";
// More untitled documents than anyone keeps in one folder; past it the
// folder is treated as full rather than probed for ever.
constexpr int kMaxUntitled = 100000;

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = code_point_at(s, begin);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        auto [cp, len] = code_point_at(s, i);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

enum class EntryKind { Folder, File, Link, Other };

// The entry's own kind: links are not followed. nullopt when it cannot be read.
std::optional<EntryKind> entry_kind(int dir_fd, const struct dirent* e) {
    switch (e->d_type) {
        case DT_DIR: return EntryKind::Folder;
        case DT_REG: return EntryKind::File;
        case DT_LNK: return EntryKind::Link;
        case DT_UNKNOWN: break;
        default: return EntryKind::Other;
    }
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

bool is_dot_or_dotdot(std::string_view name) { return name == "." || name == ".."; }

// The page gets paths as JSON text; a name that is not UTF-8 would come back
// with replacement characters and name nothing, so such entries are not shown.
bool listable_name(std::string_view name) { return !is_dot_or_dotdot(name) && is_valid_utf8(name); }

struct DirCloser {
    void operator()(DIR* d) const {
        if (d) ::closedir(d);
    }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Strips trailing "/" so "/a/b.md/" names b.md; the root stays "/".
fs::path without_trailing_slash(const fs::path& p) {
    std::string t = p.native();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return fs::path(std::move(t));
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every window whose documents lay under `old_path` now points at `new_path`.
// A folder rename reaches documents open in other windows too; left behind,
// their next save would find the file missing and offer to recreate it under
// the old name, leaving two copies.
std::vector<std::string> rebase_all_windows(AppState& app, const fs::path& old_path, const fs::path& new_path) {
    std::vector<std::string> moved;
    std::lock_guard lk(app.windows_mutex);
    for (auto& [label, w] : app.windows) {
        const TabState before = pack_active_tab(w);
        const auto tabs_before = w.tabs;
        rebase_window_doc(w, old_path, new_path);
        if (!(pack_active_tab(w) == before) || w.tabs != tabs_before) moved.push_back(label);
    }
    return moved;
}

// The asking page carries the rename into its own tabs; every other window
// may show the same file in a tab, its title or its recent lists, and its
// saves already go to the new name, so its page is told too.
void tell_other_windows_of_rename(Shell& shell, const std::string& asking, const fs::path& old_path,
                                  const fs::path& new_path) {
    std::vector<std::string> labels;
    {
        std::lock_guard lk(shell.app->windows_mutex);
        for (const auto& [label, w] : shell.app->windows)
            if (label != asking) labels.push_back(label);
    }
    const nlohmann::ordered_json payload{{"from", display_path(old_path).string()},
                                         {"to", display_path(new_path).string()}};
    for (const std::string& label : labels) shell.host.emit_to(label, kPathRenamedEvent, payload);
}

Value dir_entry_json(const DirEntry& e) {
    Value v = Value::object();
    v["name"] = e.name;
    v["path"] = e.path.string();
    v["isDir"] = e.is_dir;
    return v;
}

}  // namespace

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // File systems without the flag say EINVAL; they get the checked rename.
    if (err != EINVAL && err != ENOSYS) return err;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

bool is_skipped_folder(std::string_view name) {
    return name.starts_with(".") || name == "node_modules" || name == "target" || name == "dist" || name == "build" ||
           name.ends_with(".app");
}

bool dir_entry_before(const DirEntry& a, const DirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares as unsigned bytes, a shorter prefix first.
    return unicode_lower(a.name) < unicode_lower(b.name);
}

Result<std::vector<DirEntry>> read_folder_entries(const fs::path& folder) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return Error{io_error_text_errno(errno)};
    const int fd = ::dirfd(dir.get());
    std::vector<DirEntry> out;
    while (const struct dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (!listable_name(name)) continue;
        const auto kind = entry_kind(fd, e);
        if (!kind) continue;
        const fs::path path = folder / e->d_name;
        switch (*kind) {
            case EntryKind::Folder:
                if (is_skipped_folder(name)) continue;
                break;
            case EntryKind::File:
                if (name.starts_with(".") || !is_document_ext(path)) continue;
                break;
            case EntryKind::Link: {
                // Shown as a file only when it leads to a document; the path
                // stays the link's own, so the list reads as the folder does.
                if (name.starts_with(".")) continue;
                auto target = canonical_file(path);
                if (!target || !is_document_ext(*target)) continue;
                break;
            }
            case EntryKind::Other: continue;
        }
        const fs::path display = display_path(path);
        if (!is_valid_utf8(display.native())) continue;
        out.push_back(DirEntry{std::string(name), display, *kind == EntryKind::Folder});
    }
    std::stable_sort(out.begin(), out.end(), dir_entry_before);
    return out;
}

std::vector<fs::path> walk_documents(const fs::path& root, const DocumentWalkLimits& limits) {
    std::vector<fs::path> found;
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    std::size_t visited = 0;
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        DirHandle dir(::opendir(folder.c_str()));
        if (!dir) continue;
        const int fd = ::dirfd(dir.get());
        // Sorted, so a tree past the cap gives the same answer on every run;
        // readdir order differs between file systems and between runs.
        std::vector<std::pair<std::string, EntryKind>> entries;
        while (const struct dirent* e = ::readdir(dir.get())) {
            if (++visited > limits.max_visited) break;
            const std::string_view name = e->d_name;
            if (!listable_name(name)) continue;
            if (auto kind = entry_kind(fd, e)) entries.emplace_back(std::string(name), *kind);
        }
        dir.reset();
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, kind] : entries) {
            if (kind == EntryKind::Folder) {
                if (depth < limits.max_depth && !is_skipped_folder(name)) stack.emplace_back(folder / name, depth + 1);
                continue;
            }
            if (kind != EntryKind::File || name.starts_with(".")) continue;
            const fs::path path = folder / name;
            if (!is_document_ext(path)) continue;
            found.push_back(display_path(path));
            if (found.size() >= limits.max_paths) return found;
        }
        if (visited > limits.max_visited) break;
    }
    return found;
}

DocumentFiles::DocumentFiles(const fs::path& folder) : folder_(folder), dir_(::opendir(folder.c_str())) {}

DocumentFiles::~DocumentFiles() {
    if (dir_) ::closedir(dir_);
}

std::optional<fs::path> DocumentFiles::next() {
    if (!dir_) return std::nullopt;
    while (const struct dirent* e = ::readdir(dir_)) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        fs::path p = folder_ / e->d_name;
        if (!is_document_ext(p)) continue;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> next_document_file(DocumentFiles& files) { return files.next(); }

Result<std::string> checked_new_name(std::string_view typed) {
    const std::string_view name = trim_white_space(typed);
    if (name.empty() || is_dot_or_dotdot(name)) return Error{std::string(kEmptyNameText)};
    // A NUL would cut the name short in the system call: as forbidden as a separator.
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return Error{std::string(kBadNameText)};
    return std::string(name);
}

std::string renamed_file_name(std::string_view old_name, std::string_view new_name, bool old_is_file) {
    std::string out(new_name);
    if (!old_is_file || lower_extension(fs::path(out))) return out;
    const std::size_t dot = old_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) out += old_name.substr(dot);
    return out;
}

std::optional<std::string_view> refused_new_name(std::string_view old_name, std::string_view new_name,
                                                bool old_is_folder) {
    // A page could otherwise write a document or an image and rename it into
    // a file other programs act on: a start-up entry, a shell profile.
    if (new_name.starts_with('.')) return kHiddenNameText;
    if (old_is_folder) return std::nullopt;
    if (is_document_ext(fs::path(old_name)) && !is_document_ext(fs::path(new_name))) return kKeepDocumentText;
    if (is_image_ext(fs::path(old_name)) && !is_image_ext(fs::path(new_name))) return kKeepImageText;
    return std::nullopt;
}

bool same_file(std::string_view old_name, std::string_view new_name, const std::optional<FileIdentity>& old_id,
               const std::optional<FileIdentity>& new_id) {
    if (old_name.empty() || new_name.empty() || old_name == new_name) return false;
    if (unicode_lower(old_name) != unicode_lower(new_name)) return false;
    return old_id && new_id && *old_id == *new_id;
}

Result<Value> cmd_set_root(Shell& shell, const CommandCall& call, const Args& args) {
    AppState& app = *shell.app;
    const std::optional<fs::path> requested = args.opt_path("path");

    std::optional<fs::path> display, canonical;
    if (requested) {
        auto resolved = resolve_window_path(app, call.window, *requested);
        if (!resolved.ok()) return Error{resolved.error()};
        if (!is_folder(*resolved)) return Error{std::string(kNotAFolderText)};
        display = display_path(*resolved);
        canonical = canonical_dir(*resolved);
    }
    {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(call.window); it != app.windows.end()) {
            it->second.root_display = display;
            it->second.root_canonical = canonical;
        }
    }
    if (display) {
        std::lock_guard lk(app.store_mutex);
        push_recent(app.store.store.recent_folders, *display);
        save_store(app.store);
    }
    update_watcher(shell, call.window);
    return Value(nullptr);
}

Result<Value> cmd_list_dir(Shell& shell, const CommandCall& call, const Args& args) {
    auto resolved = resolve_window_path(*shell.app, call.window, args.path("path"));
    if (!resolved.ok()) return Error{resolved.error()};
    if (!is_folder(*resolved)) return Error{std::string(kIsAFileText)};
    auto entries = read_folder_entries(*resolved);
    if (!entries.ok()) return Error{entries.error()};
    Value out = Value::array();
    for (const DirEntry& e : *entries) out.push_back(dir_entry_json(e));
    return out;
}

Result<Value> cmd_list_documents(Shell& shell, const CommandCall& call, const Args& args) {
    Value out = Value::array();
    auto resolved = resolve_window_path(*shell.app, call.window, args.path("root"));
    if (!resolved.ok() || !is_folder(*resolved)) return out;
    for (const fs::path& p : walk_documents(*resolved)) out.push_back(p.string());
    return out;
}

Result<Value> cmd_create_document(Shell& shell, const CommandCall& call, const Args& args) {
    auto resolved = resolve_window_path(*shell.app, call.window, args.path("dir"));
    if (!resolved.ok()) return Error{resolved.error()};
    if (!is_folder(*resolved)) return Error{std::string(kNotAFolderText)};
    for (int n = 1; n <= kMaxUntitled; ++n) {
        std::string name(kUntitledStem);
        if (n > 1) name += " " + std::to_string(n);
        name += ".md";
        const fs::path p = *resolved / name;
        // O_EXCL: whatever holds the name, a dangling link included, is left alone.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return Value(display_path(p).string());
        }
        if (errno != EEXIST) return Error{io_error_text_errno(errno)};
    }
    return Error{io_error_text_errno(EEXIST)};
}

Result<Value> cmd_rename_path(Shell& shell, const CommandCall& call, const Args& args) {
    AppState& app = *shell.app;
    const fs::path requested = args.path("path");
    auto name = checked_new_name(args.string("name"));
    if (!name.ok()) return Error{name.error()};

    const fs::path abs = without_trailing_slash(absolute_path(requested.native()));
    if (abs.empty() || !abs.has_relative_path()) return Error{std::string(kCannotRenameText)};
    const fs::path parent = abs.parent_path();
    const std::string old_name = abs.filename().native();
    if (parent.empty() || old_name.empty() || is_dot_or_dotdot(old_name)) return Error{std::string(kCannotRenameText)};

    // Only the folder it lives in is checked: renaming is an act on the folder's listing.
    auto parent_canonical = resolve_window_path(app, call.window, parent);
    if (!parent_canonical.ok()) return Error{parent_canonical.error()};

    const fs::path old_path = *parent_canonical / old_name;
    struct stat st {};
    const bool old_is_file = ::stat(old_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string new_name = renamed_file_name(old_name, *name, old_is_file);
    const fs::path new_path = *parent_canonical / new_name;
    if (new_path == old_path) return Value(display_path(old_path).string());
    // Nothing there: the rename below says so.
    if (struct stat own {}; ::lstat(old_path.c_str(), &own) == 0) {
        if (auto refused = refused_new_name(old_name, new_name, S_ISDIR(own.st_mode))) return Error{std::string(*refused)};
    }

    int err = 0;
    struct stat taken {};
    if (::lstat(new_path.c_str(), &taken) != 0) {
        if (errno != ENOENT) return Error{io_error_text_errno(errno)};
        err = rename_without_replacing(old_path, new_path);
    } else if (same_file(old_name, new_name, file_identity(old_path), file_identity(new_path))) {
        // Only the letter case changes, on a volume where both names are one
        // entry: a no-replace rename would see the new name as taken.
        err = ::rename(old_path.c_str(), new_path.c_str()) == 0 ? 0 : errno;
    } else {
        err = EEXIST;
    }
    if (err == EEXIST || err == ENOTEMPTY) return Error{std::string(kNameTakenText)};
    if (err != 0) return Error{io_error_text_errno(err)};

    std::vector<std::string> moved = rebase_all_windows(app, old_path, new_path);
    {
        std::lock_guard lk(app.store_mutex);
        rename_in_store(app.store, old_path, new_path);
    }
    if (std::find(moved.begin(), moved.end(), call.window) == moved.end()) moved.push_back(call.window);
    for (const std::string& label : moved) update_watcher(shell, label);
    tell_other_windows_of_rename(shell, call.window, old_path, new_path);
    return Value(display_path(new_path).string());
}

}  // namespace nw
