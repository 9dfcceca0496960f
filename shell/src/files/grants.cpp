#include "files/grants.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/paths.hpp"

namespace nw {

namespace {

constexpr std::string_view kMissingText = "文件或文件夹不存在";

// Paths compared as components, never as text: "/notes" must not admit
// "/notes-old", and "/a//b/" is the same folder as "/a/b".
struct Components {
    bool rooted;
    std::vector<std::string> parts;
};

Components components_of(const fs::path& p) {
    const std::string& t = p.native();
    return Components{!t.empty() && t.front() == '/', split_components(t)};
}

void add_unique(std::vector<fs::path>& list, fs::path p) {
    const bool present = std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return equal_components(q, p); });
    if (!present) list.push_back(std::move(p));
}

// Caller holds the window-map lock.
WindowDocState* entry_of(AppState& app, const std::string& label) {
    auto it = app.windows.find(label);
    return it == app.windows.end() ? nullptr : &it->second;
}

}  // namespace

bool equal_components(const fs::path& a, const fs::path& b) {
    const Components x = components_of(a), y = components_of(b);
    return x.rooted == y.rooted && x.parts == y.parts;
}

bool lies_under(const fs::path& p, const fs::path& folder) {
    const Components x = components_of(p), f = components_of(folder);
    return x.rooted == f.rooted && x.parts.size() >= f.parts.size() &&
           std::equal(f.parts.begin(), f.parts.end(), x.parts.begin());
}

void grant_file(AppState& app, const std::string& label, const fs::path& p) {
    auto c = canonical_file(p);
    if (!c) return;
    std::lock_guard lk(app.windows_mutex);
    if (WindowDocState* w = entry_of(app, label)) add_unique(w->granted_files, std::move(*c));
}

void grant_folder(AppState& app, const std::string& label, const fs::path& p) {
    auto c = canonical_dir(p);
    if (!c) return;
    std::lock_guard lk(app.windows_mutex);
    if (WindowDocState* w = entry_of(app, label)) add_unique(w->granted_folders, std::move(*c));
}

void grant_document(AppState& app, const std::string& label, const fs::path& p) {
    std::lock_guard lk(app.windows_mutex);
    WindowDocState* w = entry_of(app, label);
    if (!w) return;
    const fs::path abs = absolute_path(p.native());
    if (auto parent = parent_folder(abs)) {
        if (auto dir = canonical_dir(*parent)) add_unique(w->granted_folders, std::move(*dir));
    }
    if (auto file = canonical_file(abs)) add_unique(w->granted_files, std::move(*file));
}

bool is_image_allowed(const WindowDocState& w, const fs::path& canonical) {
    for (const auto& folder : w.granted_folders) {
        if (lies_under(canonical, folder)) return true;
    }
    for (const auto& file : w.granted_files) {
        if (equal_components(canonical, file)) return true;
    }
    return w.picked_image && equal_components(canonical, *w.picked_image);
}

std::optional<bool> window_may_show_image(AppState& app, const std::string& label, const fs::path& canonical) {
    std::lock_guard lk(app.windows_mutex);
    auto it = app.windows.find(label);
    if (it == app.windows.end()) return std::nullopt;
    return is_image_allowed(it->second, canonical);
}

namespace {

// Whether the window may reach the canonical path `c`, by its grants or by the
// recent and pinned lists. Grants nothing.
bool may_reach(AppState& app, const std::string& label, const fs::path& c, bool is_file) {
    {
        std::lock_guard lk(app.windows_mutex);
        if (const WindowDocState* w = entry_of(app, label); w && is_image_allowed(*w, c)) return true;
    }
    // The lists are copied and canonicalised after the lock is released:
    // an entry on a stale network mount can hang realpath() for a long
    // time, and every save and every other window waits on this lock.
    std::vector<fs::path> listed;
    {
        std::lock_guard lk(app.store_mutex);
        const Store& s = app.store.store;
        if (is_file) {
            listed = s.recent_files;
            listed.insert(listed.end(), s.pinned_files.begin(), s.pinned_files.end());
        } else {
            listed = s.recent_folders;
        }
    }
    // A listed folder admits only itself here; the grant in
    // resolve_window_path then opens what lies beneath it.
    for (const auto& entry : listed) {
        auto ce = is_file ? canonical_file(entry) : canonical_dir(entry);
        if (ce && equal_components(*ce, c)) return true;
    }
    return false;
}

bool listed_anywhere(AppState& app, const fs::path& abs) {
    std::lock_guard lk(app.store_mutex);
    const Store& s = app.store.store;
    for (const auto* list : {&s.recent_files, &s.pinned_files, &s.recent_folders}) {
        for (const auto& entry : *list) {
            if (same_path(entry, abs)) return true;
        }
    }
    return false;
}

}  // namespace

bool window_may_know(AppState& app, const std::string& label, const fs::path& p) {
    const fs::path abs = absolute_path(p.native());
    if (abs.empty()) return false;
    if (auto file = canonical_file(abs)) {
        if (may_reach(app, label, *file, true)) return true;
        auto parent = parent_folder(*file);
        return parent && may_reach(app, label, *parent, false);
    }
    if (auto dir = canonical_dir(abs)) return may_reach(app, label, *dir, false);
    // Nothing there: the recent and pinned lists are the page's own to know,
    // and so is a folder the window may list.
    if (listed_anywhere(app, abs)) return true;
    for (auto parent = parent_folder(abs); parent; parent = parent_folder(*parent)) {
        if (auto dir = canonical_dir(*parent)) return may_reach(app, label, *dir, false);
    }
    return false;
}

Error unreachable_or(AppState& app, const std::string& label, const fs::path& p, std::string_view text) {
    return Error{std::string(window_may_know(app, label, p) ? text : kNoAccessText)};
}

Result<fs::path> resolve_window_path(AppState& app, const std::string& label, const fs::path& p) {
    bool is_file = true;
    std::optional<fs::path> c = canonical_file(p);
    if (!c) {
        c = canonical_dir(p);
        is_file = false;
    }
    if (!c) return unreachable_or(app, label, p, kMissingText);
    if (!may_reach(app, label, *c, is_file)) return Error{std::string(kNoAccessText)};

    if (is_file) grant_file(app, label, *c);
    else grant_folder(app, label, *c);
    return *c;
}

}  // namespace nw
