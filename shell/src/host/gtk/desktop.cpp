#include "host/gtk/desktop.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "build_settings.hpp"
#include "config/asset_server.hpp"
#include "files/fd_io.hpp"
#include "config/asset_table.hpp"
#include "core/json_limits.hpp"
#include "core/text.hpp"
#include "dispatch/args.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "host/gtk/color_scheme.hpp"
#include "host/gtk/early_keys.hpp"
#include "host/gtk/engine_memory.hpp"
#include "host/gtk/file_drops.hpp"
#include "host/gtk/start_clock.hpp"
#include "windows/drops.hpp"
#include "windows/recovery.hpp"
#include "windows/windows.hpp"

namespace nw::gtk {

namespace {

constexpr const char* kAppOrigin = "tolva://localhost";

// The page's load steps on the start clock, and the page told to print its own
// marks (its console goes to standard output) on the same clock.
void clock_load_step(WebKitWebView*, WebKitLoadEvent load, gpointer) {
    static const char* const names[] = {"page load started", "page load redirected", "page load committed",
                                        "page load finished"};
    start_clock(names[load]);
}

void clock_page_load(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(clock_load_step), nullptr);
    // The context is the windows' shared one: heard once.
    static bool launches_heard = false;
    if (!std::exchange(launches_heard, true))
        g_signal_connect(webkit_web_view_get_context(view), "initialize-web-extensions",
                         G_CALLBACK(+[](WebKitWebContext*, gpointer) { start_clock("web process launching"); }), nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const std::string script = "window.__tolvaStartClock = " + std::to_string(exec_wall_ms()) + ";";
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
}

// Hands an HttpResponse to WebKit.
void finish(WebKitURISchemeRequest* request, HttpResponse r) {
    // The body is handed over, not copied: an answer may be tens of megabytes.
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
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

HttpResponse json_response(int status, std::string body) {
    HttpResponse r{status, {{"Content-Type", "application/json"}}, std::move(body)};
    r.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
    return r;
}

// How reading a command's body ended.
enum class BodyEnd { Whole, TooLarge, Failed };

constexpr std::size_t kBodyPiece = std::size_t{1} << 20;

// Small JSON bodies are read at once, which keeps the page's commands in the
// order they were sent. Reading stops as soon as the body passes `cap`.
BodyEnd read_body(WebKitURISchemeRequest* request, std::size_t cap, std::string& out) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return BodyEnd::Whole;
    char buf[65536];
    BodyEnd end = BodyEnd::Whole;
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n < 0) end = BodyEnd::Failed;
        if (n <= 0) break;
        if (static_cast<std::size_t>(n) > cap - out.size()) {
            end = BodyEnd::TooLarge;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    if (end != BodyEnd::Whole) out.clear();
    return end;
}

// Reads a raw body, which may be hundreds of MiB, a piece per main-loop turn,
// so the window keeps drawing and answering other calls meanwhile. Holds the
// request and its stream until `done` has run on the main thread; reading
// stops as soon as the body passes `cap`, and a stream that fails ends the
// read rather than handing the command a truncated body.
class BodyReader {
public:
    using Done = std::function<void(BodyEnd, std::string)>;

    // `first_piece` (may be empty) runs once the first piece is in and is
    // handed what carries on reading, to call now or later.
    using FirstPiece = std::function<void(std::function<void()> resume)>;

    static void start(WebKitURISchemeRequest* request, std::size_t cap, FirstPiece first_piece, Done done) {
        GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
        if (!in) return done(BodyEnd::Whole, {});
        (new BodyReader(request, in, cap, std::move(first_piece), std::move(done)))->next();
    }

    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;
    ~BodyReader() {
        g_object_unref(in_);
        g_object_unref(request_);
    }

private:
    BodyReader(WebKitURISchemeRequest* request, GInputStream* in, std::size_t cap, FirstPiece first_piece, Done done)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
          in_(in),
          cap_(cap),
          first_piece_(std::move(first_piece)),
          done_(std::move(done)),
          buf_(std::make_unique<char[]>(kBodyPiece)) {}

    void next() { g_input_stream_read_async(in_, buf_.get(), kBodyPiece, G_PRIORITY_DEFAULT, nullptr, &on_read, this); }

