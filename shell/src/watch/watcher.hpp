#pragma once
// Each window's folder watcher: its open folder, recursively, and the folders
// of its documents that lie outside it. Changes go, as (window label, paths),
// into AppState's watcher channel; the debounce thread turns them into
// `fs-changed` events.
//
// One inotify instance serves the whole process (the per-user instance limit
// is small and shared with every other program); watches are shared and
// counted per window. Watching is best effort: a folder that cannot be
// watched, or that no longer fits under the per-user watch limit, is left out.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "state/app_state.hpp"
#include "watch/debounce.hpp"

namespace nw {

// Builds a fresh watcher for the window from its current folder and
// documents and stores it in the window's entry. When no watcher can be
// made the window keeps the one it has; when the entry is gone nothing
// happens. Called on the main thread or an async task, with no lock held.
void rebuild_watcher(Shell& shell, const std::string& label);

// The same without holding the caller up: what needs no walk (the folders of
// outside documents, a folder tree already watched) is built at once, and a
// newly opened folder, whose tree of thousands of folders would hold the
// window for as long as the walk takes, is walked on the host's blocking
// pool; until then its open documents are watched through their own folders.
// Commands on the main thread use this one.
void update_watcher(Shell& shell, const std::string& label);

// Sends an event to the window through the host its watcher was built by.
// Once the window's entry (and so its last watcher) is gone, nothing is sent,
// and a send that has begun is finished before the entry's removal returns.
FsEmit watcher_emitter(std::weak_ptr<AppState> app);

// The folders the window's watcher watches now, sorted; for tests and
// diagnostics. Empty when the window has no watcher.
std::vector<std::filesystem::path> watched_folders(AppState& app, const std::string& label);

}  // namespace nw
