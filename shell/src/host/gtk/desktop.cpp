#include "host/gtk/desktop.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "build_settings.hpp"
#include "config/asset_server.hpp"
#include "config/asset_table.hpp"
#include "files/paths.hpp"
#include "windows/windows.hpp"

namespace nw::gtk {

namespace {

constexpr const char* kLabelKey = "nw-label";

// Hands an HttpResponse to WebKit.
void finish(WebKitURISchemeRequest* request, const HttpResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        }
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool is_app_uri(const char* uri) {
    return uri && g_str_has_prefix(uri, "tolva://localhost/");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
            // The window only ever shows the embedded page.
            if (!is_app_uri(webkit_uri_request_get_uri(req))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

GdkPixbuf* icon_pixbuf(std::string_view key) {
    const AssetEntry* e = embedded_icons().find(key);
    if (!e) return nullptr;
    auto bytes = asset_bytes(embedded_icons(), *e);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pix = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pix = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pix) g_object_ref(pix);
    }
    g_object_unref(loader);
    return pix;
}

void set_default_icons() {
    GList* list = nullptr;
    for (const char* key : {"/32x32.png", "/128x128.png", "/128x128@2x.png"})
        if (GdkPixbuf* p = icon_pixbuf(key)) list = g_list_append(list, p);
    if (list) gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
}

}  // namespace

DesktopShell::DesktopShell(std::shared_ptr<AppState> app, UpdateState& updates, config::AppConfig config)
    : app_(std::move(app)), updates_(updates), config_(std::move(config)) {
    // The web view's own storage (the theme mirror) is re-derivable, so it
    // lives with the caches and the data folder stays untouched until the
    // first real save.
    std::string base = std::string(g_get_user_cache_dir()) + "/local.tolva/webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, "tolva", &DesktopShell::on_page_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "tolva");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "tolva");

    set_default_icons();
}

DesktopShell::~DesktopShell() {
    if (context_) g_object_unref(context_);
}

void DesktopShell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = h ? soup_message_headers_get_one(h, "Range") : nullptr;
    std::optional<std::string_view> r;
    if (range) r = range;
    finish(request, serve_asset(embedded_page(), path ? path : "/", r, shell->config_.policy));
}

GtkWindow* DesktopShell::focused_window() const {
    for (auto& [label, w] : windows_)
        if (gtk_window_is_active(w)) return w;
    return nullptr;
}

void DesktopShell::open_window_now(OpenTarget target) {
    build_window(prepare_window(*app_, std::move(target)));
}

void DesktopShell::spawn_window(OpenTarget target) {
    struct Job {
        DesktopShell* shell;
        std::string label;
    };
    auto* job = new Job{this, prepare_window(*app_, std::move(target))};
    g_idle_add(
        [](gpointer p) -> gboolean {
            std::unique_ptr<Job> j(static_cast<Job*>(p));
            j->shell->build_window(j->label);
            return G_SOURCE_REMOVE;
        },
        job);
}

void DesktopShell::build_window(const std::string& label) {
    GtkWindow* anchor = focused_window();

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, kWindowTitle);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_default_size(w, kWindowWidth, kWindowHeight);
    GdkGeometry geo{};
    geo.min_width = kWindowMinWidth;
    geo.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);

    // Cascade from the focused window unless it is minimised or parked far
    // off screen; else centre.
    bool placed = false;
    if (anchor) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(anchor));
        bool minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
        int x = 0, y = 0;
        gtk_window_get_position(anchor, &x, &y);
        if (!minimised && x >= -10000 && y >= -10000) {
            gtk_window_move(w, x + 24, y + 24);
            placed = true;
        }
    }
    if (!placed) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, build::kDevtools);
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    g_object_set_data_full(G_OBJECT(win), kLabelKey, g_strdup(label.c_str()), g_free);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    windows_[label] = w;

    struct Ctx {
        DesktopShell* shell;
        std::string label;
    };
    g_signal_connect_data(win, "destroy",
                          G_CALLBACK(+[](GtkWidget*, gpointer p) {
                              auto* c = static_cast<Ctx*>(p);
                              c->shell->on_window_destroyed(c->label);
                          }),
                          new Ctx{this, label}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
                          GConnectFlags(0));

    webkit_web_view_load_uri(view, config::kPageUrl.data());
    gtk_widget_show_all(win);
    gtk_window_present(w);
}

void DesktopShell::on_window_destroyed(const std::string& label) {
    windows_.erase(label);
    forget_window(*app_, label);
    if (!windows_.empty()) return;

    ExitHooks hooks;
    hooks.install = [](const std::string&) { return Status(Error{"没有可用的更新程序"}); };
    hooks.restart = [] {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            execl(exe, exe, static_cast<char*>(nullptr));
        }
        std::exit(0);
    };
    hooks.open_empty_window = [this] { spawn_window(OpenTarget{}); };
    hooks.report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!handle_exit_requested(*app_, updates_, std::nullopt, hooks)) gtk_main_quit();
}

void DesktopShell::on_ready(const std::vector<std::string>& args) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd.clear();
    for (const fs::path& p : paths_from_args(args, cwd)) {
        fs::path display = display_path(absolute_path(p.string()));
        std::error_code e2;
        if (fs::is_directory(display, e2)) open_window_now(OpenTarget{OpenTarget::Folder{display}});
        else open_window_now(OpenTarget{OpenTarget::File{display, std::nullopt}});
    }
    if (!has_windows(*app_)) open_window_now(OpenTarget{});
}

}  // namespace nw::gtk
