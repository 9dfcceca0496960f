#include "host/gtk/desktop.hpp"

#include <algorithm>
#include <cstdio>

#include "build_settings.hpp"
#include "config/asset_server.hpp"
#include "config/asset_table.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "windows/windows.hpp"

namespace nw::gtk {

namespace {

constexpr const char* kAppOrigin = "tolva://localhost";

// Hands an HttpResponse to WebKit.
void finish(WebKitURISchemeRequest* request, const HttpResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

HttpResponse json_response(int status, const std::string& body) {
    HttpResponse r{status, {{"Content-Type", "application/json"}}, body};
    r.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
    return r;
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return out;
    char buf[65536];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return out;
}

const char* header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    return h ? soup_message_headers_get_one(h, name) : nullptr;
}

bool is_app_uri(const char* uri) { return uri && g_str_has_prefix(uri, "tolva://localhost/"); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* req = webkit_navigation_action_get_request(action);
            // The window only ever shows the embedded page; links to the web
            // go through the open_url command.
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

// Which window edge a point of the view lies on, within a few pixels.
std::optional<GdkWindowEdge> resize_edge(GtkWidget* widget, double x, double y) {
    constexpr double kBorder = 5;
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    bool left = x < kBorder, right = x >= w - kBorder, top = y < kBorder, bottom = y >= h - kBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

DesktopHost::DesktopHost(config::AppConfig config) : config_(std::move(config)) {
    // The web view's own storage (the theme mirror) can be rebuilt from the
    // settings, so it lives with the caches and the data folder stays
    // untouched until the first real save.
    std::string base = std::string(g_get_user_cache_dir()) + "/local.tolva/webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, "tolva", &DesktopHost::on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "ipc", &DesktopHost::on_ipc_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "asset", &DesktopHost::on_asset_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {"tolva", "ipc", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    }
    set_default_icons();
}

DesktopHost::~DesktopHost() {
    if (context_) g_object_unref(context_);
}

int DesktopHost::run() {
    gtk_main();
    return exit_code_;
}

void DesktopHost::run_on_main(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void DesktopHost::run_async(std::function<void()> fn) { async_.post(std::move(fn)); }
void DesktopHost::run_blocking(std::function<void()> fn) { blocking_.post(std::move(fn)); }

DesktopHost::Window* DesktopHost::find(const std::string& label) const {
    for (auto& w : windows_)
        if (w->label == label) return w.get();
    return nullptr;
}

DesktopHost::Window* DesktopHost::find(WebKitWebView* view) const {
    for (auto& w : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

Status DesktopHost::build_window(const std::string& label, std::optional<WindowPoint> position) {
    auto rec = std::make_unique<Window>();
    rec->label = label;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!win) return Error{"GTK could not make a window"};
    GtkWindow* w = GTK_WINDOW(win);
    rec->window = w;
    gtk_window_set_title(w, kWindowTitle);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_default_size(w, kWindowWidth, kWindowHeight);
    GdkGeometry geo{};
    geo.min_width = kWindowMinWidth;
    geo.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (position) gtk_window_move(w, static_cast<int>(position->x), static_cast<int>(position->y));
    else gtk_window_set_position(w, GTK_WIN_POS_CENTER);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, build::kDevtools);
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr));
    g_object_unref(settings);
    rec->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    Window* raw = rec.get();
    windows_.push_back(std::move(rec));

    // A press on the outermost pixels resizes the frameless window; any other
    // press is remembered, since the page may answer it by starting a drag.
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* ev, gpointer p) -> gboolean {
                         auto* r = static_cast<Window*>(p);
                         if (ev->type == GDK_BUTTON_PRESS && ev->button == 1 && !gtk_window_is_maximized(r->window)) {
                             if (auto edge = resize_edge(widget, ev->x, ev->y)) {
                                 gtk_window_begin_resize_drag(r->window, *edge, static_cast<gint>(ev->button),
                                                              static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root),
                                                              ev->time);
                                 return TRUE;
                             }
                         }
                         if (r->last_press) gdk_event_free(r->last_press);
                         r->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
                         return FALSE;
                     }),
                     raw);
    struct Ctx {
        DesktopHost* host;
        std::string label;
    };
    auto* ctx = new Ctx{this, label};
    auto free_ctx = [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); };
    g_signal_connect_data(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                              auto* c = static_cast<Ctx*>(p);
                              if (!c->host->shell_) return FALSE;
                              // TRUE keeps the window: its page decides.
                              return on_close_requested(*c->host->shell_, c->label) ? FALSE : TRUE;
                          }),
                          new Ctx{*ctx}, free_ctx, GConnectFlags(0));
    g_signal_connect_data(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                              auto* c = static_cast<Ctx*>(p);
                              DesktopHost* host = c->host;
                              auto it = std::find_if(host->windows_.begin(), host->windows_.end(),
                                                     [&](auto& w) { return w->label == c->label; });
                              if (it != host->windows_.end()) {
                                  if ((*it)->last_press) gdk_event_free((*it)->last_press);
                                  host->windows_.erase(it);
                              }
                              if (host->shell_) on_window_destroyed(*host->shell_, c->label);
                          }),
                          new Ctx{*ctx}, free_ctx, GConnectFlags(0));
    g_signal_connect_data(view, "web-process-terminated",
                          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                              // Nobody is left to answer a close request.
                              auto* c = static_cast<Ctx*>(p);
                              if (!c->host->shell_) return;
                              AppState& app = *c->host->shell_->app;
                              std::lock_guard lk(app.windows_mutex);
                              if (auto it = app.windows.find(c->label); it != app.windows.end())
                                  it->second.close_guard = false;
                          }),
                          new Ctx{*ctx}, free_ctx, GConnectFlags(0));
    g_signal_connect_data(win, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer p) {
                              auto* c = static_cast<Ctx*>(p);
                              c->host->emit_to(c->label, "__window-focus", gtk_window_is_active(GTK_WINDOW(o)) != 0);
                          }),
                          new Ctx{*ctx}, free_ctx, GConnectFlags(0));
    g_signal_connect_data(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                              auto* c = static_cast<Ctx*>(p);
                              c->host->emit_to(c->label, "__window-resized", nullptr);
                              return FALSE;
                          }),
                          new Ctx{*ctx}, free_ctx, GConnectFlags(0));
    delete ctx;

    webkit_web_view_load_uri(view, config::kPageUrl.data());
    gtk_widget_show_all(win);
    gtk_window_present(w);
    return ok_status();
}

