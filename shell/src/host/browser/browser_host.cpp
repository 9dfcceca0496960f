#include "host/browser/browser_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "windows/drops.hpp"
#include "windows/windows.hpp"

namespace nw::browser {

BrowserHost::BrowserHost(MainLoop& loop, EventStreams& streams) : loop_(loop), streams_(streams) {}

void BrowserHost::run_on_main(std::function<void()> fn) { loop_.post(std::move(fn)); }
void BrowserHost::run_async(std::function<void()> fn) { async_pool_.post(std::move(fn)); }
void BrowserHost::run_blocking(std::function<void()> fn) { blocking_pool_.post(std::move(fn)); }

Status BrowserHost::build_window(const std::string& label, std::optional<WindowPoint>) {
    if (is_live(label)) return Error{"a window labelled " + label + " already exists"};
    windows_.push_back({label, kWindowTitle});
    {
        std::lock_guard lk(desk_m_);
        views_[label] = ViewState{};
    }
    // The page arrives later; its events wait for it from now on.
    streams_.open(label);
    focus_order_.push_back(label);
    return ok_status();
}

std::vector<std::string> BrowserHost::window_labels() const {
    std::vector<std::string> out;
    out.reserve(windows_.size());
    for (auto& w : windows_) out.push_back(w.label);
    return out;
}

bool BrowserHost::is_live(const std::string& label) const {
    return std::any_of(windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.label == label; });
}

bool BrowserHost::is_focused(const std::string& label) const {
    return !focus_order_.empty() && focus_order_.back() == label;
}

std::optional<bool> BrowserHost::is_minimised(const std::string& label) const {
    if (!is_live(label)) return std::nullopt;
    return false;
}

// A browser page has no place on a screen: new windows centre.
std::optional<WindowPoint> BrowserHost::outer_position(const std::string&) const { return std::nullopt; }
std::optional<double> BrowserHost::scale_factor(const std::string&) const { return std::nullopt; }

void BrowserHost::set_title(const std::string& label, const std::string& title) {
    for (auto& w : windows_)
        if (w.label == label) w.title = title;
}

void BrowserHost::unminimise_and_focus(const std::string& label) {
    if (!is_live(label)) return;
    focus_order_.erase(std::remove(focus_order_.begin(), focus_order_.end(), label), focus_order_.end());
    focus_order_.push_back(label);
}

void BrowserHost::request_close(const std::string& label) { close_request(label); }

bool BrowserHost::close_request(const std::string& label) {
    if (!is_live(label) || !shell_) return false;
    if (!on_close_requested(*shell_, label)) return false;
    destroy_window(label);
    return true;
}

void BrowserHost::drop_paths(const std::string& label, const std::vector<std::string>& paths) {
    if (!is_live(label) || !shell_) return;
    const std::vector<std::filesystem::path> dropped(paths.begin(), paths.end());
    on_drag_entered(*shell_, label, dropped);
    on_dropped(*shell_, label, dropped);
}

void BrowserHost::destroy_window(const std::string& label) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.label == label; });
    if (it == windows_.end()) return;
    windows_.erase(it);
    {
        std::lock_guard lk(desk_m_);
        views_.erase(label);
    }
    // Focus falls back to the window focused before it, as a window manager would.
    focus_order_.erase(std::remove(focus_order_.begin(), focus_order_.end(), label), focus_order_.end());
    streams_.close(label);
    if (shell_) on_window_destroyed(*shell_, label);
}

void BrowserHost::emit_to(const std::string& label, const std::string& event,
                          const nlohmann::ordered_json& payload) {
    streams_.emit(label, event, payload);
}

void BrowserHost::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    streams_.emit_all(event, payload);
}

std::optional<std::size_t> BrowserHost::ask(const std::string&, const MessageDialog& dialog) {
    // true and false stand for the first and the second button, the way a
    // yes/no or OK/cancel dialog reports them; a text presses the button with
    // that label. Anything else, or nothing queued, dismisses the dialog.
    std::optional<nlohmann::json> a = dialogs_.take();
    if (!a) return std::nullopt;
    if (a->is_boolean()) {
        std::size_t index = a->get<bool>() ? 0 : 1;
        if (index < dialog.buttons.size()) return index;
        return std::nullopt;
    }
    if (a->is_string()) {
        auto it = std::find(dialog.buttons.begin(), dialog.buttons.end(), a->get<std::string>());
        if (it != dialog.buttons.end()) return static_cast<std::size_t>(it - dialog.buttons.begin());
    }
    return std::nullopt;
}

std::vector<std::string> BrowserHost::pick(const std::string&, const PickRequest& request) {
    // A path, or a list of them; null (or nothing queued) cancels.
    std::optional<nlohmann::json> a = dialogs_.take();
    std::vector<std::string> out;
    if (!a) return out;
    if (a->is_string()) out.push_back(a->get<std::string>());
    if (a->is_array()) {
        for (auto& e : *a)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    // A picker for one item hands back one.
    if (!request.multiple && out.size() > 1) out.resize(1);
    return out;
}

std::optional<std::string> BrowserHost::choose_save_path(const std::string& label, const SaveRequest& request) {
    {
        std::lock_guard lk(desk_m_);
        save_dialogs_.push_back({label, request});
    }
    // A text is the chosen location; {"enter": true} takes what the dialog
    // proposes, as a person pressing Enter does; anything else, or nothing
    // queued, cancels.
    std::optional<nlohmann::json> a = dialogs_.take();
    if (a && a->is_object() && a->value("enter", false) == true) return entered_location(request);
    if (!a || !a->is_string()) return std::nullopt;
    return a->get<std::string>();
}

std::string entered_location(const SaveRequest& request) {
    // A file chooser reads its name field as a path: absolute as it is, "~/"
    // from the home folder, anything else from the folder it shows.
    const std::string& name = request.file_name;
    if (name.starts_with('/')) return name;
    if (name.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        return std::string(home ? home : "") + name.substr(1);
    }
    std::error_code ec;
    const std::filesystem::path folder =
        request.start_folder ? *request.start_folder : std::filesystem::current_path(ec);
    return (folder / name).lexically_normal().string();
}

std::optional<bool> BrowserHost::is_fullscreen(const std::string& label) {
    if (auto v = view_state(label)) return v->fullscreen;
    return std::nullopt;
}

void BrowserHost::set_fullscreen(const std::string& label, bool fullscreen) {
    std::lock_guard lk(desk_m_);
    if (auto it = views_.find(label); it != views_.end()) it->second.fullscreen = fullscreen;
}

void BrowserHost::set_zoom(const std::string& label, double factor) {
    std::lock_guard lk(desk_m_);
    if (auto it = views_.find(label); it != views_.end()) it->second.zoom = factor;
}

bool BrowserHost::open_uri(const std::string& uri) {
    std::lock_guard lk(desk_m_);
    opened_.urls.push_back(uri);
    return true;
}

bool BrowserHost::reveal(const std::filesystem::path& path) {
    std::lock_guard lk(desk_m_);
    opened_.revealed.push_back(path.string());
    return true;
}

std::optional<ViewState> BrowserHost::view_state(const std::string& label) const {
    std::lock_guard lk(desk_m_);
    auto it = views_.find(label);
    if (it == views_.end()) return std::nullopt;
    return it->second;
}

OpenedRecord BrowserHost::opened() const {
    std::lock_guard lk(desk_m_);
    return opened_;
}

std::vector<SaveAsked> BrowserHost::save_dialogs() const {
    std::lock_guard lk(desk_m_);
    return save_dialogs_;
}

void BrowserHost::exit(int code) { loop_.quit(code); }

}  // namespace nw::browser
