#include "watch/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "files/folders.hpp"
#include "files/paths.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

// Never IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE: the shell reads the files it
// watches (a document check after every event), and each read would report
// itself again 300 ms later, for ever.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

class Hub;

// What one watcher watches in one piece: the open folder with everything
// beneath it (`recursive`), or one document's folder alone. The fields that
// are not const are guarded by the hub's mutex.
struct Subscription {
    Subscription(Hub& hub, std::string label, WatchChannel::Sender tx, fs::path top, bool recursive)
        : hub(hub), label(std::move(label)), tx(std::move(tx)), top(std::move(top)), recursive(recursive) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    Hub& hub;
    const std::string label;
    const WatchChannel::Sender tx;
    const fs::path top;
    const bool recursive;

    std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder as spelled under `top`
    std::vector<fs::path> documents;            // named again when the kernel dropped events
    bool out_of_watches = false;                // the per-user watch limit was reached
};

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// A folder entry that is a folder itself, links not followed.
bool is_real_folder(int dir_fd, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The process's one inotify instance and its reader thread; both live until
// the process ends. Subscriptions register their watch descriptors here; the
// reader forwards each event to every subscription holding its descriptor.
class Hub {
public:
    // nullptr when no instance can be had now; a later call tries again.
    static Hub* instance() {
        static std::mutex m;
        static Hub* hub = nullptr;
        std::lock_guard lk(m);
        if (hub) return hub;
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) return nullptr;
        auto* h = new Hub(fd);
        try {
            std::thread([h] { h->read_loop(); }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            delete h;
            return nullptr;
        }
        hub = h;
        return hub;
    }

    // nullptr when not even the subscription's top folder can be watched.
    std::shared_ptr<Subscription> subscribe(const std::string& label, const WatchChannel::Sender& tx,
                                            const fs::path& top, bool recursive) {
        auto s = std::make_shared<Subscription>(*this, label, tx, top, recursive);
        bool watched;
        if (recursive) {
            watched = walk(*s, top, nullptr, Locking::PerFolder);
        } else {
            std::lock_guard lk(m_);
            watched = add_folder(*s, top) == 0;
        }
        return watched ? s : nullptr;
    }

    // After it returns the reader no longer touches `s`.
    void unsubscribe(Subscription& s) {
        std::lock_guard lk(m_);
        for (const auto& [wd, path] : s.folders) release(wd, s);
        s.folders.clear();
    }

    void set_documents(Subscription& s, std::vector<fs::path> docs) {
        std::lock_guard lk(m_);
        s.documents = std::move(docs);
    }

    bool watches(const Subscription& s, const fs::path& folder) {
        std::lock_guard lk(m_);
        return std::any_of(s.folders.begin(), s.folders.end(), [&](const auto& f) { return f.second == folder; });
    }

    std::vector<fs::path> folders_of(const Subscription& s) {
        std::lock_guard lk(m_);
        std::vector<fs::path> out;
        for (const auto& [wd, path] : s.folders) out.push_back(path);
        return out;
    }

private:
    enum class Locking { PerFolder, AlreadyHeld };

    explicit Hub(int fd) : fd_(fd) {}

    // 0, or the errno of inotify_add_watch. Caller holds m_.
    int add_folder(Subscription& s, const fs::path& folder) {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
        if (wd < 0) return errno;
        // The same folder reached twice (under a second spelling, or watched
        // for another window too) has one descriptor: it is shared, and
        // removed only when its last user lets go.
        auto [it, fresh] = s.folders.insert_or_assign(wd, folder);
        if (fresh) users_[wd].insert(&s);
        return 0;
    }

    // Caller holds m_.
    void release(int wd, Subscription& s) {
        auto it = users_.find(wd);
        if (it == users_.end()) return;
        it->second.erase(&s);
        if (it->second.empty()) {
            ::inotify_rm_watch(fd_, wd);
            users_.erase(it);
        }
    }

    // Watches `top` and the folders beneath it that the side list would
    // show, breadth first. Each folder is watched before it is listed, so an
    // entry made meanwhile is listed, reported, or both. With `found`, every
    // entry seen is added to it: for a folder that appeared inside a watched
    // one, what was put into it before its own watch existed.
    bool walk(Subscription& s, const fs::path& top, std::vector<fs::path>* found, Locking locking) {
        std::vector<fs::path> queue{top};
        bool top_watched = false;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const fs::path folder = queue[i];
            {
                std::unique_lock lk(m_, std::defer_lock);
                if (locking == Locking::PerFolder) lk.lock();
                if (s.out_of_watches) break;
                const int err = add_folder(s, folder);
                if (err == ENOSPC) {
                    // Watch what fits; the rest of the tree goes unwatched.
                    s.out_of_watches = true;
                    break;
                }
                if (err != 0) continue;
                if (i == 0) top_watched = true;
            }
            DIR* dir = ::opendir(folder.c_str());
            if (!dir) continue;
            const int dfd = ::dirfd(dir);
            while (const struct dirent* e = ::readdir(dir)) {
                if (is_dot_or_dotdot(e->d_name)) continue;
                fs::path entry = folder / e->d_name;
                if (is_real_folder(dfd, e) && !is_skipped_folder(e->d_name)) queue.push_back(entry);
                if (found) found->push_back(std::move(entry));
            }
            ::closedir(dir);
        }
        return top_watched;
    }

    // Forgets the folders of `s` at or beneath `gone`, which moved away; a
    // move within the tree brings them back under their new names. Caller holds m_.
    void drop_beneath(Subscription& s, const fs::path& gone) {
        for (auto it = s.folders.begin(); it != s.folders.end();) {
            if (rebase_prefix(it->second, gone, gone)) {
                release(it->first, s);
                it = s.folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The kernel dropped the watch (its folder is gone). Caller holds m_.
    void forget_descriptor(int wd) {
        auto it = users_.find(wd);
        if (it == users_.end()) return;
        for (Subscription* s : it->second) s->folders.erase(wd);
        users_.erase(it);
    }

    void read_loop() {
        alignas(struct inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the instance is unusable: watching stops, the shell goes on
            }
            handle(buf, static_cast<std::size_t>(n));
        }
    }

    // One read's events, sent as one report per subscription. The lock is
    // held throughout, new folders' walks included, so no subscription can
    // go away while its report is put together.
    void handle(const char* buf, std::size_t len) {
        std::lock_guard lk(m_);
        std::map<Subscription*, std::vector<fs::path>> batch;
        for (std::size_t off = 0; off + sizeof(struct inotify_event) <= len;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            off += sizeof(struct inotify_event) + ev->len;
            const std::string_view name = ev->len ? std::string_view(ev->name, std::strlen(ev->name)) : "";

            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: name everything watched so each window checks again.
                std::set<Subscription*> all;
                for (const auto& [wd, subs] : users_) all.insert(subs.begin(), subs.end());
                for (Subscription* s : all) {
                    auto& out = batch[s];
                    for (const auto& [wd, path] : s->folders) out.push_back(path);
                    out.insert(out.end(), s->documents.begin(), s->documents.end());
                }
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                forget_descriptor(ev->wd);
                continue;
            }
            auto users = users_.find(ev->wd);
            if (users == users_.end()) continue;
            // Copied: a walk below may add this descriptor's users.
            const std::vector<Subscription*> subs(users->second.begin(), users->second.end());
            for (Subscription* s : subs) {
                auto folder = s->folders.find(ev->wd);
                if (folder == s->folders.end()) continue;
                const fs::path path = name.empty() ? folder->second : folder->second / name;
                auto& out = batch[s];
                out.push_back(path);
                if (!s->recursive || !(ev->mask & IN_ISDIR) || name.empty()) continue;
                if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && !is_skipped_folder(name)) {
                    walk(*s, path, &out, Locking::AlreadyHeld);
                } else if (ev->mask & IN_MOVED_FROM) {
                    drop_beneath(*s, path);
                }
            }
        }
        for (auto& [s, paths] : batch) {
            // A failed send means the debounce thread is gone; nothing to do.
            if (!paths.empty()) s->tx.send(WatchReport{s->label, std::move(paths)});
        }
    }

    const int fd_;
    std::mutex m_;
    std::unordered_map<int, std::set<Subscription*>> users_;
};