    static void on_read(GObject*, GAsyncResult* result, gpointer self) {
        auto* r = static_cast<BodyReader*>(self);
        GError* err = nullptr;
        gssize n = g_input_stream_read_finish(r->in_, result, &err);
        g_clear_error(&err);
        if (n < 0) return r->end(BodyEnd::Failed);
        if (n == 0) return r->end(BodyEnd::Whole);
        if (static_cast<std::size_t>(n) > r->cap_ - r->body_.size()) return r->end(BodyEnd::TooLarge);
        r->body_.append(r->buf_.get(), static_cast<std::size_t>(n));
        if (r->first_piece_) return std::exchange(r->first_piece_, nullptr)([r] { r->next(); });
        r->next();
    }

    void end(BodyEnd how) {
        std::unique_ptr<BodyReader> self(this);
        if (how != BodyEnd::Whole) body_.clear();
        done_(how, std::move(body_));
    }

    WebKitURISchemeRequest* request_;
    GInputStream* in_;
    std::size_t cap_;
    FirstPiece first_piece_;
    Done done_;
    std::unique_ptr<char[]> buf_;
    std::string body_;
};

HttpResponse forbidden() { return HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden"}; }

// The asset route's answer: only images the window may show, never through a
// link put on the checked path since it was resolved, and no larger than an
// image the page may embed.
HttpResponse image_asset(AppState& app, const std::string& label, const std::string& path,
                         const std::optional<std::string>& range) {
    auto canonical = canonical_image_file(path);
    if (!canonical || !window_may_show_image(app, label, *canonical).value_or(false)) return forbidden();
    Result<std::string> body = read_image_bytes(*canonical);
    if (!body) {
        if (body.error() == kImageTooLargeText) return HttpResponse{413, {{"Content-Type", "text/plain"}}, "too large"};
        return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
    }
    std::optional<std::string_view> r;
    if (range) r = *range;
    return ranged_response(std::move(*body), mime_type_for(canonical->string()), r);
}

// The answers for a body that could not be taken, as the test host gives them.
std::optional<HttpResponse> refusal(BodyEnd how) {
    if (how == BodyEnd::TooLarge) return json_response(413, nlohmann::json("the request body is too large").dump());
    if (how == BodyEnd::Failed) return json_response(400, nlohmann::json("the request body could not be read").dump());
    return std::nullopt;
}

void run_call(Shell& shell, WebKitURISchemeRequest* request, CommandCall call) {
    g_object_ref(request);
    std::string name = start_clock_on() ? "answer " + call.name : std::string();
    dispatch_command_text(shell, std::move(call), [request, name](AnswerText a) {
        if (!name.empty()) start_clock(name.c_str());
        finish(request, json_response(a.ok ? 200 : 400, std::move(a.json)));
        g_object_unref(request);
    });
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

// What the engine's own menu may offer: editing the text under the pointer.
// Nothing in it may leave, reload or inspect the page, which would take the
// window's tabs with it.
bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
            return true;
        default:
            return false;
    }
}

// The page draws its own menus and prevents the engine's; where it does not,
// the engine's menu keeps only its editing items, and none shows without them.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> drop;
    bool after_item = false;  // a separator is kept only between two kept items
    WebKitContextMenuItem* pending_separator = nullptr;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (!after_item || pending_separator) drop.push_back(item);
            else pending_separator = item;
            continue;
        }
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            drop.push_back(item);
            continue;
        }
        after_item = true;
        pending_separator = nullptr;
    }
    if (pending_separator) drop.push_back(pending_separator);
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0;
}

// Ctrl+W and Alt+F4 close a window whose page is gone; while the page lives
// it owns the keyboard.
gboolean close_from_key(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
}

// The page's own notice texts cannot be shown by a page that is gone.
constexpr const char* kPageGoneTitle = "页面无法显示";
constexpr const char* kPageGoneText = "这个窗口的页面接连意外退出，已不再重新加载。\n自动保存过的内容都在，未命名的草稿会在下次启动时恢复。";
constexpr const char* kPageGoneClose = "关闭窗口";
// A page that ends again this soon after being shown again is not reloaded;
// nor is one already shown again a few times within kPageRestartSpanMicros
// (a document that brings its page down after a while would otherwise be
// reopened over and over).
constexpr gint64 kPageSettleMicros = 15 * G_USEC_PER_SEC;
constexpr gint64 kPageRestartSpanMicros = 10 * 60 * G_USEC_PER_SEC;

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

void enable_feature(WebKitSettings* settings, std::string_view id) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        if (id == webkit_feature_get_identifier(f)) webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
    webkit_feature_list_unref(all);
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

