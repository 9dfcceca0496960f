#include "host/browser/http_api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "config/app_config.hpp"
#include "config/asset_server.hpp"
#include "files/fd_io.hpp"
#include "config/asset_table.hpp"
#include "core/json_text.hpp"
#include "core/json_limits.hpp"
#include "dispatch/args.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "windows/drops.hpp"
#include "windows/windows.hpp"

namespace nw::browser {

using httplib::Request;
using httplib::Response;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeepAliveEvery = 15s;
// How long a stream waits for events before it looks at the clock and the
// server again; also bounds how long stopping the server waits for streams.
constexpr auto kStreamPoll = 250ms;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void send_error(Response& res, int status, const std::string& text) { send_json(res, status, json(text)); }

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void send_asset(Response& res, const HttpResponse& r) {
    res.status = r.status;
    std::string type = "application/octet-stream";
    for (auto& [k, v] : r.headers) {
        if (same_name(k, "Content-Type")) type = v;
        else if (!same_name(k, "Content-Length")) res.set_header(k, v);
    }
    res.set_content(r.body, type);
}

std::optional<std::string> range_of(const Request& req) {
    if (!req.has_header("Range")) return std::nullopt;
    return req.get_header_value("Range");
}

std::string window_of(const Request& req) {
    if (req.has_header(kWindowHeader)) return req.get_header_value(kWindowHeader);
    return req.get_param_value("window");
}

// The HTTP library percent-decodes every header value as it reads it; the
// desktop host hands values over as the page sent them. A page's header is
// ASCII with its own "%" escaped, so escaping again what the library decoded
// gives the shell the value as sent.
std::string header_as_sent(const std::string& decoded) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : decoded) {
        const auto b = static_cast<unsigned char>(c);
        if (b > 0x20 && b < 0x7F && b != '%') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::optional<json> parse_body(const Request& req) {
    if (req.body.size() > kMaxJsonBody) return std::nullopt;
    return parse_json_limited(mend_lone_surrogates(req.body));
}

}  // namespace

std::string random_token() {
    unsigned char bytes[16];
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f) return {};
    std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    if (n != sizeof bytes) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// --- waiting for the main thread ---------------------------------------------------

// The status and the JSON text of the answer.
struct HttpApi::Outcome {
    int status = 200;
    std::string body = "null";
};

class HttpApi::Pending {
public:
    // The first outcome wins; a reply that comes twice changes nothing.
    void finish(Outcome o) {
        {
            std::lock_guard lk(m_);
            if (done_) return;
            outcome_ = std::move(o);
            done_ = true;
        }
        cv_.notify_all();
    }
    void ok(const json& body) { finish({200, dump(body)}); }
    void fail(int status, std::string text) { finish({status, dump(json(std::move(text)))}); }

    std::optional<Outcome> wait_for(std::chrono::milliseconds d) {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, d, [&] { return done_; })) return std::nullopt;
        return outcome_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    Outcome outcome_;
};

HttpApi::Outcome HttpApi::on_main(std::function<void(const std::shared_ptr<Pending>&)> fn) {
    auto p = std::make_shared<Pending>();
    loop_.post([p, fn = std::move(fn)] {
        try {
            fn(p);
        } catch (const std::exception& e) {
            p->fail(500, std::string("internal error: ") + e.what());
        }
    });
    for (;;) {
        if (auto o = p->wait_for(100ms)) return *o;
        // Nothing on the main thread will answer once the process is leaving.
        if (loop_.stopped()) {
            if (auto o = p->wait_for(0ms)) return *o;
            return {503, dump(json("the shell is shutting down"))};
        }
    }
}

void HttpApi::send_outcome(Response& res, const Outcome& o) {
    res.status = o.status;
    res.set_content(o.body, "application/json");
}

// --- the server ------------------------------------------------------------------------

HttpApi::HttpApi(MainLoop& loop, BrowserHost& host, Shell& shell, EventStreams& streams, ApiSettings settings)
    : loop_(loop),
      host_(host),
      shell_(shell),
      streams_(streams),
      settings_(std::move(settings)),
      cookie_name_("tolva-token-" + std::to_string(settings_.port)),
      origin_("http://127.0.0.1:" + std::to_string(settings_.port)) {}

bool HttpApi::has_cookie_token(const Request& req) const {
    const std::string& t = settings_.token;
    for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        std::string_view cookies = header;
        while (!cookies.empty()) {
            auto semi = cookies.find(';');
            std::string_view c = cookies.substr(0, semi);
            while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
            auto eq = c.find('=');
            if (eq != std::string_view::npos && c.substr(0, eq) == cookie_name_ && c.substr(eq + 1) == t) return true;
            if (semi == std::string_view::npos) break;
            cookies.remove_prefix(semi + 1);
        }
    }
    return false;
}