Subscription::~Subscription() { hub.unsubscribe(*this); }

// Where one window's events go. Shared by the window's successive watchers;
// closed when the last of them goes, which waits for a send in progress, so
// nothing reaches the host about a window whose entry is gone.
class WindowEmitter {
public:
    explicit WindowEmitter(Host& host) : host_(&host) {}
    void emit(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
        std::lock_guard lk(m_);
        if (host_) host_->emit_to(label, event, payload);
    }
    void close() {
        std::lock_guard lk(m_);
        host_ = nullptr;
    }
    bool sends_to(const Host& host) {
        std::lock_guard lk(m_);
        return host_ == &host;
    }

private:
    std::mutex m_;
    Host* host_;
};

struct EmitterLease {
    explicit EmitterLease(Host& host) : emitter(std::make_shared<WindowEmitter>(host)) {}
    ~EmitterLease() { emitter->close(); }
    EmitterLease(const EmitterLease&) = delete;
    EmitterLease& operator=(const EmitterLease&) = delete;
    const std::shared_ptr<WindowEmitter> emitter;
};

// What a watcher is built from, read under the window-map lock.
struct WatchInputs {
    std::optional<fs::path> root;          // display form, watched recursively
    std::optional<fs::path> root_compare;  // canonical, else display
    std::vector<fs::path> documents;       // canonical, else display
    bool operator==(const WatchInputs&) const = default;
};