// The answer a worker waits for; the first one given wins.
template <class T>
class OneShot {
public:
    void give(T value) {
        {
            std::lock_guard lk(m_);
            if (done_) return;
            value_ = std::move(value);
            done_ = true;
        }
        cv_.notify_all();
    }
    T take() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return done_; });
        return std::move(value_);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    T value_{};
};

// Button labels come from the page; an underscore in one is a character, not
// a keyboard mnemonic.
std::string literal_label(const std::string& label) {
    std::string out;
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// GTK's patterns are case-sensitive globs: "md" becomes "*.[mM][dD]".
std::string any_case_glob(const std::string& ext) {
    std::string out = "*.";
    for (char c : ext) {
        if (g_ascii_isalpha(c)) {
            out += '[';
            out += g_ascii_tolower(c);
            out += g_ascii_toupper(c);
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// One open picker: answered once, by its response or by its window going.
struct PickerCtx {
    GtkFileChooserNative* chooser = nullptr;
    GtkWidget* parent = nullptr;
    gulong parent_gone = 0;
    std::function<void(std::vector<std::string>)> answer;
    bool finished = false;

    void finish(std::vector<std::string> picked) {
        if (finished) return;
        finished = true;
        answer(std::move(picked));
        if (parent && parent_gone) g_signal_handler_disconnect(parent, parent_gone);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
        // Freed once the signal that got us here has finished with the chooser.
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* ctx = static_cast<PickerCtx*>(p);
                g_object_unref(ctx->chooser);
                delete ctx;
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

void add_filter(GtkFileChooser* fc, const FileFilter& f) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_glob(ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
}

// Shows a native chooser modal to `parent` (main thread). `answer` gets the
// chosen entries, each a local path or else its URI; nothing when the chooser
// was cancelled or its window went away.
void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const std::function<void(GtkFileChooser*)>& configure,
                  std::function<void(std::vector<std::string>)> answer) {
    auto* ctx = new PickerCtx;
    ctx->answer = std::move(answer);
    ctx->chooser = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(ctx->chooser), TRUE);
    configure(GTK_FILE_CHOOSER(ctx->chooser));
    g_signal_connect(ctx->chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                         std::vector<std::string> picked;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                             for (GSList* it = files; it; it = it->next) {
                                 GFile* f = G_FILE(it->data);
                                 gchar* s = g_file_get_path(f);
                                 if (!s) s = g_file_get_uri(f);
                                 if (s) picked.emplace_back(s);
                                 g_free(s);
                             }
                             g_slist_free_full(files, g_object_unref);
                         }
                         static_cast<PickerCtx*>(p)->finish(std::move(picked));
                     }),
                     ctx);
    if (parent) {
        ctx->parent = GTK_WIDGET(parent);
        ctx->parent_gone = g_signal_connect(parent, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                                                auto* c = static_cast<PickerCtx*>(p);
                                                c->parent_gone = 0;  // goes with the window
                                                c->finish({});
                                            }),
                                            ctx);
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(ctx->chooser));
}

bool launch_default(const char* uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &err)) return true;
    std::fprintf(stderr, "NoteWisp: could not open %s: %s\n", uri, err ? err->message : "unknown error");
    g_clear_error(&err);
    return false;
}

// The file manager's own "show this item" call, where one is running.
bool show_items(const char* uri) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    g_variant_unref(reply);
    return true;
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
    follow_desktop_color_scheme();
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
    // A window showing the page-gone notice has no view: a request without
    // one must not be taken for that window's.
    if (!view) return nullptr;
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
    // A dialog is modal to its own document window only: each window is a
    // group of its own, so the other windows stay usable (and may ask their
    // own questions) while one waits for an answer.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, w);
    g_object_unref(group);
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
    // Frames redraw only what changed. In a software renderer (no GPU, a
    // virtual machine, a remote desktop) every frame otherwise recomposes the
    // whole window, and a blinking caret alone then costs a tenth of a core.
    enable_feature(settings, "UseDamagingInformationForCompositing");
    // The page's console on standard output, for diagnosing a page that will not start.
    if (g_getenv("NOTEWISP_PAGE_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    apply_memory_settings(settings);
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr));
    g_object_unref(settings);
    rec->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    // Files from other programs go to the shell; WebKit would otherwise load a
    // dropped file in place of the page.
    FileDropHandlers drops;
    drops.entered = [this, label](const std::vector<std::filesystem::path>& paths) {
        if (shell_) on_drag_entered(*shell_, label, paths);
    };
    drops.left = [this, label] {
        if (shell_) on_drag_left(*shell_, label);
    };
    drops.dropped = [this, label](const std::vector<std::filesystem::path>& paths) {
        if (shell_) on_dropped(*shell_, label, paths);
    };
    intercept_file_drops(GTK_WIDGET(view), std::move(drops));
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
                          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
                              auto* c = static_cast<Ctx*>(p);
                              c->host->page_ended(c->label, reason);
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

    start_clock("web view made");
    hold_early_keys(w, view);
    if (start_clock_on()) clock_page_load(view);
    webkit_web_view_load_uri(view, config::kPageUrl.data());
    gtk_widget_show_all(win);
    gtk_window_present(w);
    start_clock("window shown");
    return ok_status();
}

