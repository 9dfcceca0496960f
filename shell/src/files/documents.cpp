#include "files/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <vector>

#include "files/atomic.hpp"
#include "files/drafts.hpp"
#include "files/fd_io.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "state/store.hpp"
#include "watch/watcher.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

// Rounds of "check, then check again just before writing" a save may take
// while another program keeps changing the file, before it gives up with a
// conflict rather than write over a moving target.
constexpr int kSaveAttempts = 3;

PathKind kind_of(int err, const struct stat& st) {
    if (err) return IoError::from_errno(err).kind == IoError::Kind::NotFound ? PathKind::Missing : PathKind::Unreadable;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    return S_ISREG(st.st_mode) ? PathKind::Present : PathKind::Special;
}

PathKind path_kind(const fs::path& p) {
    struct stat st {};
    return kind_of(::lstat(p.c_str(), &st) != 0 ? errno : 0, st);
}

bool is_link(const fs::path& p) { return path_kind(p) == PathKind::Link; }

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Where a save looks and writes: the folder of the recorded path, walked from
// the root without following a link anywhere, so that a folder on the way
// swapped for a link since the read is seen instead of written through.
struct SavePlace {
    OpenedFolder folder;
    std::string name;
};

SavePlace open_save_place(const fs::path& path) {
    SavePlace out;
    if (!path.is_absolute() || !path.has_filename()) {
        out.folder.error = ENOENT;
        return out;
    }
    out.folder = open_resolved_folder(path.parent_path());
    out.name = path.filename().native();
    return out;
}

// What is at the name in the walked folder now; the text is read later, only if needed.
WriteFacts observe(const SavePlace& at, const WriteFacts& base) {
    WriteFacts f = base;
    f.disk.reset();
    f.current.reset();
    if (at.folder.error) {
        // A link on the way is the redirection itself.
        f.kind = at.folder.error == ELOOP ? PathKind::Link : kind_of(at.folder.error, {});
        return f;
    }
    struct stat st {};
    const int err =
        ::fstatat(at.folder.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    f.kind = kind_of(err, st);
    if (f.kind == PathKind::Present) f.current = identity_of(st);
    return f;
}

// Caller holds the window-map lock.
WindowDocState* entry_of(AppState& app, const std::string& label) {
    auto it = app.windows.find(label);
    return it == app.windows.end() ? nullptr : &it->second;
}

// Whether one of the window's tabs already shows the document at `abs`. Such
// a read is the document read again, whatever the page calls it: the user
// opened that path as a file, so a link found there now was put in its place.
bool window_has_open(AppState& app, const std::string& label, const fs::path& abs) {
    const fs::path want = abs.lexically_normal();
    const auto names = [&](const std::optional<fs::path>& p) { return p && same_path(*p, want); };
    std::lock_guard lk(app.windows_mutex);
    const WindowDocState* w = entry_of(app, label);
    if (!w) return false;
    if (names(w->doc_path) || names(w->doc_canonical)) return true;
    for (const auto& [id, tab] : w->tabs) {
        if (names(tab.doc_path) || names(tab.doc_canonical)) return true;
    }
    return false;
}

Value remembered_position(AppState& app, const fs::path& display) {
    std::lock_guard lk(app.store_mutex);
    const auto& positions = app.store.store.positions;
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        if (same_path(it->first, display)) return Value(it->second);
    }
    return Value(nullptr);
}