WatchInputs inputs_of(const WindowDocState& w) {
    WatchInputs in;
    in.root = w.root_display;
    in.root_compare = w.root_canonical ? w.root_canonical : w.root_display;
    auto add = [&](const std::optional<fs::path>& canonical, const std::optional<fs::path>& display) {
        const std::optional<fs::path>& p = canonical ? canonical : display;
        if (p && std::find(in.documents.begin(), in.documents.end(), *p) == in.documents.end()) {
            in.documents.push_back(*p);
        }
    };
    for (const auto& [id, tab] : w.tabs) add(tab.doc_canonical, tab.doc_path);
    add(w.doc_canonical, w.doc_path);
    return in;
}

}  // namespace

struct FolderWatcher {
    std::shared_ptr<EmitterLease> lease;
    std::shared_ptr<Subscription> tree;
    std::vector<std::shared_ptr<Subscription>> folders;
};

namespace {

// With `walk` false a folder tree not watched yet is left out (its documents
// are then watched through their own folders) and `tree_left_out` is set.
std::shared_ptr<FolderWatcher> build_watcher(Hub& hub, Host& host, const std::string& label,
                                             const WatchChannel::Sender& tx, const WatchInputs& in,
                                             const std::shared_ptr<FolderWatcher>& old, bool walk,
                                             bool& tree_left_out) {
    auto fw = std::make_shared<FolderWatcher>();
    fw->lease = old && old->lease && old->lease->emitter->sends_to(host) ? old->lease
                                                                          : std::make_shared<EmitterLease>(host);
    // The open folder rarely changes between rebuilds (every opened document
    // rebuilds); its watches, one per folder of the tree, are kept when it stays.
    tree_left_out = false;
    if (in.root) {
        if (old && old->tree && old->tree->top == *in.root) fw->tree = old->tree;
        else if (walk) fw->tree = hub.subscribe(label, tx, *in.root, true);
        else tree_left_out = true;
    }

    std::map<fs::path, std::vector<fs::path>> outside;  // folder -> its documents
    std::vector<fs::path> inside;
    for (const fs::path& doc : in.documents) {
        const fs::path parent = doc.parent_path();
        if (parent.empty() || !doc.has_relative_path()) continue;
        // A document in the open folder is covered by the tree, unless its
        // folder is one the tree leaves out (hidden, node_modules, ...) or
        // one it had no watch left for.
        if (in.root_compare && fw->tree) {
            if (auto spelled = rebase_prefix(parent, *in.root_compare, *in.root);
                spelled && hub.watches(*fw->tree, *spelled)) {
                inside.push_back(doc);
                continue;
            }
        }
        outside[parent].push_back(doc);
    }
    if (fw->tree) hub.set_documents(*fw->tree, std::move(inside));

    for (auto& [folder, docs] : outside) {
        std::shared_ptr<Subscription> sub;
        if (old) {
            for (const auto& s : old->folders) {
                if (s->top == folder) sub = s;
            }
        }
        if (!sub) sub = hub.subscribe(label, tx, folder, false);
        if (!sub) continue;  // best effort: a folder that cannot be watched is skipped
        hub.set_documents(*sub, std::move(docs));
        fw->folders.push_back(std::move(sub));
    }
    return fw;
}

WindowDocState* entry_of(AppState& app, const std::string& label) {
    auto it = app.windows.find(label);
    return it == app.windows.end() ? nullptr : &it->second;
}

}  // namespace