std::vector<std::string> DesktopHost::window_labels() const {
    std::vector<std::string> out;
    for (auto& w : windows_) out.push_back(w->label);
    return out;
}

bool DesktopHost::is_focused(const std::string& label) const {
    Window* w = find(label);
    return w && gtk_window_is_active(w->window);
}

std::optional<bool> DesktopHost::is_minimised(const std::string& label) const {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw) return std::nullopt;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<WindowPoint> DesktopHost::outer_position(const std::string& label) const {
    Window* w = find(label);
    if (!w || !gtk_widget_get_realized(GTK_WIDGET(w->window))) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    return WindowPoint{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

std::optional<double> DesktopHost::scale_factor(const std::string& label) const {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

void DesktopHost::set_title(const std::string& label, const std::string& title) {
    if (Window* w = find(label)) gtk_window_set_title(w->window, title.c_str());
}

void DesktopHost::unminimise_and_focus(const std::string& label) {
    if (Window* w = find(label)) {
        gtk_window_deiconify(w->window);
        gtk_window_present_with_time(w->window, GDK_CURRENT_TIME);
    }
}

void DesktopHost::request_close(const std::string& label) {
    if (Window* w = find(label)) gtk_window_close(w->window);
}

void DesktopHost::destroy_window(const std::string& label) {
    if (Window* w = find(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
}

void DesktopHost::deliver(Window& w, const std::string& event, const std::string& payload_json) {
    // Name and payload travel as arguments, never as script text.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(
        w.view, "if (window.__nwShell) window.__nwShell.dispatch(name, JSON.parse(payload));", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void DesktopHost::emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    run_on_main([this, label, event, text] {
        if (Window* w = find(label)) deliver(*w, event, text);
    });
}

void DesktopHost::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    run_on_main([this, event, text] {
        for (auto& w : windows_) deliver(*w, event, text);
    });
}

void DesktopHost::exit(int code) {
    exit_code_ = code;
    gtk_main_quit();
}

void DesktopHost::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<DesktopHost*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* range = header(request, "Range");
    std::optional<std::string_view> r;
    if (range) r = range;
    finish(request, serve_asset(embedded_page(), path ? path : "/", r, host->config_.policy));
}

void DesktopHost::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<DesktopHost*>(self);
    Window* w = host->find(webkit_uri_scheme_request_get_web_view(request));
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    if (!w || !host->shell_ || !raw_path) {
        finish(request, HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden"});
        return;
    }
    std::string path = percent_decode(std::string_view(raw_path).substr(1));
    auto canonical = canonical_file(path);
    bool allowed = false;
    if (canonical) {
        AppState& app = *host->shell_->app;
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(w->label); it != app.windows.end()) allowed = is_image_allowed(it->second, *canonical);
    }
    if (!allowed) {
        finish(request, HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden"});
        return;
    }
    GError* err = nullptr;
    gchar* data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(canonical->c_str(), &data, &len, &err)) {
        g_clear_error(&err);
        finish(request, HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
        return;
    }
    std::string body(data, len);
    g_free(data);
    const char* range = header(request, "Range");
    std::optional<std::string_view> r;
    if (range) r = range;
    finish(request, ranged_response(std::move(body), mime_type_for(canonical->string()), r));
}

void DesktopHost::window_op(Window& w, const std::string& op, WebKitURISchemeRequest* request) {
    nlohmann::json answer = nullptr;
    if (op == "minimize") {
        gtk_window_iconify(w.window);
    } else if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
        else gtk_window_maximize(w.window);
    } else if (op == "close") {
        gtk_window_close(w.window);
    } else if (op == "is_maximized") {
        answer = gtk_window_is_maximized(w.window) != 0;
    } else if (op == "is_fullscreen") {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
        answer = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    } else if (op == "start_dragging") {
        if (w.last_press && w.last_press->type == GDK_BUTTON_PRESS) {
            auto* b = reinterpret_cast<GdkEventButton*>(w.last_press);
            gtk_window_begin_move_drag(w.window, static_cast<gint>(b->button), static_cast<gint>(b->x_root),
                                       static_cast<gint>(b->y_root), b->time);
        }
    } else if (op == "app_version") {
        answer = std::string(config::kVersion);
    } else if (op == "label") {
        answer = w.label;
    } else {
        finish(request, json_response(400, nlohmann::json("unknown window operation " + op).dump()));
        return;
    }
    finish(request, json_response(200, answer.dump()));
}

void DesktopHost::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<DesktopHost*>(self);
    Window* w = host->find(webkit_uri_scheme_request_get_web_view(request));
    const char* origin = header(request, "Origin");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Only the embedded page of one of our windows may call the shell.
    if (!w || !host->shell_ || !origin || std::string_view(origin) != kAppOrigin) {
        finish(request, HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden"});
        return;
    }
    if (method && std::string_view(method) == "OPTIONS") {
        HttpResponse r{204, {}, ""};
        r.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        r.headers.emplace_back("Access-Control-Allow-Headers", "content-type, x-file-name, x-parts");
        finish(request, r);
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string name = path.empty() ? "" : path.substr(1);
    if (name.starts_with("__window/")) {
        host->window_op(*w, name.substr(9), request);
        return;
    }

    CommandCall call;
    call.name = name;
    call.window = w->label;
    const char* type = header(request, "Content-Type");
    std::string body = read_body(request);
    if (type && g_str_has_prefix(type, "application/octet-stream")) {
        call.raw = true;
        call.body = std::move(body);
        for (const char* h : {"x-file-name", "x-parts"})
            if (const char* v = header(request, h)) call.headers[h] = v;
    } else if (!body.empty()) {
        call.args = nlohmann::json::parse(body, nullptr, false);
        if (call.args.is_discarded()) {
            finish(request, json_response(400, nlohmann::json("invalid args: the body is not JSON").dump()));
            return;
        }
    }
    g_object_ref(request);
    dispatch_command(*host->shell_, std::move(call), [request](Result<Value> r) {
        if (r.ok()) finish(request, json_response(200, r->dump(-1, ' ', false, Value::error_handler_t::replace)));
        else finish(request, json_response(400, Value(r.error()).dump(-1, ' ', false, Value::error_handler_t::replace)));
        g_object_unref(request);
    });
}

}  // namespace nw::gtk
