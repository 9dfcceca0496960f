#pragma once
// The thread between the folder watchers and the windows: it gathers each
// window's changed paths until they settle, then tells the window, once, what
// changed in terms it knows (its documents and its folder's listings).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"

namespace nw {

inline constexpr const char* kFsChangedEvent = "fs-changed";

struct DebounceTiming {
    // A window hears about its changes once this long has passed without a new one.
    std::chrono::milliseconds quiet{300};
    // ... and at the latest this long after the first of them, so a file that
    // is written all the time (a log, a build's output) cannot hold back the
    // news that a document changed.
    std::chrono::milliseconds longest{3000};
};

// Pending changed paths per window with their deadlines; time is handed in.
class DebounceQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    explicit DebounceQueue(DebounceTiming timing = {}) : timing_(timing) {}

    void add(const std::string& label, const std::vector<std::filesystem::path>& paths, Time now);
    bool empty() const { return pending_.empty(); }
    // The earliest moment a window is due; nullopt when nothing is pending.
    std::optional<Time> next_deadline() const;
    // Removes and returns the windows due at `now`, by label.
    std::vector<std::pair<std::string, std::set<std::filesystem::path>>> take_due(Time now);

private:
    struct Pending {
        std::set<std::filesystem::path> paths;
        Time first, last;
    };
    Time deadline(const Pending& p) const;

    DebounceTiming timing_;
    std::map<std::string, Pending> pending_;
};

// What one window knows, copied under the window-map lock.
struct WindowSnapshot {
    // (display path, key): the key is the canonical path when known.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> documents;
    std::optional<std::filesystem::path> active_canonical;
    std::optional<std::filesystem::path> root_display;
    std::optional<std::filesystem::path> root_canonical;
};

// nullopt when the window has no entry. Takes the window-map lock.
std::optional<WindowSnapshot> snapshot_window(AppState& app, const std::string& label);

// A reported path in canonical form; a path that is gone (a deleted file) as
// its folder's canonical form joined with its name; else as reported.
std::filesystem::path normalise_changed_path(const std::filesystem::path& p);

// {docChanged, changedPaths, dirs} for one window. Touches the disk (to
// normalise), so it is never called under a lock.
nlohmann::ordered_json fs_changed_payload(const WindowSnapshot& window,
                                          const std::set<std::filesystem::path>& changed);

// Sends one event to one window; called on the debounce thread, no lock held.
using FsEmit = std::function<void(const std::string& label, const std::string& event,
                                  const nlohmann::ordered_json& payload)>;

// Starts the thread that owns the receiving end of the watcher channel. It
// ends once every sender is gone. Returns false when it could not be started.
bool start_debounce_thread(WatchChannel::Receiver receiver, std::weak_ptr<AppState> app, FsEmit emit,
                           DebounceTiming timing = {});

}  // namespace nw
