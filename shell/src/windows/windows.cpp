#include "windows/windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "files/drafts.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "main/startup.hpp"
#include "update/updater.hpp"
#include "voice/capture.hpp"

namespace nw {

namespace {

// Event payloads keep their keys in the order they are written.
using Payload = nlohmann::ordered_json;

constexpr double kCascadeStep = 24.0;
// Below this a window is parked off screen by the system, not placed by a person.
constexpr double kParkedCoordinate = -10000.0;

// The number in "doc-N", which is the window counter at creation time.
std::uint64_t creation_number(const std::string& label) { return counted_number("doc-", label); }

// The window map is unordered, but routing wants "the first window" to mean
// something a person would recognise: the one opened first. Caller holds the
// window-map lock.
std::vector<std::pair<const std::string*, WindowDocState*>> windows_in_creation_order(AppState& app) {
    std::vector<std::pair<const std::string*, WindowDocState*>> out;
    out.reserve(app.windows.size());
    for (auto& [label, w] : app.windows) out.emplace_back(&label, &w);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto na = creation_number(*a.first), nb = creation_number(*b.first);
        return na != nb ? na < nb : *a.first < *b.first;
    });
    return out;
}

bool equal_components(const fs::path& a, const fs::path& b) {
    const std::string &x = a.native(), &y = b.native();
    const bool rx = !x.empty() && x.front() == '/', ry = !y.empty() && y.front() == '/';
    return rx == ry && split_components(x) == split_components(y);
}

bool holds_document(const std::optional<fs::path>& doc_path, const std::optional<fs::path>& doc_canonical,
                    const std::optional<fs::path>& key, const fs::path& display) {
    if (key && doc_canonical && equal_components(*key, *doc_canonical)) return true;
    return doc_path && same_path(*doc_path, display);
}

bool shows_nothing(const WindowDocState& w) {
    if (w.doc_path || w.draft_id || w.root_display || w.root_canonical || !w.queued_paths.empty()) return false;
    return std::none_of(w.tabs.begin(), w.tabs.end(),
                        [](const auto& kv) { return kv.second.doc_path || kv.second.draft_id; });
}

struct Decision {
    enum Kind { ShowTab, HandOver, Ask, NewWindow } kind = NewWindow;
    std::string label;
    std::string tab_id;
};

Decision choose_for_folder(AppState& app, const OpenTarget& target) {
    const auto order = windows_in_creation_order(app);
    for (auto& [label, w] : order) {
        if (w->pending.is_none()) {
            w->pending = target;
            return {Decision::HandOver, *label, {}};
        }
    }
    for (auto& [label, w] : order) {
        if (w->pending.is_taken() && shows_nothing(*w)) return {Decision::Ask, *label, {}};
    }
    return {};
}

Decision choose_for_document(AppState& app, const OpenTarget& target, const fs::path& display,
                             const std::optional<fs::path>& key, const std::optional<std::string>& focused) {
    const auto order = windows_in_creation_order(app);
    for (auto& [label, w] : order) {
        for (const auto& [id, tab] : w->tabs) {
            // The active tab's map entry is a snapshot from its last switch;
            // the inline fields below are what it shows now.
            if (w->active_tab && id == *w->active_tab) continue;
            if (holds_document(tab.doc_path, tab.doc_canonical, key, display)) return {Decision::ShowTab, *label, id};
        }
        if (holds_document(w->doc_path, w->doc_canonical, key, display)) {
            return {Decision::ShowTab, *label, w->active_tab.value_or(std::string())};
        }
    }
    for (auto& [label, w] : order) {
        if (w->pending.is_none()) {
            w->pending = target;
            return {Decision::HandOver, *label, {}};
        }
    }
    if (focused) {
        auto it = app.windows.find(*focused);
        if (it != app.windows.end() && it->second.pending.is_taken()) return {Decision::Ask, *focused, {}};
    }
    for (auto& [label, w] : order) {
        if (w->pending.is_taken()) return {Decision::Ask, *label, {}};
    }
    if (!order.empty()) {
        // Every window is still starting with a target of its own: the first
        // one opens this too once its page asks for what to show.
        order.front().second->queued_paths.push_back(display);
        return {Decision::HandOver, *order.front().first, {}};
    }
    return {};
}