bool HttpApi::authorised(const Request& req) const {
    const std::string& t = settings_.token;
    if (t.empty()) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) return false;
    if (req.has_header(kTokenHeader) && req.get_header_value(kTokenHeader) == t) return true;
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (req.has_param("token") && req.get_param_value("token") == t) return true;
    // Scripts, styles and fonts the page loads carry neither header nor
    // query: the HTML response hands the browser the token as a cookie. It
    // opens nothing else: the channel, the events, local files and the test
    // routes need the token itself.
    for (const char* route : {"/ipc/", "/events", "/asset/", "/test/"}) {
        if (req.path.starts_with(route)) return false;
    }
    return has_cookie_token(req);
}

void HttpApi::install(httplib::Server& server) {
    // Each open event stream and each command waiting for its reply holds a
    // worker, so the pool is far larger than the machine's core count.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Idle keep-alive connections hold a worker too and delay stopping.
    server.set_keep_alive_timeout(2);

    // Only uploads that pass the token check are read; see the pre-routing handler.
    server.set_payload_max_length(kMaxRawBody);
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
        // Runs once the headers are in and before the server reads a byte of
        // the body: a request without the token is answered and its body
        // never read, and a declared length past the cap is refused alike.
        if (!authorised(req)) {
            res.set_header("Connection", "close");
            send_error(res, 401, "token required");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Length")) {
            const bool raw = req.get_header_value("Content-Type").starts_with("application/octet-stream");
            const std::string declared = req.get_header_value("Content-Length");
            char* end = nullptr;
            const unsigned long long length = std::strtoull(declared.c_str(), &end, 10);
            if (end == declared.c_str() || *end != '\0' || length > (raw ? kMaxRawBody : kMaxJsonBody)) {
                res.set_header("Connection", "close");
                send_error(res, 413, "the request body is too large");
                return httplib::Server::HandlerResponse::Handled;
            }
        }

        // The request object is the server's own, non-const one. Responses are
        // ranged by our handlers (the shared asset module does it), so the
        // library must not range them a second time; and nothing on loopback
        // is worth compressing, least of all an event stream the library
        // would hold back in its compressor.
        auto& r = const_cast<Request&>(req);
        r.ranges.clear();
        r.headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto guard = [this](void (HttpApi::*handler)(const Request&, Response&)) {
        return [this, handler](const Request& req, Response& res) {
            if (!authorised(req)) return send_error(res, 401, "token required");
            (this->*handler)(req, res);
        };
    };

    server.Post(R"(/ipc/__window/([A-Za-z_]+))", guard(&HttpApi::handle_window_op));
    server.Post(R"(/ipc/([^/]+))", guard(&HttpApi::handle_command));
    server.Get("/events", guard(&HttpApi::handle_events));
    server.Get(R"(/asset/(.+))", guard(&HttpApi::handle_file_asset));

    server.Get("/test/windows", guard(&HttpApi::test_windows));
    server.Post("/test/dialog", guard(&HttpApi::test_dialog));
    server.Post("/test/close", guard(&HttpApi::test_close));
    server.Post("/test/drop", guard(&HttpApi::test_drop));
    server.Post("/test/second-instance", guard(&HttpApi::test_second_instance));
    server.Post("/test/quit", guard(&HttpApi::test_quit));
    server.Get("/test/opened", guard(&HttpApi::test_opened));
    server.Get("/test/asked", guard(&HttpApi::test_asked));
    server.Get("/test/view", guard(&HttpApi::test_view));

    server.Get(R"(/.*)", guard(&HttpApi::handle_page_asset));

    // Paths no route knows: without the token they are as closed as the rest.
    server.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        if (!res.body.empty() || res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        if (!authorised(req)) send_error(res, 401, "token required");
        else send_error(res, 404, "not found");
        return httplib::Server::HandlerResponse::Handled;
    }));
}

// --- the page's channel ---------------------------------------------------------------

