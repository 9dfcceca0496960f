#pragma once
// The desktop host: GTK windows, each holding a WebKit view of the embedded
// page, talking to the shell over the ipc scheme.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/asset_server.hpp"
#include "core/thread_pool.hpp"
#include "dispatch/dispatch.hpp"
#include "host/host.hpp"
#include "windows/recovery.hpp"

namespace nw::gtk {

class DesktopHost final : public Host {
public:
    explicit DesktopHost(config::AppConfig config);
    ~DesktopHost() override;

    // Set once the shell exists; commands and window events go there.
    void attach(Shell* shell) { shell_ = shell; }
    // Runs the main loop until exit(); returns the exit code.
    int run();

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

    void emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override;
    void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;

    std::optional<std::size_t> ask(const std::string& label, const MessageDialog& dialog) override;
    std::vector<std::string> pick(const std::string& label, const PickRequest& request) override;
    std::optional<std::string> choose_save_path(const std::string& label, const SaveRequest& request) override;
    std::optional<bool> is_fullscreen(const std::string& label) override;
    void set_fullscreen(const std::string& label, bool fullscreen) override;
    void set_zoom(const std::string& label, double factor) override;
    bool open_uri(const std::string& uri) override;
    bool reveal(const std::filesystem::path& path) override;

    void print(const std::string& label, std::function<void(Status)> done) override;

    void exit(int code) override;

    // Development only (NOTEWISP_DEV_COMMANDS=1): reads one JSON object per
    // line from standard input, {"window": LABEL, "command": NAME, "args": {...}},
    // has that window's page send the command through its own channel, and
    // prints "dev-answer {window, command, status, body}" on standard output.
    // Every event sent to a page is printed too, as "dev-event LABEL NAME
    // PAYLOAD" on one line. A request may send a raw body instead of the
    // arguments: "rawBytes": N zero bytes, or "rawBase64": those bytes, with
    // "headers": {...} added to the request. Lets a script under a virtual display drive and
    // watch what the page has no control for yet. Once the shell holds the
    // first piece of a raw body it prints "dev-reading LABEL COMMAND". The
    // line {"holdBodies": true} makes raw bodies stop after that first piece
    // until {"holdBodies": false}, so a script can act while one is half read;
    // both are answered "dev-answer {"holdBodies": ...}". The command
    // "__abort" aborts that window's hook requests still under way.
    void start_dev_commands();

    struct Window {
        std::string label;
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        GdkEvent* last_press = nullptr;  // for drags the page starts
        bool printing = false;
        PageRestarts restarts;  // monotonic µs
    };

private:
    // The window's page ended without being asked to: shown again with its
    // tabs, or, when it ended again at once, replaced by a notice that lets
    // the window close.
    void page_ended(const std::string& label, WebKitWebProcessTerminationReason reason);
    void show_page_gone(Window& w);
    Window* find(const std::string& label) const;
    Window* find(WebKitWebView* view) const;
    void deliver(Window& w, const std::string& event, const std::string& payload_json);
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    // Runs `step` once every raw call that reached the shell before call `seq`
    // has run its own: bodies are read concurrently but dispatched in order.
    void in_raw_order(std::uint64_t seq, std::function<void()> step);
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    void window_op(Window& w, const std::string& op, WebKitURISchemeRequest* request);
    // Runs `start` on the main thread and waits (on a worker) until it calls
    // the answer it is given; `fallback` when called on the main thread itself.
    template <class T>
    T wait_on_main(std::function<void(std::function<void(T)>)> start, T fallback);
    void run_dev_command(const std::string& line);

    config::AppConfig config_;
    // Started before anything else: the engine asks for the page some hundreds of milliseconds later.
    std::shared_ptr<AssetWarmup> warm_page_ = AssetWarmup::start(embedded_page());
    Shell* shell_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;  // creation order; main thread only
    // Dialogs hold a worker while they wait for the user; leave room for the rest.
    ThreadPool async_{16};
    ThreadPool blocking_{2};
    int exit_code_ = 0;
    bool dev_events_ = false;  // main thread only
    bool hold_bodies_ = false;  // development hook only; main thread
    std::vector<std::function<void()>> held_bodies_;
    // Raw calls: the next number to give and the next to dispatch, and the
    // finished ones waiting for an earlier body. Main thread only.
    std::uint64_t raw_given_ = 0;
    std::uint64_t raw_next_ = 0;
    std::map<std::uint64_t, std::function<void()>> raw_waiting_;
};

}  // namespace nw::gtk
