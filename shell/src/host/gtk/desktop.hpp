#pragma once
// The desktop host: GTK windows, each holding a WebKit view of the embedded page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "main/startup.hpp"

namespace nw::gtk {

class DesktopShell {
public:
    DesktopShell(std::shared_ptr<AppState> app, UpdateState& updates, config::AppConfig config);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Start-up only: prepares and builds on the calling (main) thread.
    void open_window_now(OpenTarget target);
    // While running: prepares here, builds from the main loop.
    void spawn_window(OpenTarget target);

    // The ready run event: command-line paths, then one window if none opened.
    void on_ready(const std::vector<std::string>& args);

    AppState& app() { return *app_; }

private:
    void build_window(const std::string& label);
    void on_window_destroyed(const std::string& label);
    GtkWindow* focused_window() const;
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);

    std::shared_ptr<AppState> app_;
    UpdateState& updates_;
    config::AppConfig config_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, GtkWindow*> windows_;  // native windows by label, main thread only
};

}  // namespace nw::gtk