namespace {

// True when the window's folder still has to be walked (only with `walk` false).
bool rebuild(Shell& shell, const std::string& label, bool walk) {
    Hub* hub = Hub::instance();
    if (!hub) return false;
    AppState& app = *shell.app;
    // Walking a large folder takes a while; it happens outside the window-map
    // lock. Should the window's folder or documents change meanwhile, the
    // watcher is built again from what they are now.
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        WatchInputs in;
        std::shared_ptr<FolderWatcher> old;
        {
            std::lock_guard lk(app.windows_mutex);
            WindowDocState* w = entry_of(app, label);
            if (!w) return false;
            in = inputs_of(*w);
            old = w->watcher;
        }
        bool tree_left_out = false;
        std::shared_ptr<FolderWatcher> fresh =
            build_watcher(*hub, shell.host, label, app.watcher, in, old, walk, tree_left_out);
        {
            std::lock_guard lk(app.windows_mutex);
            WindowDocState* w = entry_of(app, label);
            if (!w) return false;  // `fresh` goes outside the lock
            if (attempt < kAttempts && !(inputs_of(*w) == in)) continue;
            std::swap(w->watcher, fresh);
        }
        return tree_left_out;  // the replaced watcher goes here, outside the lock
    }
    return false;
}

// Windows waiting for a walk, per process state. One blocking-pool job at a
// time works through them, so two rebuilds never walk the same tree at once
// and the second finds the first one's watches to keep.
struct WalkQueue {
    std::set<std::string> labels;
    bool running = false;
};
std::mutex g_walks_mutex;
std::map<const AppState*, WalkQueue> g_walks;

void walk_in_background(Shell& shell, const std::string& label) {
    {
        std::lock_guard lk(g_walks_mutex);
        WalkQueue& q = g_walks[shell.app.get()];
        q.labels.insert(label);
        if (q.running) return;
        q.running = true;
    }
    shell.host.run_blocking([shell]() mutable {
        for (;;) {
            std::set<std::string> labels;
            {
                std::lock_guard lk(g_walks_mutex);
                auto it = g_walks.find(shell.app.get());
                if (it == g_walks.end()) return;
                if (it->second.labels.empty()) {
                    g_walks.erase(it);
                    return;
                }
                labels.swap(it->second.labels);
            }
            for (const std::string& label : labels) rebuild(shell, label, true);
        }
    });
}

}  // namespace

void rebuild_watcher(Shell& shell, const std::string& label) { rebuild(shell, label, true); }

void update_watcher(Shell& shell, const std::string& label) {
    if (rebuild(shell, label, false)) walk_in_background(shell, label);
}

FsEmit watcher_emitter(std::weak_ptr<AppState> weak_app) {
    return [weak_app = std::move(weak_app)](const std::string& label, const std::string& event,
                                            const nlohmann::ordered_json& payload) {
        std::shared_ptr<WindowEmitter> emitter;
        {
            auto app = weak_app.lock();
            if (!app) return;
            std::lock_guard lk(app->windows_mutex);
            WindowDocState* w = entry_of(*app, label);
            if (!w || !w->watcher || !w->watcher->lease) return;
            emitter = w->watcher->lease->emitter;
        }
        emitter->emit(label, event, payload);
    };
}

std::vector<fs::path> watched_folders(AppState& app, const std::string& label) {
    std::shared_ptr<FolderWatcher> fw;
    {
        std::lock_guard lk(app.windows_mutex);
        if (WindowDocState* w = entry_of(app, label)) fw = w->watcher;
    }
    std::vector<fs::path> out;
    Hub* hub = Hub::instance();
    if (!fw || !hub) return out;
    if (fw->tree) out = hub->folders_of(*fw->tree);
    for (const auto& s : fw->folders) {
        auto more = hub->folders_of(*s);
        out.insert(out.end(), more.begin(), more.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace nw