void DesktopHost::page_ended(const std::string& label, WebKitWebProcessTerminationReason reason) {
    Window* w = find(label);
    if (!w || !w->view) return;
    // Ended by our own call: nothing to show again.
    const bool unasked = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    const gint64 now = g_get_monotonic_time();
    const bool reload = unasked && restart_page(w->restarts, now, kPageSettleMicros, kPageRestartSpanMicros);
    if (shell_) on_page_gone(*shell_, label, reload);
    // The old page's title names what it showed; the new page sets its own.
    gtk_window_set_title(w->window, kWindowTitle);
    if (reload) {
        webkit_web_view_load_uri(w->view, config::kPageUrl.data());
    } else if (unasked) {
        // This runs inside the view's own signal, and WebKit still uses the
        // view once the handlers return: destroying it here crashed the
        // program now and then. The notice takes its place from the main loop,
        // once no print dialog (a loop of its own) still uses the view.
        struct Later {
            DesktopHost* host;
            std::string label;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 100,
            +[](gpointer p) -> gboolean {
                auto* later = static_cast<Later*>(p);
                Window* gone = later->host->find(later->label);
                if (!gone || !gone->view) return G_SOURCE_REMOVE;
                if (gone->printing) return G_SOURCE_CONTINUE;
                later->host->show_page_gone(*gone);
                return G_SOURCE_REMOVE;
            },
            new Later{this, label}, +[](gpointer p) { delete static_cast<Later*>(p); });
    }
}

void DesktopHost::show_page_gone(Window& w) {
    // The view goes with its page; the window keeps a notice and a way out,
    // since the title bar and its close button were the page's.
    GtkWidget* view = GTK_WIDGET(w.view);
    w.view = nullptr;
    gtk_widget_destroy(view);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* title = gtk_label_new(kPageGoneTitle);
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(bold, pango_attr_scale_new(1.3));
    gtk_label_set_attributes(GTK_LABEL(title), bold);
    pango_attr_list_unref(bold);
    GtkWidget* text = gtk_label_new(kPageGoneText);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    GtkWidget* close = gtk_button_new_with_label(kPageGoneClose);
    gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), w.window);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 8);

    // The frameless window is moved by pressing anywhere but the button.
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), box);
    g_signal_connect(area, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* ev, gpointer) -> gboolean {
                         if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
                         gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), 1,
                                                    static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
                         return TRUE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(w.window), area);

    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0), g_cclosure_new(G_CALLBACK(close_from_key), nullptr, nullptr));
    gtk_accel_group_connect(keys, GDK_KEY_F4, GDK_MOD1_MASK, GtkAccelFlags(0), g_cclosure_new(G_CALLBACK(close_from_key), nullptr, nullptr));
    gtk_window_add_accel_group(w.window, keys);
    g_object_unref(keys);

    gtk_widget_show_all(area);
    gtk_widget_grab_focus(close);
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
    if (!w.view) return;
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
        Window* w = find(label);
        if (!w) return;
        if (dev_events_) {
            std::printf("dev-event %s %s %s\n", label.c_str(), event.c_str(), text.c_str());
            std::fflush(stdout);
        }
        deliver(*w, event, text);
    });
}

void DesktopHost::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    run_on_main([this, event, text] {
        for (auto& w : windows_) {
            if (dev_events_) std::printf("dev-event %s %s %s\n", w->label.c_str(), event.c_str(), text.c_str());
            deliver(*w, event, text);
        }
        if (dev_events_) std::fflush(stdout);
    });
}

void DesktopHost::exit(int code) {
    exit_code_ = code;
    gtk_main_quit();
}

