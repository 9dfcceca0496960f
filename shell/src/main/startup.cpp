#include "main/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "files/paths.hpp"
#include "update/package.hpp"
#include "watch/debounce.hpp"
#include "watch/watcher.hpp"

namespace nw {

Environment Environment::from_process() {
    Environment env;
    if (const char* v = std::getenv("XDG_DATA_HOME")) env.xdg_data_home = v;
    if (const char* v = std::getenv("HOME")) env.home = v;
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) env.passwd_home = pw->pw_dir;
    return env;
}

namespace {
bool usable_absolute(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }
}  // namespace

std::optional<fs::path> choose_data_folder(const Environment& env) {
    // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
    if (usable_absolute(env.xdg_data_home)) return fs::path(*env.xdg_data_home) / "local.tolva";
    if (usable_absolute(env.home)) return fs::path(*env.home) / ".local/share" / "local.tolva";
    if (usable_absolute(env.passwd_home)) return fs::path(*env.passwd_home) / ".tolva";
    return std::nullopt;
}

void delete_leftover_packages(const fs::path& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with("update-") || !name.ends_with(".bin")) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

std::vector<fs::path> paths_from_args(const std::vector<std::string>& args, const fs::path& base) {
    std::vector<fs::path> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.empty() && a[0] == '-') continue;
        if (a.find('\0') != std::string::npos) continue;
        fs::path p = base / a;  // an absolute argument replaces the base
        std::error_code ec;
        auto st = fs::status(p, ec);
        if (ec) continue;
        if (fs::is_directory(st) || (fs::exists(st) && is_document_ext(p))) out.push_back(p);
    }
    return out;
}

Result<std::shared_ptr<AppState>> setup_app(const Environment& env, UpdateState& updates,
                                            const UpdateTaskLauncher& launch_update_check) {
    // Commands run on worker threads, each with a heap of its own. By default
    // the allocator raises its thresholds to the largest block freed so far,
    // after which megabyte buffers (a fetched answer, a read document) come
    // from those heaps and their freed tops stay with each thread for good:
    // imports in turn left the shell some 50 MB above its start. Fixed
    // thresholds keep such buffers mapped apart and give them back when freed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    auto data = choose_data_folder(env);
    if (!data) return Error{std::string(kNoDataFolderText)};

    StoreHolder store = load_store(*data / "state.json");

    auto [sender, receiver] = WatchChannel::make();
    auto app = std::make_shared<AppState>(std::move(sender), *data / "drafts", *data / "history", std::move(store));
    if (!start_debounce_thread(std::move(receiver), app, watcher_emitter(app))) std::abort();

    delete_leftover_packages(*data);

    // Both exchanges are atomic so a manual check started meanwhile never runs
    // beside the start-up one.
    if (!updates.first_check_done.exchange(true) && !updates.check_in_progress.exchange(true)) {
        if (launch_update_check) launch_update_check(updates);
        else updates.check_in_progress.store(false);
    }
    return app;
}

bool handle_exit_requested(AppState& app, UpdateState& updates, std::optional<int> exit_code, const ExitHooks& hooks) {
    if (exit_code) return false;
    if (!updates.restart_requested.load()) return false;
    updates.restart_requested.store(false);

    std::optional<PendingUpdate> pending;
    {
        std::lock_guard lk(updates.downloaded_mutex);
        pending.swap(updates.downloaded);
    }

    if (pending) {
        std::optional<std::string> bytes;
        if (pending->staged_file) {
            if (auto data = read_staged_package(*pending->staged_file)) bytes = std::move(*data);
            std::error_code ec;
            fs::remove(*pending->staged_file, ec);
            if (!bytes && hooks.report) hooks.report(std::string(kStagedPackageMissingText));
        } else {
            bytes = std::move(pending->bytes);
        }
        if (bytes) {
            Status st = hooks.install ? hooks.install(pending->release, *bytes) : Status(Error{"no updater"});
            if (st.ok()) {
                if (hooks.restart) hooks.restart();
            } else if (hooks.report) {
                hooks.report("failed to install update: " + st.error());
            }
        }
    }

    app.quitting.store(false);
    if (hooks.open_empty_window) hooks.open_empty_window();
    return true;
}

}  // namespace nw
