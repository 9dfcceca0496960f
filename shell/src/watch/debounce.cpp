#include "watch/debounce.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "files/paths.hpp"

namespace nw {

namespace fs = std::filesystem;

void DebounceQueue::add(const std::string& label, const std::vector<fs::path>& paths, Time now) {
    auto [it, fresh] = pending_.try_emplace(label);
    if (fresh) it->second.first = now;
    it->second.last = now;
    it->second.paths.insert(paths.begin(), paths.end());
}

DebounceQueue::Time DebounceQueue::deadline(const Pending& p) const {
    return std::min(p.last + timing_.quiet, p.first + timing_.longest);
}

std::optional<DebounceQueue::Time> DebounceQueue::next_deadline() const {
    std::optional<Time> out;
    for (const auto& [label, p] : pending_) {
        const Time d = deadline(p);
        if (!out || d < *out) out = d;
    }
    return out;
}

std::vector<std::pair<std::string, std::set<fs::path>>> DebounceQueue::take_due(Time now) {
    std::vector<std::pair<std::string, std::set<fs::path>>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (deadline(it->second) <= now) {
            due.emplace_back(it->first, std::move(it->second.paths));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

std::optional<WindowSnapshot> snapshot_window(AppState& app, const std::string& label) {
    std::lock_guard lk(app.windows_mutex);
    auto it = app.windows.find(label);
    if (it == app.windows.end()) return std::nullopt;
    const WindowDocState& w = it->second;
    WindowSnapshot s;
    auto add = [&](const std::optional<fs::path>& display, const std::optional<fs::path>& canonical) {
        if (!display) return;
        const fs::path& key = canonical ? *canonical : *display;
        const bool known = std::any_of(s.documents.begin(), s.documents.end(),
                                       [&](const auto& d) { return d.second == key; });
        if (!known) s.documents.emplace_back(*display, key);
    };
    for (const auto& [id, tab] : w.tabs) add(tab.doc_path, tab.doc_canonical);
    add(w.doc_path, w.doc_canonical);
    s.active_canonical = w.doc_canonical;
    s.root_display = w.root_display;
    s.root_canonical = w.root_canonical;
    return s;
}

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Normalises a batch. A burst (a checkout, a folder copy) names thousands of
// entries in a few folders; each folder is resolved once and each entry costs
// one lstat, unless it is itself a link, which only realpath can follow.
class Normaliser {
public:
    fs::path operator()(const fs::path& p) {
        const fs::path parent = p.parent_path();
        const fs::path name = p.filename();
        if (parent.empty() || name.empty() || name == "." || name == "..") return normalise_changed_path(p);
        auto [it, fresh] = parents_.try_emplace(parent.native());
        if (fresh) it->second = real_path(parent);
        if (!it->second) return p;
        const fs::path joined = *it->second / name;
        if (is_link(joined)) {
            if (auto c = real_path(joined)) return *c;
        }
        return joined;
    }

private:
    std::unordered_map<std::string, std::optional<fs::path>> parents_;
};

nlohmann::ordered_json sorted_unique(std::vector<fs::path> paths) {
    // fs::path orders component by component.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

}  // namespace

fs::path normalise_changed_path(const fs::path& p) {
    if (auto c = real_path(p)) return *c;
    if (p.has_parent_path() && p.has_filename()) {
        if (auto parent = real_path(p.parent_path())) return *parent / p.filename();
    }
    return p;
}

nlohmann::ordered_json fs_changed_payload(const WindowSnapshot& w, const std::set<fs::path>& changed) {
    Normaliser normalise;
    std::set<fs::path> normalised;
    for (const auto& p : changed) {
        normalised.insert(normalise(p));
        // A name that now is a link still names the file that stood there:
        // its folder resolved, the name itself not followed.
        if (p.has_parent_path() && p.has_filename()) normalised.insert(normalise(p.parent_path()) / p.filename());
    }

    const bool doc_changed = w.active_canonical && normalised.contains(*w.active_canonical);

    std::vector<fs::path> docs;
    for (const auto& [display, key] : w.documents) {
        if (normalised.contains(key)) docs.push_back(display_path(display));
    }

    std::vector<fs::path> dirs;
    if (w.root_display && w.root_canonical) {
        for (const auto& n : normalised) {
            if (!n.has_relative_path()) continue;  // the file-system root has no parent
            if (auto under = rebase_prefix(n.parent_path(), *w.root_canonical, *w.root_display)) {
                dirs.push_back(display_path(*under));
            }
        }
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["docChanged"] = doc_changed;
    out["changedPaths"] = sorted_unique(std::move(docs));
    out["dirs"] = sorted_unique(std::move(dirs));
    return out;
}

namespace {

void flush(const std::weak_ptr<AppState>& weak_app, const FsEmit& emit,
           std::vector<std::pair<std::string, std::set<fs::path>>> due) {
    for (auto& [label, paths] : due) {
        std::optional<WindowSnapshot> snap;
        {
            // Held only for the copy: a window map that has gone away (the
            // program is ending) must not be kept alive by this thread.
            auto app = weak_app.lock();
            if (!app) return;
            snap = snapshot_window(*app, label);
        }
        // A window that closed before its changes settled hears nothing.
        if (!snap) continue;
        emit(label, kFsChangedEvent, fs_changed_payload(*snap, paths));
    }
}

void debounce_loop(WatchChannel::Receiver& rx, const std::weak_ptr<AppState>& app, const FsEmit& emit,
                   DebounceTiming timing) {
    using Clock = DebounceQueue::Clock;
    DebounceQueue queue(timing);
    for (;;) {
        if (queue.empty()) {
            auto msg = rx.recv();
            if (!msg) return;  // every sender is gone
            queue.add(msg->first, msg->second, Clock::now());
            continue;
        }
        // Recomputed before every wait: each new report moves its window's deadline.
        const auto deadline = *queue.next_deadline();
        const auto now = Clock::now();
        if (now < deadline) {
            if (auto msg = rx.recv_for(deadline - now)) {
                queue.add(msg->first, msg->second, Clock::now());
                continue;
            }
            // Nothing before the deadline, or the channel closed early; in
            // the latter case sleep out the wait rather than spin on it.
            if (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
        }
        flush(app, emit, queue.take_due(Clock::now()));
    }
}

}  // namespace

bool start_debounce_thread(WatchChannel::Receiver receiver, std::weak_ptr<AppState> app, FsEmit emit,
                           DebounceTiming timing) {
    try {
        std::thread([rx = std::move(receiver), app = std::move(app), emit = std::move(emit), timing]() mutable {
            debounce_loop(rx, app, emit, timing);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace nw