template <class T>
T DesktopHost::wait_on_main(std::function<void(std::function<void(T)>)> start, T fallback) {
    // The main loop cannot wait for itself; showing a dialog from it would
    // need a nested loop, which is how re-entrancy bugs are born.
    if (g_main_context_is_owner(g_main_context_default())) {
        std::fprintf(stderr, "NoteWisp: a dialog was asked for on the main thread; answered as dismissed\n");
        return fallback;
    }
    auto shot = std::make_shared<OneShot<T>>();
    run_on_main([start = std::move(start), shot] { start([shot](T v) { shot->give(std::move(v)); }); });
    return shot->take();
}

std::optional<std::size_t> DesktopHost::ask(const std::string& label, const MessageDialog& d) {
    using Answer = std::optional<std::size_t>;
    return wait_on_main<Answer>(
        [this, label, d](std::function<void(Answer)> answer) {
            Window* w = find(label);
            GtkWindow* parent = w ? w->window : nullptr;
            // "%s": the texts are the page's, shown as they are, never as markup.
            GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                                    GTK_BUTTONS_NONE, "%s", d.title.c_str());
            if (!d.message.empty())
                gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
            gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
            for (std::size_t i = 0; i < d.buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(dlg), literal_label(d.buttons[i]).c_str(), static_cast<gint>(i));
            if (!d.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);

            auto* cb = new std::function<void(Answer)>(std::move(answer));
            g_signal_connect_data(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                                      // Escape and the close box answer a negative response.
                                      auto& give = *static_cast<std::function<void(Answer)>*>(p);
                                      give(response >= 0 ? Answer(static_cast<std::size_t>(response)) : std::nullopt);
                                      gtk_widget_destroy(GTK_WIDGET(dialog));
                                  }),
                                  cb, nullptr, GConnectFlags(0));
            // Gone without a response (its window closed under it): dismissed.
            g_signal_connect_data(dlg, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                                      (*static_cast<std::function<void(Answer)>*>(p))(std::nullopt);
                                  }),
                                  cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(Answer)>*>(p); },
                                  GConnectFlags(0));
            gtk_window_present(GTK_WINDOW(dlg));
        },
        std::nullopt);
}

std::vector<std::string> DesktopHost::pick(const std::string& label, const PickRequest& req) {
    using Picked = std::vector<std::string>;
    return wait_on_main<Picked>(
        [this, label, req](std::function<void(Picked)> answer) {
            Window* w = find(label);
            const auto action = req.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
            show_chooser(
                w ? w->window : nullptr, action,
                [&req](GtkFileChooser* fc) {
                    gtk_file_chooser_set_select_multiple(fc, req.multiple && !req.folder);
                    if (req.filter) add_filter(fc, *req.filter);
                },
                std::move(answer));
        },
        {});
}

std::optional<std::string> DesktopHost::choose_save_path(const std::string& label, const SaveRequest& req) {
    using Picked = std::vector<std::string>;
    Picked chosen = wait_on_main<Picked>(
        [this, label, req](std::function<void(Picked)> answer) {
            Window* w = find(label);
            show_chooser(
                w ? w->window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                [&req](GtkFileChooser* fc) {
                    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
                    add_filter(fc, req.filter);
                    // A start folder that is gone leaves the dialog where it would open anyway.
                    if (req.start_folder) gtk_file_chooser_set_current_folder(fc, req.start_folder->c_str());
                    gtk_file_chooser_set_current_name(fc, req.file_name.c_str());
                },
                std::move(answer));
        },
        {});
    if (chosen.empty()) return std::nullopt;
    return std::move(chosen.front());
}