void HttpApi::handle_command(const Request& req, Response& res) {
    CommandCall call;
    call.name = req.matches[1];
    call.window = req.get_header_value(kWindowHeader);
    std::string type = req.get_header_value("Content-Type");
    if (!type.starts_with("application/octet-stream") && req.body.size() > kMaxJsonBody) {
        return send_error(res, 413, "the request body is too large");  // sent without a declared length
    }
    if (type.starts_with("application/octet-stream")) {
        call.raw = true;
        call.body = req.body;
        // Read from the map itself: the library's getter ends a value at a NUL.
        for (const char* h : {"x-file-name", "x-parts"})
            if (auto it = req.headers.find(h); it != req.headers.end()) call.headers[h] = header_as_sent(it->second);
    } else {
        switch (read_json_args(req.body, call)) {
            case ArgsText::Ok: break;
            case ArgsText::NotJson: return send_error(res, 400, "the command's arguments are not valid JSON");
            case ArgsText::NotObject: return send_error(res, 400, "the command's arguments must be a JSON object");
        }
    }

    Outcome o = on_main([this, call = std::move(call)](const std::shared_ptr<Pending>& p) mutable {
        if (!host_.is_live(call.window)) return p->fail(404, "no window labelled " + call.window);
        dispatch_command_text(shell_, std::move(call), [p](AnswerText a) { p->finish({a.ok ? 200 : 400, std::move(a.json)}); });
    });
    send_outcome(res, o);
}

void HttpApi::handle_window_op(const Request& req, Response& res) {
    std::string op = req.matches[1];
    std::string label = req.get_header_value(kWindowHeader);
    Outcome o = on_main([this, op, label](const std::shared_ptr<Pending>& p) {
        if (!host_.is_live(label)) return p->fail(404, "no window labelled " + label);
        // A browser tab cannot be minimised, maximised or dragged by its page.
        if (op == "minimize" || op == "toggle_maximize" || op == "start_dragging") return p->ok(nullptr);
        if (op == "is_maximized") return p->ok(false);
        if (op == "is_fullscreen") return p->ok(host_.is_fullscreen(label).value_or(false));
        if (op == "close") {
            host_.close_request(label);
            return p->ok(nullptr);
        }
        if (op == "app_version") return p->ok(std::string(config::kVersion));
        if (op == "label") return p->ok(label);
        p->fail(400, "unknown window operation " + op);
    });
    send_outcome(res, o);
}

void HttpApi::handle_events(const Request& req, Response& res) {
    std::string label = req.get_param_value("window");
    auto sub = streams_.subscribe(label);
    if (!sub) return send_error(res, 404, "no window labelled " + label);

    struct StreamState {
        bool greeted = false;
        std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
    };
    auto state = std::make_shared<StreamState>();
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, state](std::size_t, httplib::DataSink& sink) {
            auto now = std::chrono::steady_clock::now();
            std::string out;
            bool events = false;
            if (!state->greeted) {
                // A short reconnect delay: a reloaded page should not miss a beat.
                out = "retry: 1000\n\n";
                state->greeted = true;
            } else {
                switch (streams_.next(sub, std::chrono::duration_cast<std::chrono::milliseconds>(kStreamPoll), out)) {
                    case EventStreams::Next::Ended:
                        sink.done();
                        return true;
                    case EventStreams::Next::Idle:
                        if (now - state->last_write < kKeepAliveEvery) return true;
                        out = ": keep-alive\n\n";
                        break;
                    case EventStreams::Next::Messages:
                        events = true;
                        break;
                }
            }
            if (!sink.write(out.data(), out.size())) {
                if (events) streams_.give_back(sub, std::move(out));
                return false;
            }
            state->last_write = std::chrono::steady_clock::now();
            return true;
        },
        [this, sub](bool) { streams_.unsubscribe(sub); });
}

void HttpApi::handle_file_asset(const Request& req, Response& res) {
    std::string label = window_of(req);
    std::string raw = req.matches[1];  // already percent-decoded
    fs::path path = raw.starts_with('/') ? fs::path(raw) : fs::path("/" + raw);

    // Only images: the page shows pictures through here, never reads other files.
    const std::optional<fs::path> found = canonical_image_file(path);
    if (!found) return send_error(res, 404, "not found");
    const fs::path canonical = *found;

    const std::optional<bool> allowed = window_may_show_image(*shell_.app, label, canonical);
    if (!allowed) return send_error(res, 404, "no window labelled " + label);
    if (!*allowed) return send_error(res, 403, std::string(kNoAccessText));

    // Not through a link put on the checked path since it was resolved, and
    // no larger than an image the page may embed. This runs on the server's
    // own thread, never the main loop's.
    Result<std::string> body = read_image_bytes(canonical);
    if (!body) return send_error(res, body.error() == kImageTooLargeText ? 413 : 404, body.error());
    auto range = range_of(req);
    send_asset(res, ranged_response(std::move(*body), mime_type_for(canonical.string()),
                                    range ? std::optional<std::string_view>(*range) : std::nullopt));
}

