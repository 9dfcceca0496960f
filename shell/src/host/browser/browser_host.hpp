#pragma once
// The browser host: the shell's windows are browser pages that reach it over
// loopback HTTP. A window exists from build_window until destroy_window; what
// the page in it does is up to whoever loads /index.html?window=LABEL.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_pool.hpp"
#include "dispatch/dispatch.hpp"
#include "host/browser/dialog_answers.hpp"
#include "host/browser/event_streams.hpp"
#include "host/browser/main_loop.hpp"
#include "host/host.hpp"

namespace nw::browser {

struct WindowInfo {
    std::string label;
    std::string title;
};

// What the page's window would show if it were a native one.
struct ViewState {
    double zoom = 1.0;
    bool fullscreen = false;
};

// URLs handed to the system and paths shown in the file manager, in order.
struct OpenedRecord {
    std::vector<std::string> urls;
    std::vector<std::string> revealed;
};

// One save dialog the shell showed, as it was asked for.
struct SaveAsked {
    std::string label;
    SaveRequest request;
};

// Where a save dialog writes when the user presses Enter on the name it
// proposes, read the way a file chooser reads its name field.
std::string entered_location(const SaveRequest& request);

class BrowserHost final : public Host {
public:
    BrowserHost(MainLoop& loop, EventStreams& streams);

    // The shell this host reports window events to; set once, before the
    // first window is built.
    void attach(Shell& shell) { shell_ = &shell; }

    // --- Host ------------------------------------------------------------------
    void run_on_main(std::function<void()> fn) override;
    void run_async(std::function<void()> fn) override;
    void run_blocking(std::function<void()> fn) override;

    Status build_window(const std::string& label, std::optional<WindowPoint> position) override;
    std::vector<std::string> window_labels() const override;
    bool is_focused(const std::string& label) const override;
    std::optional<bool> is_minimised(const std::string& label) const override;
    std::optional<WindowPoint> outer_position(const std::string& label) const override;
    std::optional<double> scale_factor(const std::string& label) const override;
    void set_title(const std::string& label, const std::string& title) override;
    void unminimise_and_focus(const std::string& label) override;
    void request_close(const std::string& label) override;
    void destroy_window(const std::string& label) override;

    void emit_to(const std::string& label, const std::string& event,
                 const nlohmann::ordered_json& payload) override;
    void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;

    // Dialogs answer from the test's queue; nothing is opened or revealed,
    // only recorded.
    std::optional<std::size_t> ask(const std::string& label, const MessageDialog& dialog) override;
    std::vector<std::string> pick(const std::string& label, const PickRequest& request) override;
    std::optional<std::string> choose_save_path(const std::string& label, const SaveRequest& request) override;
    std::optional<bool> is_fullscreen(const std::string& label) override;
    void set_fullscreen(const std::string& label, bool fullscreen) override;
    void set_zoom(const std::string& label, double factor) override;
    bool open_uri(const std::string& uri) override;
    bool reveal(const std::filesystem::path& path) override;
    // There is no printer behind a browser tab: the job ends at once, as if
    // the dialog had been dismissed.
    void print(const std::string&, std::function<void(Status)> done) override { done(ok_status()); }

    void exit(int code) override;

    // --- for the HTTP side (main thread) ------------------------------------------
    bool is_live(const std::string& label) const;
    // Open windows in creation order.
    const std::vector<WindowInfo>& windows() const { return windows_; }
    // A close request as a title bar sends it; true when the window went.
    bool close_request(const std::string& label);

    // Answers the test queued for the next dialogs (any thread).
    DialogAnswers& dialog_answers() { return dialogs_; }

    // Any thread. nullopt for a window that is not open.
    std::optional<ViewState> view_state(const std::string& label) const;
    OpenedRecord opened() const;
    // The save dialogs shown so far, in order.
    std::vector<SaveAsked> save_dialogs() const;

    // Files from another program dropped on a window (main thread): the drag
    // enters with them, then they are dropped, as a desktop reports it.
    void drop_paths(const std::string& label, const std::vector<std::string>& paths);

private:
    MainLoop& loop_;
    EventStreams& streams_;
    Shell* shell_ = nullptr;
    DialogAnswers dialogs_;

    // Main thread only.
    std::vector<WindowInfo> windows_;
    std::vector<std::string> focus_order_;  // least recently focused first

    // Reached from command workers, so behind their own lock.
    mutable std::mutex desk_m_;
    std::map<std::string, ViewState> views_;  // one per open window
    OpenedRecord opened_;
    std::vector<SaveAsked> save_dialogs_;

    // Declared last so they are torn down first: their workers may still be
    // running jobs that reach the members above.
    ThreadPool async_pool_{4};
    ThreadPool blocking_pool_{2};
};

}  // namespace nw::browser