std::optional<bool> DesktopHost::is_fullscreen(const std::string& label) {
    return wait_on_main<std::optional<bool>>(
        [this, label](std::function<void(std::optional<bool>)> answer) {
            Window* w = find(label);
            GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
            if (!gw) return answer(std::nullopt);
            answer((gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        },
        std::nullopt);
}

namespace {

// The margins the printed document gets; the web view leaves CSS @page to
// the print operation, so they are set on the page setup instead.
constexpr double kPrintMarginTopBottomMm = 16, kPrintMarginLeftRightMm = 15;

struct PrintJob {
    std::function<void(Status)> done;
    std::function<void()> release;
    bool answered = false;
    void answer(Status s) {
        if (answered) return;
        answered = true;
        release();
        done(std::move(s));
    }
};

}  // namespace

void DesktopHost::print(const std::string& label, std::function<void(Status)> done) {
    Window* w = find(label);
    if (!w || !w->view) return done(Error{"窗口不存在"});
    if (w->printing) return done(Error{"正在打印"});
    w->printing = true;
    auto* job = new PrintJob{std::move(done), [this, label] {
                                 if (Window* still = find(label)) still->printing = false;
                             }};
    WebKitPrintOperation* op = webkit_print_operation_new(w->view);

    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_top_margin(setup, kPrintMarginTopBottomMm, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(setup, kPrintMarginTopBottomMm, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(setup, kPrintMarginLeftRightMm, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(setup, kPrintMarginLeftRightMm, GTK_UNIT_MM);
    webkit_print_operation_set_page_setup(op, setup);
    g_object_unref(setup);

    // Printing to a file suggests the page's title, which the page has set to
    // the export name for the time of the print.
    GtkPrintSettings* settings = gtk_print_settings_new();
    if (const gchar* title = webkit_web_view_get_title(w->view); title && *title)
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, title);
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);

    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer p) {
                         static_cast<PrintJob*>(p)->answer(Error{error && error->message ? error->message : "打印失败"});
                     }),
                     job);
    // "finished" follows "failed" too; it is the one place the job ends.
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer p) {
                         auto* job = static_cast<PrintJob*>(p);
                         job->answer(ok_status());
                         delete job;
                         g_object_unref(op);
                     }),
                     job);
    // The dialog runs its own loop; started from the queue, not from inside
    // the request that asked for it.
    GtkWindow* parent = GTK_WINDOW(g_object_ref(w->window));
    run_on_main([op, parent, job] {
        const auto response = webkit_print_operation_run_dialog(op, parent);
        g_object_unref(parent);
        if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
            // A cancelled dialog prints nothing and sends no "finished".
            job->answer(ok_status());
            delete job;
            g_object_unref(op);
        }
    });
}

void DesktopHost::set_fullscreen(const std::string& label, bool fullscreen) {
    run_on_main([this, label, fullscreen] {
        Window* w = find(label);
        if (!w) return;
        if (fullscreen) gtk_window_fullscreen(w->window);
        else gtk_window_unfullscreen(w->window);
    });
}

void DesktopHost::set_zoom(const std::string& label, double factor) {
    run_on_main([this, label, factor] {
        if (Window* w = find(label); w && w->view) webkit_web_view_set_zoom_level(w->view, factor);
    });
}

bool DesktopHost::open_uri(const std::string& uri) { return launch_default(uri.c_str()); }

bool DesktopHost::reveal(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    bool shown = show_items(uri);
    if (!shown) {
        // No file manager answered: open the folder the item lies in. Never
        // the item itself, which could be a program or a launcher.
        if (GFile* parent = g_file_get_parent(file)) {
            gchar* parent_uri = g_file_get_uri(parent);
            shown = launch_default(parent_uri);
            g_free(parent_uri);
            g_object_unref(parent);
        }
    }
    g_free(uri);
    g_object_unref(file);
    return shown;
}

void DesktopHost::start_dev_commands() {
    dev_events_ = true;
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(in, nullptr, nullptr);
    g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, nullptr);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                   [](GIOChannel* ch, GIOCondition, gpointer self) -> gboolean {
                       for (;;) {
                           gchar* line = nullptr;
                           gsize len = 0;
                           GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
                           if (st == G_IO_STATUS_NORMAL && line) {
                               static_cast<DesktopHost*>(self)->run_dev_command(std::string(line, len));
                               g_free(line);
                               continue;
                           }
                           g_free(line);
                           return st == G_IO_STATUS_AGAIN ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                       }
                   },
                   this);
    g_io_channel_unref(in);
}