void HttpApi::handle_page_asset(const Request& req, Response& res) {
    // Browsers ask every site for an icon, and a missing one is a console
    // error in every test; the page has none, the program has its own.
    if (req.path == "/favicon.ico" && !embedded_page().find(req.path))
        return send_asset(res, serve_asset(embedded_icons(), "/32x32.png", std::nullopt, settings_.policy));
    auto range = range_of(req);
    HttpResponse r = serve_asset(embedded_page(), req.path,
                                 range ? std::optional<std::string_view>(*range) : std::nullopt, settings_.policy);
    send_asset(res, r);
    const std::string* type = r.header("Content-Type");
    if (r.status < 400 && type && type->starts_with("text/html"))
        res.set_header("Set-Cookie", cookie_name_ + "=" + settings_.token + "; Path=/; HttpOnly; SameSite=Strict");
}

// --- test control ----------------------------------------------------------------------

void HttpApi::test_windows(const Request&, Response& res) {
    Outcome o = on_main([this](const std::shared_ptr<Pending>& p) {
        json list = json::array();
        for (auto& w : host_.windows()) list.push_back({{"label", w.label}, {"title", w.title}});
        p->ok(std::move(list));
    });
    send_outcome(res, o);
}

void HttpApi::test_dialog(const Request& req, Response& res) {
    auto answers = parse_body(req);
    if (!answers || !answers->is_array()) return send_error(res, 400, "expected a JSON array of dialog answers");
    for (auto& a : *answers) host_.dialog_answers().push(a);
    send_json(res, 200, nullptr);
}

void HttpApi::test_close(const Request& req, Response& res) {
    std::string label = req.get_param_value("window");
    Outcome o = on_main([this, label](const std::shared_ptr<Pending>& p) {
        if (!host_.is_live(label)) return p->fail(404, "no window labelled " + label);
        p->ok({{"closed", host_.close_request(label)}});
    });
    send_outcome(res, o);
}

void HttpApi::test_drop(const Request& req, Response& res) {
    std::string label = req.get_param_value("window");
    auto body = parse_body(req);
    if (!body || !body->is_object() || !body->contains("paths") || !(*body)["paths"].is_array())
        return send_error(res, 400, "expected {\"paths\": [...]}");
    std::vector<std::string> paths;
    for (auto& p : (*body)["paths"]) {
        if (!p.is_string()) return send_error(res, 400, "every dropped path must be a string");
        paths.push_back(p.get<std::string>());
    }
    Outcome o = on_main([this, label, paths = std::move(paths)](const std::shared_ptr<Pending>& p) {
        if (!host_.is_live(label)) return p->fail(404, "no window labelled " + label);
        host_.drop_paths(label, paths);
        p->ok(nullptr);
    });
    send_outcome(res, o);
}

void HttpApi::test_second_instance(const Request& req, Response& res) {
    auto body = parse_body(req);
    if (!body || !body->is_object() || !(*body)["cwd"].is_string() || !(*body)["args"].is_array())
        return send_error(res, 400, "expected {\"cwd\": \"...\", \"args\": [...]}");
    std::vector<std::string> args;
    for (auto& a : (*body)["args"]) {
        if (!a.is_string()) return send_error(res, 400, "every argument must be a string");
        args.push_back(a.get<std::string>());
    }
    fs::path cwd = (*body)["cwd"].get<std::string>();
    Outcome o = on_main([this, args = std::move(args), cwd](const std::shared_ptr<Pending>& p) {
        on_second_instance(shell_, args, cwd);
        p->ok(nullptr);
    });
    send_outcome(res, o);
}

void HttpApi::test_opened(const Request&, Response& res) {
    OpenedRecord r = host_.opened();
    send_json(res, 200, {{"urls", r.urls}, {"revealed", r.revealed}});
}

void HttpApi::test_asked(const Request&, Response& res) {
    json saves = json::array();
    for (const SaveAsked& s : host_.save_dialogs()) {
        const SaveRequest& r = s.request;
        saves.push_back({{"window", s.label},
                         {"filter", {{"name", r.filter.name}, {"extensions", r.filter.extensions}}},
                         {"startFolder", r.start_folder ? json(r.start_folder->string()) : json(nullptr)},
                         {"fileName", r.file_name}});
    }
    send_json(res, 200, {{"saves", std::move(saves)}});
}

void HttpApi::test_view(const Request& req, Response& res) {
    std::string label = req.get_param_value("window");
    auto v = host_.view_state(label);
    if (!v) return send_error(res, 404, "no window labelled " + label);
    send_json(res, 200, {{"zoom", v->zoom}, {"fullscreen", v->fullscreen}});
}

void HttpApi::test_quit(const Request&, Response& res) {
    Outcome o = on_main([this](const std::shared_ptr<Pending>& p) {
        quit_all(shell_);
        p->ok(nullptr);
    });
    send_outcome(res, o);
}

}  // namespace nw::browser