std::optional<fs::path> canonical_any(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// With `after_previous` (windows opened together at start, before any has
// the focus) a window cascades from the one built just before it, where
// centring each would stack them all on one spot.
void build_placed(Shell& shell, const std::string& label, bool after_previous) {
    std::optional<std::string> anchor = focused_window(shell);
    if (!anchor && after_previous) {
        const std::vector<std::string> built = shell.host.window_labels();
        if (!built.empty()) anchor = built.back();
    }
    std::optional<WindowPoint> position;
    if (anchor) {
        position = cascade_position(shell.host.is_minimised(*anchor), shell.host.outer_position(*anchor),
                                    shell.host.scale_factor(*anchor));
    }
    Status built = shell.host.build_window(label, position);
    if (built.ok()) return;
    std::fprintf(stderr, "failed to create window %s: %s\n", label.c_str(), built.error().c_str());
    forget_window(*shell.app, label);
}

void restart_program() {
    // Re-run the same binary with no arguments; the old process image goes away
    // with its windows, so the new one starts as a fresh launch.
    char name[] = "notewisp";
    char* argv[] = {name, nullptr};
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "failed to restart: %s\n", std::strerror(errno));
}

}  // namespace

std::uint64_t counted_number(std::string_view prefix, std::string_view name) {
    std::uint32_t n = 0;
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        auto [ptr, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && ptr == last) return n;
    }
    return std::numeric_limits<std::uint64_t>::max();  // not one of ours: after every real one
}

std::string prepare_window(AppState& app, OpenTarget target) {
    std::string label = "doc-" + std::to_string(app.window_counter.fetch_add(1));
    {
        std::lock_guard lk(app.windows_mutex);
        app.windows.insert_or_assign(label, WindowDocState(target));
    }
    grant_open_target(app, label, target);
    return label;
}

void grant_open_target(AppState& app, const std::string& label, const OpenTarget& target) {
    if (const auto* file = std::get_if<OpenTarget::File>(&target.v)) {
        grant_document(app, label, file->path);
    } else if (const auto* folder = std::get_if<OpenTarget::Folder>(&target.v)) {
        grant_folder(app, label, folder->path);
    }
}

void forget_window(AppState& app, const std::string& label) {
    std::lock_guard lk(app.windows_mutex);
    app.windows.erase(label);
}

bool has_windows(AppState& app) {
    std::lock_guard lk(app.windows_mutex);
    return !app.windows.empty();
}

std::optional<WindowPoint> cascade_position(std::optional<bool> minimised, std::optional<WindowPoint> physical,
                                            std::optional<double> scale) {
    // An unanswered is-minimised counts as "not minimised"; the position and
    // scale are needed for the arithmetic, so those failing means centring.
    if (minimised.value_or(false) || !physical || !scale) return std::nullopt;
    if (!std::isfinite(*scale) || *scale <= 0) return std::nullopt;
    const double x = physical->x / *scale;
    const double y = physical->y / *scale;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    if (x < kParkedCoordinate || y < kParkedCoordinate) return std::nullopt;
    return WindowPoint{x + kCascadeStep, y + kCascadeStep};
}

void build_window(Shell& shell, const std::string& label) { build_placed(shell, label, false); }

void open_window_now(Shell& shell, OpenTarget target) {
    const std::string label = prepare_window(*shell.app, std::move(target));
    build_placed(shell, label, true);
}

void spawn_window(Shell& shell, OpenTarget target) {
    std::string label = prepare_window(*shell.app, std::move(target));
    // GTK may only be touched from the main thread. Posting the build there
    // still lets the caller return at once, and the prepared entry keeps the
    // program alive until the window exists.
    shell.host.run_on_main([s = shell, label = std::move(label)]() mutable { build_window(s, label); });
}

std::optional<std::string> focused_window(Shell& shell) {
    for (const std::string& label : shell.host.window_labels()) {
        if (shell.host.is_focused(label)) return label;
    }
    return std::nullopt;
}

bool is_droppable(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return false;
    return fs::is_directory(st) || is_document_ext(p);
}