void DesktopHost::run_dev_command(const std::string& line) {
    nlohmann::json req = parse_json_limited(line).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    auto print = [](const nlohmann::json& answer) {
        std::printf("dev-answer %s\n", answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    };
    if (req.is_object() && req.value("holdBodies", nlohmann::json()).is_boolean()) {
        hold_bodies_ = req["holdBodies"].get<bool>();
        if (!hold_bodies_)
            for (auto& resume : std::exchange(held_bodies_, {})) resume();
        return print({{"holdBodies", hold_bodies_}});
    }
    if (req.is_discarded() || !req.is_object() || !req.value("window", nlohmann::json()).is_string() ||
        !req.value("command", nlohmann::json()).is_string()) {
        if (line.find_first_not_of(" \t\r\n") != std::string::npos) print({{"error", "unreadable request"}});
        return;
    }
    nlohmann::json answer = {{"window", req["window"]}, {"command", req["command"]}};
    Window* w = find(req["window"].get<std::string>());
    if (!w || !w->view) {
        answer["status"] = 404;
        return print(answer);
    }
    nlohmann::json args = req.value("args", nlohmann::json::object());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "command", g_variant_new_string(req["command"].get<std::string>().c_str()));
    g_variant_builder_add(&b, "{sv}", "args", g_variant_new_string(args.dump().c_str()));
    // "rawBytes": N sends N zero bytes as a raw body instead, to time large uploads.
    const nlohmann::json raw = req.value("rawBytes", nlohmann::json());
    g_variant_builder_add(&b, "{sv}", "size", g_variant_new_double(raw.is_number_unsigned() ? raw.get<double>() : -1));
    // "rawBase64": these bytes as the raw body, "headers": more request headers.
    const nlohmann::json data = req.value("rawBase64", nlohmann::json());
    g_variant_builder_add(&b, "{sv}", "data", g_variant_new_string(data.is_string() ? data.get<std::string>().c_str() : ""));
    g_variant_builder_add(&b, "{sv}", "raw", g_variant_new_string(data.is_string() ? "raw" : ""));
    const nlohmann::json extra = req.value("headers", nlohmann::json::object());
    g_variant_builder_add(&b, "{sv}", "extra", g_variant_new_string(extra.is_object() ? extra.dump().c_str() : "{}"));
    // Sent by the page itself, so it takes the page's way in: its origin, the
    // ipc scheme and the dispatcher behind it.
    // The command "__abort" aborts the window's hook requests still under way;
    // "__asset" shows args.path as an image through the asset route (the page
    // may not fetch from there) and answers 200 and its width, or 0 when it
    // could not be shown. "bodyLength": true answers the body's length in
    // place of the body (an answer of a hundred megabytes would cost more to
    // hand back here than to make).
    const nlohmann::json length_only = req.value("bodyLength", nlohmann::json());
    g_variant_builder_add(&b, "{sv}", "lengthOnly",
                          g_variant_new_string(length_only.is_boolean() && length_only.get<bool>() ? "yes" : ""));
    const char* body =
        "if (command === '__abort') {"
        "  globalThis.__devRequests?.abort(); delete globalThis.__devRequests;"
        "  return JSON.stringify({status: 0, body: '\"aborted\"'});"
        "}"
        "const signal = (globalThis.__devRequests ??= new AbortController()).signal;"
        "const answer = async (r) => lengthOnly"
        "  ? JSON.stringify({status: r.status, body: String((await r.arrayBuffer()).byteLength)})"
        "  : JSON.stringify({status: r.status, body: await r.text()});"
        "if (command === '__asset') {"
        "  const img = new Image();"
        "  const shown = new Promise((done) => { img.onload = () => done(200); img.onerror = () => done(0); });"
        "  img.src = 'asset://localhost/' + encodeURIComponent(JSON.parse(args).path);"
        "  return JSON.stringify({status: await shown, body: String(img.naturalWidth)});"
        "}"
        "const octets = {'content-type': 'application/octet-stream', ...JSON.parse(extra)};"
        "const init = size >= 0"
        "  ? {method: 'POST', headers: octets, body: new Uint8Array(size), signal}"
        "  : raw ? {method: 'POST', headers: octets, body: Uint8Array.from(atob(data), (c) => c.charCodeAt(0)), signal}"
        "  : {method: 'POST', headers: {'content-type': 'application/json'}, body: args, signal};"
        "return answer(await fetch('ipc://localhost/' + encodeURIComponent(command), init));";
    auto* pending = new std::pair<nlohmann::json, decltype(print)>(std::move(answer), print);
    webkit_web_view_call_async_javascript_function(
        w->view, body, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            std::unique_ptr<std::pair<nlohmann::json, decltype(print)>> pending(
                static_cast<std::pair<nlohmann::json, decltype(print)>*>(p));
            nlohmann::json& out = pending->first;
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
            if (!v) {
                out["error"] = err ? err->message : "script failed";
                g_clear_error(&err);
            } else {
                gchar* text = jsc_value_to_string(v);
                nlohmann::json reply = parse_json_limited(text ? text : "").value_or(nlohmann::json());
                g_free(text);
                g_object_unref(v);
                if (reply.is_object()) {
                    out["status"] = reply["status"];
                    std::string body_text = reply.value("body", "");
                    out["body"] = parse_json_limited(body_text).value_or(nlohmann::json(body_text));
                } else {
                    out["error"] = "unreadable reply";
                }
            }
            pending->second(out);
        },
        pending);
}

