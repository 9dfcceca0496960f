#pragma once
// The browser host's loopback HTTP interface: the page's command channel,
// events, assets and current-window operations, plus the test-control API.
// Every request must carry the process's token.
#include <string>

#include <httplib.h>

#include "dispatch/dispatch.hpp"
#include "host/browser/browser_host.hpp"
#include "host/browser/event_streams.hpp"
#include "host/browser/main_loop.hpp"

namespace nw::browser {

inline constexpr const char* kTokenHeader = "x-tolva-token";
inline constexpr const char* kWindowHeader = "x-tolva-window";

// 32 lower-case hex digits from /dev/urandom; empty when it cannot be read.
std::string random_token();

struct ApiSettings {
    std::string token;
    std::string policy;  // content security policy of the page's HTML
    int port = 0;        // names the token cookie, so hosts on other ports keep theirs
};

class HttpApi {
public:
    HttpApi(MainLoop& loop, BrowserHost& host, Shell& shell, EventStreams& streams, ApiSettings settings);

    // Registers every route and the server's threading on `server`.
    void install(httplib::Server& server);

private:
    struct Outcome;
    class Pending;

    // Whether the request may go on. Another page in the same browser can
    // send requests here too (its cookies for 127.0.0.1 included), so a POST
    // needs the token in its header and, when the browser names one, this
    // host's own origin; the cookie opens only GETs of the page's own files.
    bool authorised(const httplib::Request& req) const;
    bool has_cookie_token(const httplib::Request& req) const;
    // Runs `fn` on the main thread and waits until it (or a reply it handed
    // on) finishes the outcome, or the process starts leaving.
    Outcome on_main(std::function<void(const std::shared_ptr<Pending>&)> fn);
    static void send_outcome(httplib::Response& res, const Outcome& o);

    void handle_command(const httplib::Request& req, httplib::Response& res);
    void handle_window_op(const httplib::Request& req, httplib::Response& res);
    void handle_events(const httplib::Request& req, httplib::Response& res);
    void handle_file_asset(const httplib::Request& req, httplib::Response& res);
    void handle_page_asset(const httplib::Request& req, httplib::Response& res);

    void test_windows(const httplib::Request& req, httplib::Response& res);
    void test_dialog(const httplib::Request& req, httplib::Response& res);
    void test_close(const httplib::Request& req, httplib::Response& res);
    void test_drop(const httplib::Request& req, httplib::Response& res);
    void test_second_instance(const httplib::Request& req, httplib::Response& res);
    void test_quit(const httplib::Request& req, httplib::Response& res);
    void test_opened(const httplib::Request& req, httplib::Response& res);
    void test_asked(const httplib::Request& req, httplib::Response& res);
    void test_view(const httplib::Request& req, httplib::Response& res);

    MainLoop& loop_;
    BrowserHost& host_;
    Shell& shell_;
    EventStreams& streams_;
    ApiSettings settings_;
    std::string cookie_name_;
    std::string origin_;  // http://127.0.0.1:PORT
};

}  // namespace nw::browser
