#pragma once
// The shell's one process-wide record.
//
// Lock rules: the window map and the store have a mutex each and the two are
// never held together. The store mutex is held across the whole save. Neither
// is held across a dialog, a network request or a wait for another thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "state/store.hpp"
#include "state/window_state.hpp"

namespace nw {

// (window label, changed paths), from the watchers to the debounce thread.
using WatchReport = std::pair<std::string, std::vector<std::filesystem::path>>;
using WatchChannel = Channel<WatchReport>;

struct AppState {
    AppState(WatchChannel::Sender watcher, std::filesystem::path drafts, std::filesystem::path history,
             StoreHolder store)
        : watcher(std::move(watcher)),
          drafts_dir(std::move(drafts)),
          history_dir(std::move(history)),
          store(std::move(store)) {}

    const WatchChannel::Sender watcher;
    const std::filesystem::path drafts_dir;
    const std::filesystem::path history_dir;

    std::mutex windows_mutex;
    std::unordered_map<std::string, WindowDocState> windows;

    std::mutex store_mutex;
    StoreHolder store;

    std::atomic<std::uint32_t> window_counter{0};
    std::atomic<bool> quitting{false};
};

// After a rename on disk: moves the window's document paths (takes the window lock).
void rebase_window_paths(AppState& app, const std::string& label, const std::filesystem::path& old_path,
                         const std::filesystem::path& new_path);

}  // namespace nw