void DesktopHost::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<DesktopHost*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* range = header(request, "Range");
    std::optional<std::string_view> r;
    if (range) r = range;
    if (start_clock_on()) start_clock((std::string("page asset asked: ") + (path ? path : "/")).c_str());
    finish(request, serve_asset(embedded_page(), path ? path : "/", r, host->config_.policy, host->warm_page_.get()));
    if (start_clock_on()) start_clock((std::string("page asset served: ") + (path ? path : "/")).c_str());
}

void DesktopHost::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<DesktopHost*>(self);
    Window* w = host->find(webkit_uri_scheme_request_get_web_view(request));
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    if (!w || !host->shell_ || !raw_path) {
        finish(request, forbidden());
        return;
    }
    std::string path = percent_decode(std::string_view(raw_path).substr(1));
    std::optional<std::string> range;
    if (const char* r = header(request, "Range")) range = r;
    // Resolving, checking and reading wait on the disk: a worker does them,
    // and the main thread only hands the bytes over.
    g_object_ref(request);
    host->run_async([host, request, label = w->label, path = std::move(path), range = std::move(range)] {
        auto response = std::make_shared<HttpResponse>(image_asset(*host->shell_->app, label, path, range));
        host->run_on_main([request, response] {
            finish(request, std::move(*response));
            g_object_unref(request);
        });
    });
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
        finish(request, forbidden());
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string name = path.empty() ? "" : path.substr(1);
    // Only window_init says the page holds keys itself (see early_keys.hpp):
    // a script run in the page from outside calls before the page's own start.
    if (name == "window_init") page_listens(w->window);
    if (method && std::string_view(method) == "OPTIONS") {
        HttpResponse r{204, {}, ""};
        r.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        r.headers.emplace_back("Access-Control-Allow-Headers", "content-type, x-file-name, x-parts");
        finish(request, r);
        return;
    }
    if (start_clock_on()) start_clock(("call " + name).c_str());
    if (name.starts_with("__window/")) {
        host->window_op(*w, name.substr(9), request);
        return;
    }

    CommandCall call;
    call.name = name;
    call.window = w->label;
    const char* type = header(request, "Content-Type");
    if (!type || !g_str_has_prefix(type, "application/octet-stream")) {
        std::string body;
        if (auto refused = refusal(read_body(request, kMaxJsonBody, body))) return finish(request, *refused);
        if (read_json_args(body, call) != ArgsText::Ok)
            return finish(request,
                          json_response(400, nlohmann::json("invalid args: the body is not a JSON object").dump()));
        return run_call(*host->shell_, request, std::move(call));
    }
    call.raw = true;
    for (const char* h : {"x-file-name", "x-parts"})
        if (const char* v = header(request, h)) call.headers[h] = v;
    BodyReader::FirstPiece first_piece;
    if (host->dev_events_) {
        first_piece = [host, label = call.window, name](std::function<void()> resume) {
            std::printf("dev-reading %s %s\n", label.c_str(), name.c_str());
            std::fflush(stdout);
            if (host->hold_bodies_) host->held_bodies_.push_back(std::move(resume));
            else resume();
        };
    }
    const std::uint64_t seq = host->raw_given_++;
    BodyReader::start(request, kMaxRawBody, std::move(first_piece),
                      [host, request, seq, call = std::move(call)](BodyEnd how, std::string body) mutable {
                          // The reader lets go of the request once this returns.
                          g_object_ref(request);
                          host->in_raw_order(seq, [host, request, how, call = std::move(call),
                                                   body = std::move(body)]() mutable {
                              // The window may have closed while its body arrived.
                              if (auto refused = refusal(how)) {
                                  finish(request, *refused);
                              } else if (!host->find(call.window)) {
                                  finish(request, forbidden());
                              } else {
                                  call.body = std::move(body);
                                  run_call(*host->shell_, request, std::move(call));
                              }
                              g_object_unref(request);
                          });
                      });
}

void DesktopHost::in_raw_order(std::uint64_t seq, std::function<void()> step) {
    raw_waiting_.emplace(seq, std::move(step));
    for (auto it = raw_waiting_.find(raw_next_); it != raw_waiting_.end(); it = raw_waiting_.find(raw_next_)) {
        auto run = std::move(it->second);
        raw_waiting_.erase(it);
        ++raw_next_;
        run();
    }
}

}  // namespace nw::gtk
