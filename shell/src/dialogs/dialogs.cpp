#include "dialogs/dialogs.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "files/drafts.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "windows/windows.hpp"

namespace nw {

namespace {

std::string text(std::string_view s) { return std::string(s); }

// Runs `fn` on a blocking-pool thread and waits for it. A pool that goes away
// before running it (the process is leaving) counts as a failed call.
bool on_blocking_pool(Host& host, std::function<bool()> fn) {
    auto task = std::make_shared<std::packaged_task<bool()>>(std::move(fn));
    std::future<bool> done = task->get_future();
    host.run_blocking([task] { (*task)(); });
    try {
        return done.get();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> first_path(const std::vector<std::string>& picked) {
    for (const auto& p : picked)
        if (is_file_system_path(p)) return p;
    return std::nullopt;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Only ASCII letters fold: a scheme spelled with look-alike letters (the
// Kelvin sign, a dotted capital I) must not pass for a web or mail address.
bool is_web_or_mail(std::string_view url) {
    return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://") ||
           starts_with_ascii_nocase(url, "mailto:");
}

// The new zoom of `label` after the action, stored; nullopt when the window
// has no state. Each step is clamped on its own, so repeated steps carry the
// usual binary rounding (1.0 + 0.1 + 0.1 is 1.2000000000000002) until a
// bound catches them.
std::optional<double> apply_zoom(AppState& app, const std::string& label, std::string_view id) {
    std::lock_guard lk(app.windows_mutex);
    auto it = app.windows.find(label);
    if (it == app.windows.end()) return std::nullopt;
    double z = it->second.zoom.value_or(1.0);
    if (id == "zoom-in") z = std::min(z + kZoomStep, kZoomMax);
    else if (id == "zoom-out") z = std::max(z - kZoomStep, kZoomMin);
    else z = 1.0;
    it->second.zoom = z;
    return z;
}

// After the new window has been granted its target: keep only what the
// calling window could reach itself. A document's folder is granted along
// with it, and when the page named the document through a link (or the
// caller holds just the file), that folder may lie outside everything the
// caller was ever given.
void limit_to_caller(AppState& app, const std::string& caller, const std::string& fresh) {
    std::lock_guard lk(app.windows_mutex);
    auto f = app.windows.find(fresh);
    if (f == app.windows.end()) return;
    auto c = app.windows.find(caller);
    auto unreachable = [&](const fs::path& p) { return c == app.windows.end() || !is_image_allowed(c->second, p); };
    std::erase_if(f->second.granted_folders, unreachable);
    std::erase_if(f->second.granted_files, unreachable);
}

// Leading blanks, "." and "~"; trailing blanks and ".".
std::string_view strip_name_ends(std::string_view s) {
    while (!s.empty()) {
        auto [cp, len] = code_point_at(s, 0);
        if (cp != '.' && cp != '~' && !is_white_space(cp)) break;
        s.remove_prefix(len);
    }
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = code_point_at(s, i);
        i += len;
        if (cp != '.' && !is_white_space(cp)) end = i;
    }
    return s.substr(0, end);
}

}  // namespace

bool has_extension(std::string_view name, const std::vector<std::string>& extensions) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::string safe_save_name(std::string_view suggested, const std::vector<std::string>& extensions,
                           std::string_view fallback) {
    const std::string whole = utf8_lossy(suggested);
    std::string_view base = whole;
    if (const std::size_t sep = base.find_last_of("/\\"); sep != std::string_view::npos) base.remove_prefix(sep + 1);
    const std::string clean = without_hidden_name_chars(base);
    std::string_view name = strip_name_ends(clean);
    if (name.empty()) return fallback.empty() ? std::string() : safe_save_name(fallback, extensions, {});

    std::string_view stem = name, ext;
    if (has_extension(name, extensions)) {
        const std::size_t dot = name.rfind('.');
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    } else if (!extensions.empty()) {
        ext = extensions.front();
    }
    const std::size_t room = kMaxSaveNameBytes - (ext.empty() ? 0 : ext.size() + 1);
    stem = strip_name_ends(first_bytes(stem, room));
    if (stem.empty()) return fallback.empty() ? std::string() : safe_save_name(fallback, extensions, {});
    std::string out(stem);
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return out;
}

std::optional<std::string> choose_save_path(Shell& shell, const std::string& label, SaveRequest request,
                                            std::string_view fallback, const std::vector<std::string>& extensions) {
    request.file_name =
        safe_save_name(request.file_name, extensions.empty() ? request.filter.extensions : extensions, fallback);
    return shell.host.choose_save_path(label, request);
}

bool is_file_system_path(const std::string& entry) {
    return !entry.empty() && entry.front() == '/' && entry.find('\0') == std::string::npos;
}

bool confirm_dialog(Shell& shell, const std::string& label, const std::string& title, const std::string& message,
                    const std::string& ok) {
    MessageDialog d{title, message, {ok, text(kCancelButton)}};
    std::optional<std::size_t> pressed = shell.host.ask(label, d);
    return pressed == 0u && ok != kCancelButton;
}

Result<Value> cmd_confirm_close_draft(Shell& shell, const CommandCall& call, const Args&) {
    MessageDialog d{text(kDraftCloseTitle), text(kDraftCloseMessage),
                    {text(kSaveButton), text(kDiscardButton), text(kCancelButton)}};
    std::optional<std::size_t> pressed = shell.host.ask(call.window, d);
    if (pressed && *pressed < d.buttons.size()) {
        const std::string& label = d.buttons[*pressed];
        if (label == kSaveButton) return Value("save");
        if (label == kDiscardButton) return Value("discard");
    }
    return Value("cancel");
}

Result<Value> cmd_confirm(Shell& shell, const CommandCall& call, const Args& args) {
    std::string title = args.string("title");
    std::string message = args.string("message");
    std::string ok = args.string("ok");
    return Value(confirm_dialog(shell, call.window, title, message, ok));
}

Result<Value> cmd_pick_documents(Shell& shell, const CommandCall& call, const Args&) {
    PickRequest req;
    req.multiple = true;
    req.filter = FileFilter{text(kDocumentsFilterName), kDocumentExtensions};
    Value answer = Value::array();
    for (const auto& entry : shell.host.pick(call.window, req)) {
        if (!is_file_system_path(entry)) continue;
        grant_document(*shell.app, call.window, entry);
        answer.push_back(entry);
    }
    return answer;
}

Result<Value> cmd_pick_folder(Shell& shell, const CommandCall& call, const Args&) {
    PickRequest req;
    req.folder = true;
    std::optional<std::string> folder = first_path(shell.host.pick(call.window, req));
    if (!folder) return Value(nullptr);
    grant_folder(*shell.app, call.window, *folder);
    return Value(*folder);
}

Result<Value> cmd_pick_image(Shell& shell, const CommandCall& call, const Args&) {
    PickRequest req;
    req.filter = FileFilter{text(kImagesFilterName), {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"}};
    std::optional<std::string> chosen = first_path(shell.host.pick(call.window, req));
    if (!chosen) return Value(nullptr);
    if (auto image = canonical_image_file(*chosen)) {
        AppState& app = *shell.app;
        grant_file(app, call.window, *image);
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(call.window); it != app.windows.end()) it->second.picked_image = *image;
    }
    return Value(*chosen);
}

Result<Value> cmd_open_in_new_window(Shell& shell, const CommandCall& call, const Args& args) {
    fs::path path = args.path("path");
    std::optional<std::string> mode = args.opt_string("mode");
    AppState& app = *shell.app;

    // A page may only hand on what it can open itself; otherwise any text in
    // it could widen its own access by naming a path for a new window.
    auto reach = resolve_window_path(app, call.window, path);
    if (!reach) return Error{reach.error()};

    const fs::path display = display_path(absolute_path(path.native()));
    std::error_code ec;
    OpenTarget target = fs::is_directory(display, ec)
                            ? OpenTarget{OpenTarget::Folder{display}}
                            : OpenTarget{OpenTarget::File{display, mode == "source" ? mode : std::nullopt}};
    const std::string label = prepare_window(app, std::move(target));
    limit_to_caller(app, call.window, label);
    shell.host.run_on_main([s = shell, label]() mutable { build_window(s, label); });
    return Value(nullptr);
}

Result<Value> cmd_native_action(Shell& shell, const CommandCall& call, const Args& args) {
    std::string id = args.string("id");
    if (id == "quit") {
        // Closing windows is the main thread's business.
        Shell s = shell;
        shell.host.run_on_main([s]() mutable { quit_all(s); });
    } else if (id == "new-window") {
        spawn_window(shell, OpenTarget{});
    } else if (id == "fullscreen") {
        bool now = shell.host.is_fullscreen(call.window).value_or(false);
        shell.host.set_fullscreen(call.window, !now);
    } else if (id == "zoom-in" || id == "zoom-out" || id == "zoom-reset") {
        if (auto z = apply_zoom(*shell.app, call.window, id)) shell.host.set_zoom(call.window, *z);
    }
    return Value(nullptr);
}

Result<Value> cmd_new_window(Shell& shell, const CommandCall&, const Args&) {
    spawn_window(shell, OpenTarget{});
    return Value(nullptr);
}

Result<Value> cmd_open_url(Shell& shell, const CommandCall&, const Args& args) {
    std::string url = args.string("url");
    // Anything else could start a program or open a local file.
    if (!is_web_or_mail(url)) return Value(nullptr);
    Host& host = shell.host;
    on_blocking_pool(host, [&host, url] { return host.open_uri(url); });
    return Value(nullptr);
}

Result<Value> cmd_reveal(Shell& shell, const CommandCall& call, const Args& args) {
    fs::path path = args.path("path");
    // The file manager opens at the page's word, so only on what the window
    // may reach itself.
    if (!window_may_know(*shell.app, call.window, path)) return Error{std::string(kNoAccessText)};
    Host& host = shell.host;
    on_blocking_pool(host, [&host, path] {
        const fs::path abs = absolute_path(path.native());
        std::error_code ec;
        if (abs.empty() || !fs::exists(abs, ec)) return false;
        return host.reveal(abs);
    });
    return Value(nullptr);
}

}  // namespace nw