Result<Value> write_conflict_or_saved(Shell& shell, const std::string& label, const SavePlace& at, const fs::path& path,
                                      const std::string& content) {
    const int dir = at.folder.fd.get();
    if (auto err = write_atomic_at(dir, path, content)) {
        struct stat st {};
        if (::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return conflict_status(ConflictReason::Redirected);
        return Error{*err};
    }
    // Written, but without an identity the next save could not tell our file
    // from a replacement; the old record stays and the page hears why.
    struct stat st {};
    if (::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return conflict_status(ConflictReason::Unverified);
    {
        std::lock_guard lk(shell.app->windows_mutex);
        if (WindowDocState* w = entry_of(*shell.app, label)) {
            w->saved = content_hash(content);
            // Written where the walk found the folder: the path stays what it was.
            w->doc_canonical = path;
            w->identity = identity_of(st);
            save_active_tab(*w);
        }
    }
    return saved_status();
}

}  // namespace

namespace {

// The text of a file opened by open_regular_read*, at most `max` bytes.
TextRead read_opened(const OpenedFile& file, std::uint64_t max) {
    if (file.error) {
        TextRead out{IoError::from_errno(file.error), {}};
        out.link = file.error == ELOOP;
        return out;
    }
    if (!file.fd) {
        if (S_ISDIR(file.st.st_mode)) return {IoError::from_errno(EISDIR), {}};
        return {IoError{IoError::Kind::Other, 0}, {}};
    }
    TextRead out;
    out.identity = FileIdentity{static_cast<std::uint64_t>(file.st.st_dev), static_cast<std::uint64_t>(file.st.st_ino)};
    if (file.st.st_size > 0 && static_cast<std::uint64_t>(file.st.st_size) > max) {
        out.too_large = true;
        return out;
    }
    if (file.st.st_size > 0) out.text.reserve(static_cast<std::size_t>(file.st.st_size));
    if (max == UINT64_MAX) {
        if (const int err = read_to_end(file.fd.get(), out.text)) return {IoError::from_errno(err), {}};
    } else {
        // The file may grow while it is read: one byte past the limit decides.
        std::vector<char> buf(std::size_t{1} << 16);
        for (;;) {
            const ssize_t n = ::read(file.fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {IoError::from_errno(errno), {}};
            if (n == 0) break;
            if (out.text.size() + static_cast<std::size_t>(n) > max) {
                out.text.clear();
                out.text.shrink_to_fit();
                out.too_large = true;
                return out;
            }
            out.text.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    if (!is_valid_utf8(out.text)) return {IoError::invalid_data(), {}};
    return out;
}

}  // namespace

TextRead read_text_file(const fs::path& p, bool follow_links) {
    const std::string& name = p.native();
    if (name.empty()) return {IoError::from_errno(ENOENT), {}};
    // Never waits on a FIFO put where a document was: it is refused like any other non-file.
    return read_opened(open_regular_read(p, follow_links), UINT64_MAX);
}

TextRead read_document_text_at(const fs::path& path) {
    if (path.empty()) return {IoError::from_errno(ENOENT), {}};
    return read_opened(open_regular_read(path, false), kMaxDocumentBytes);
}

TextRead read_document_file(const fs::path& canonical) {
    if (canonical.empty()) return {IoError::from_errno(ENOENT), {}};
    return read_opened(open_resolved_read(canonical), kMaxDocumentBytes);
}

std::uint64_t json_text_bytes(std::string_view text) {
    std::uint64_t n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20) n += (c == '"' || c == '\\') ? 2 : 1;
        else n += (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6;
    }
    return n;
}

Value document_payload(const fs::path& display, const std::string& content, Value position, bool rewritten) {
    Value v = Value::object();
    v["path"] = display.native();
    v["bytes"] = static_cast<std::uint64_t>(content.size());
    v["content"] = content;
    v["position"] = std::move(position);
    v["rewritten"] = rewritten;
    return v;
}

const char* conflict_reason_name(ConflictReason r) {
    switch (r) {
        case ConflictReason::Missing: return "missing";
        case ConflictReason::Redirected: return "redirected";
        case ConflictReason::Unverified: return "unverified";
        case ConflictReason::Changed: return "changed";
    }
    return "changed";
}

Value saved_status() { return Value{{"status", "saved"}}; }

Value conflict_status(ConflictReason r) {
    Value v = Value::object();
    v["status"] = "conflict";
    v["reason"] = conflict_reason_name(r);
    return v;
}

WriteVerdict decide_write(const WriteFacts& f) {
    const auto write = [] { return WriteVerdict{WriteVerdict::Write, {}, {}}; };
    const auto conflict = [](ConflictReason r) { return WriteVerdict{WriteVerdict::Conflict, r, {}}; };

    switch (f.kind) {
        case PathKind::Missing: return f.force ? write() : conflict(ConflictReason::Missing);
        case PathKind::Unreadable: return conflict(ConflictReason::Unverified);
        case PathKind::Link: return conflict(ConflictReason::Redirected);
        // Whatever stands there now is no document of ours to overwrite.
        case PathKind::Special: return conflict(ConflictReason::Unverified);
        case PathKind::Present: break;
    }
    if (!f.current || !f.recorded) return conflict(ConflictReason::Unverified);
    if (*f.current != *f.recorded) return f.force ? write() : conflict(ConflictReason::Changed);
    if (f.force) return write();

    if (!f.disk) return WriteVerdict{WriteVerdict::ReadText, {}, {}};
    // Grown past what the shell opens: nothing it saved, so another program's.
    if (f.disk->too_large) return conflict(ConflictReason::Changed);
    if (f.disk->error) {
        if (f.disk->error->kind == IoError::Kind::NotFound) return conflict(ConflictReason::Missing);
        return WriteVerdict{WriteVerdict::Fail, {}, io_error_text(*f.disk->error)};
    }
    if (f.saved && *f.saved == content_hash(f.disk->text)) return write();
    if (f.disk->text == f.content) return write();  // nothing would be lost
    return conflict(ConflictReason::Changed);
}

void record_opened_document(Shell& shell, const std::string& label, const fs::path& path, std::string_view content,
                            const std::optional<FileIdentity>& identity, std::optional<fs::path> checked) {
    AppState& app = *shell.app;
    const fs::path display = display_path(path);
    // realpath() may wait on a slow mount; do it before taking the lock.
    std::optional<fs::path> canonical = checked ? std::move(checked) : canonical_file(path);
    const ContentFingerprint saved = content_hash(content);
    {
        std::lock_guard lk(app.windows_mutex);
        if (WindowDocState* w = entry_of(app, label)) {
            w->doc_path = display;
            w->doc_canonical = std::move(canonical);
            w->saved = saved;
            if (identity) w->identity = identity;
            save_active_tab(*w);
        }
    }
    {
        std::lock_guard lk(app.store_mutex);
        push_recent(app.store.store.recent_files, display);
    }
    // Writing the store waits for the disk to confirm it (now and then 40-50 ms
    // on an idle machine), and the opening document's text waited on it, as
    // did every other reader of the store while the write held its lock: the
    // bytes are taken under the lock and written after it. A write that comes
    // late never puts back an older store (see write_store_snapshot).
    shell.host.run_async([app = shell.app] {
        StoreSnapshot snap;
        {
            std::lock_guard lk(app->store_mutex);
            snap = snapshot_store(app->store);
        }
        write_store_snapshot(app->store, std::move(snap));
    });
    update_watcher(shell, label);
}

Result<Value> cmd_read_document(Shell& shell, const CommandCall& call, const Args& args) {
    const fs::path requested = args.path("path");
    const std::optional<std::string> tab_id = args.opt_string("tabId");
    // The page asks for the reload form where it can show the refusal as a
    // conflict; any other read of an open document gets it as an error.
    const bool reload_form = args.opt_boolean("reload").value_or(false);
    AppState& app = *shell.app;
    const std::string& label = call.window;

    const fs::path abs = absolute_path(requested.native());
    const bool was_link = !abs.empty() && is_link(abs);
    // Reading an open document again after another program changed it: the
    // path must still name that file itself, not a link put in its place or
    // in a folder's, or the link's target would become the document.
    const bool reload = reload_form || (!abs.empty() && window_has_open(app, label, abs));
    const auto redirected = [&]() -> Result<Value> {
        if (reload_form) return conflict_status(ConflictReason::Redirected);
        return Error{std::string(kSwappedForLinkText)};
    };

    if (abs.empty()) return Error{io_error_text_errno(ENOENT)};
    // What is (or is not) at a path the window cannot reach is not the page's
    // to learn: those answers all read as the access text.
    char* resolved = ::realpath(abs.c_str(), nullptr);
    if (!resolved) {
        const int err = errno;
        return unreachable_or(app, label, abs, io_error_text_errno(err));
    }
    const fs::path canonical(resolved);
    std::free(resolved);
    if (reload && (was_link || canonical != abs.lexically_normal())) return redirected();

    if (!is_document_ext(canonical)) {
        return unreachable_or(app, label, abs, was_link ? kLinkNotADocumentText : kNotADocumentText);
    }

    // A file inside a folder the window may open is allowed too.
    if (abs.has_relative_path()) {
        const fs::path parent = abs.parent_path();
        if (!parent.empty() && resolve_window_path(app, label, parent).ok()) grant_file(app, label, canonical);
    }
    if (auto allowed = resolve_window_path(app, label, canonical); !allowed.ok()) return Error{allowed.error()};
    // A link opens its target only; the link's folder says nothing about
    // where the target lives, so no folder is opened up for it.
    if (!was_link) grant_document(app, label, canonical);

    // Opened without following links: the path was resolved above, and a
    // link standing anywhere on it now was put there since.
    TextRead read = read_document_file(canonical);
    if (read.link && reload) return redirected();
    if (read.link) return Error{std::string(kSwappedForLinkText)};
    if (read.too_large) return Error{std::string(kDocumentTooLargeText)};
    if (read.error) return Error{io_error_text(*read.error)};
    if (json_text_bytes(read.text) > kMaxDocumentAnswerBytes) return Error{std::string(kNotTextText)};

    // The identity of the file the text came from, not of whatever the path names by now.
    const std::optional<FileIdentity> identity = read.identity;
    const fs::path display = display_path(canonical);

    if (tab_id) {
        std::lock_guard lk(app.windows_mutex);
        if (WindowDocState* w = entry_of(app, label)) switch_tab(*w, *tab_id);
    }
    // The path the read walked without meeting a link, not a second look
    // after it that a link swapped in meanwhile would answer.
    record_opened_document(shell, label, canonical, read.text, identity, canonical);

    Value position = remembered_position(app, display);
    return document_payload(display, read.text, std::move(position), false);
}

Result<Value> cmd_write_document(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string content = args.string("content");
    const bool force = args.boolean("force");

    std::optional<fs::path> path;
    WriteFacts base;
    base.force = force;
    {
        std::lock_guard lk(shell.app->windows_mutex);
        if (WindowDocState* w = entry_of(*shell.app, call.window)) {
            path = w->doc_path;
            // Where the file was found when it was read or last saved.
            if (w->doc_path && w->doc_canonical) path = w->doc_canonical;
            base.saved = w->saved;
            base.recorded = w->identity;
        }
    }
    if (!path) return Error{std::string(kNoSaveLocationText)};
    base.content = content;
    const fs::path target = absolute_path(path->native());

    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        const SavePlace at = open_save_place(target);
        WriteFacts facts = observe(at, base);
        WriteVerdict v = decide_write(facts);
        if (v.kind == WriteVerdict::ReadText) {
            facts.disk = read_opened(open_regular_read_at(at.folder.fd.get(), at.name.c_str(), false), kMaxDocumentBytes);
            v = decide_write(facts);
        }
        if (v.kind == WriteVerdict::Conflict) return conflict_status(v.reason);
        if (v.kind == WriteVerdict::Fail) return Error{v.error};
        if (at.folder.error) return Error{io_error_text_errno(at.folder.error)};  // a forced save with no folder left

        // The checks above may have taken a while (a large text); if the name
        // now stands for something else, decide again on what is there now.
        const WriteFacts again = observe(at, base);
        if (again.kind == facts.kind && again.current == facts.current) {
            return write_conflict_or_saved(shell, call.window, at, target, content);
        }
    }
    return conflict_status(ConflictReason::Changed);
}

Result<Value> cmd_check_document(Shell& shell, const CommandCall& call, const Args&) {
    std::optional<fs::path> path;
    std::optional<ContentFingerprint> saved;
    {
        std::lock_guard lk(shell.app->windows_mutex);
        if (WindowDocState* w = entry_of(*shell.app, call.window)) {
            path = w->doc_path;
            // Where the file was found when it was read: a link put in its
            // place (or in a folder's) since then is seen, not followed.
            if (w->doc_path && w->doc_canonical) path = w->doc_canonical;
            saved = w->saved;
        }
    }
    if (!path) return Value{{"status", "unchanged"}};

    TextRead read = read_document_file(absolute_path(path->native()));
    // Another program changed the file: into a link, whose target is never
    // read here, or past what the shell opens (reading it again says so).
    if (read.link) return Value{{"status", "changed"}, {"reason", "redirected"}};
    if (read.too_large) return Value{{"status", "changed"}, {"reason", "tooLarge"}};
    if (read.error) {
        if (read.error->kind == IoError::Kind::NotFound) return Value{{"status", "missing"}};
        return Error{io_error_text(*read.error)};
    }
    if (saved && *saved == content_hash(read.text)) return Value{{"status", "unchanged"}};
    if (json_text_bytes(read.text) > kMaxDocumentAnswerBytes) return Value{{"status", "changed"}, {"reason", "tooLarge"}};
    Value v = Value::object();
    v["status"] = "changed";
    v["content"] = std::move(read.text);
    return v;
}

Result<Value> cmd_close_tab(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string tab_id = args.string("tabId");
    const bool delete_draft = args.boolean("deleteDraft");
    std::optional<std::string> draft_to_delete;
    {
        std::lock_guard lk(shell.app->windows_mutex);
        if (WindowDocState* w = entry_of(*shell.app, call.window)) {
            if (w->active_tab == tab_id) {
                save_active_tab(*w);
                w->active_tab.reset();
                load_tab_state(*w, TabState{});
            }
            if (auto it = w->tabs.find(tab_id); it != w->tabs.end()) {
                if (delete_draft) draft_to_delete = it->second.draft_id;
                w->tabs.erase(it);
            }
        }
    }
    // File work stays outside the lock; a draft that will not go away is only
    // restored once more at the next start.
    if (draft_to_delete) ::unlink(draft_file_path(shell.app->drafts_dir, *draft_to_delete).c_str());
    update_watcher(shell, call.window);
    return Value(nullptr);
}

Result<Value> cmd_activate_tab(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string tab_id = args.string("tabId");
    std::lock_guard lk(shell.app->windows_mutex);
    if (WindowDocState* w = entry_of(*shell.app, call.window)) switch_tab(*w, tab_id);
    return Value(nullptr);
}

}  // namespace nw