void route_open_path(Shell& shell, const fs::path& path, bool synchronous) {
    AppState& app = *shell.app;
    const fs::path display = display_path(absolute_path(path.native()));
    const std::optional<fs::path> key = canonical_any(display);
    std::error_code ec;
    const bool is_folder = fs::is_directory(display, ec);
    const OpenTarget target = is_folder ? OpenTarget{OpenTarget::Folder{display}}
                                        : OpenTarget{OpenTarget::File{display, std::nullopt}};
    const std::optional<std::string> focused = focused_window(shell);

    Decision d;
    {
        std::lock_guard lk(app.windows_mutex);
        d = is_folder ? choose_for_folder(app, target) : choose_for_document(app, target, display, key, focused);
    }

    switch (d.kind) {
        case Decision::ShowTab:
            // The window already has the document, and so its grant.
            if (!d.tab_id.empty()) {
                shell.host.emit_to(d.label, "open-path",
                                   Payload{{"path", display.native()}, {"isDir", false}, {"tabId", d.tab_id}});
            }
            shell.host.unminimise_and_focus(d.label);
            break;
        case Decision::HandOver:
            // The page collects the target or the queued path in window_init.
            grant_open_target(app, d.label, target);
            break;
        case Decision::Ask:
            grant_open_target(app, d.label, target);
            shell.host.emit_to(d.label, "open-path", Payload{{"path", display.native()}, {"isDir", is_folder}});
            shell.host.unminimise_and_focus(d.label);
            break;
        case Decision::NewWindow:
            if (synchronous) open_window_now(shell, target);
            else spawn_window(shell, target);
            break;
    }
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const fs::path& cwd) {
    const std::vector<fs::path> paths = paths_from_args(args, cwd);
    if (paths.empty()) {
        spawn_window(shell, OpenTarget{});
        return;
    }
    for (const auto& p : paths) route_open_path(shell, p, false);
}

void quit_all(Shell& shell) {
    shell.app->quitting.store(true);
    const std::vector<std::string> labels = shell.host.window_labels();
    if (labels.empty()) {
        shell.host.exit(0);
        return;
    }
    for (const auto& label : labels) shell.host.request_close(label);
}

void open_startup_windows(Shell& shell, const std::vector<std::string>& args, const fs::path& cwd) {
    // Unsaved drafts are reopened here, before the command-line paths, so that
    // a document named on the command line can be queued into a draft window.
    if (auto drafts = collect_saved_drafts(shell.app->drafts_dir)) {
        // Byte order of id, then text: the same order at every start.
        std::sort(drafts->begin(), drafts->end());
        for (auto& [id, content] : *drafts) open_window_now(shell, OpenTarget{OpenTarget::Draft{id, std::move(content)}});
    }
    for (const auto& p : paths_from_args(args, cwd)) route_open_path(shell, p, true);
    if (!has_windows(*shell.app)) open_window_now(shell, OpenTarget{});
}

bool on_close_requested(Shell& shell, const std::string& label) {
    bool guarded = false;
    {
        std::lock_guard lk(shell.app->windows_mutex);
        auto it = shell.app->windows.find(label);
        guarded = it != shell.app->windows.end() && it->second.close_guard;
    }
    if (!guarded) return true;
    shell.host.emit_to(label, "close-requested", Payload{{"quitting", shell.app->quitting.load()}});
    return false;
}

void on_window_destroyed(Shell& shell, const std::string& label) {
    forget_window(*shell.app, label);
    // Nobody is left to stop the window's recording.
    voice::voice_cancel_for_window(label);
    // Entries exist from prepare_window on, so a window still being built
    // keeps the program running.
    if (has_windows(*shell.app)) return;

    ExitHooks hooks;
    hooks.install = [&shell](const Release& release, const std::string& bytes) {
        return install_update(shell.updates, release, bytes);
    };
    hooks.restart = [] { restart_program(); };
    hooks.open_empty_window = [&shell] { spawn_window(shell, OpenTarget{}); };
    hooks.report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!handle_exit_requested(*shell.app, shell.updates, std::nullopt, hooks)) shell.host.exit(0);
}

}  // namespace nw
