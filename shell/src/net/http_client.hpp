#pragma once
// The shell's one HTTP client, on libcurl. Every feature that talks to a
// server (AI services, speech-to-text, link import, updates) goes through
// perform(): redirects are never followed, only http and https are spoken,
// TLS is checked against the system's CAs, and connections are reused across
// threads. Nothing here logs; error texts never carry the URL.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nw::net {

enum class ErrorKind {
    None,
    Timeout,    // the whole-exchange limit (or the connect limit) ran out
    Connect,    // no connection: refused, unreachable, name not found
    Stalled,    // no byte arrived for stall_ms
    Cancelled,  // the request's cancel flag was set
    Aborted,    // a head or body callback asked to stop
    TooLarge,   // the body passed max_body
    Other,      // anything else; error_text says what
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string data;
    std::string file_name;     // empty: a plain field
    std::string content_type;  // empty: libcurl's default
};

// The response head, once it is complete (after any 1xx).
struct Head {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; a repeated header keeps the last value
    std::optional<std::uint64_t> content_length;  // the declared Content-Length, when there is one

    // The header's value, or an empty text.
    const std::string& header(const std::string& lower_name) const;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given; an empty value: not sent
    std::optional<std::string> bearer;                          // "Authorization: Bearer …"

    // A raw body (JSON or anything else) with its content type, or a form.
    std::optional<std::string> body;
    std::string content_type;
    std::vector<FormPart> form;  // non-empty: multipart/form-data

    long connect_timeout_ms = 15000;
    long timeout_ms = 0;  // the whole exchange, body included; 0: none
    // No byte of the answer (head or body) for this long ends the transfer
    // (ErrorKind::Stalled); 0: none. For downloads that must not sit on a dead
    // connection; an answer that may pause long (a model thinking) leaves it 0.
    long stall_ms = 0;

    // "HOST:PORT:ADDRESS" entries, as CURLOPT_RESOLVE takes them: the name is
    // connected at that address and no resolver is asked.
    std::vector<std::string> resolve;

    // Checked at least every 50 ms while the transfer runs, and in every
    // callback: setting it ends the transfer with ErrorKind::Cancelled.
    const std::atomic<bool>* cancel = nullptr;

    // Called once when the head is complete; false stops the transfer (Aborted).
    std::function<bool(const Head&)> on_head;
    // Called with each piece of the body as it arrives; false stops the
    // transfer (Aborted). Without it the body is collected in Response::body.
    std::function<bool(std::string_view)> on_body;
    // A collected body longer than this ends the transfer (TooLarge); 0: no cap.
    std::uint64_t max_body = 0;

    // Proxies named by the environment (http_proxy, no_proxy…) are honoured
    // unless this is false.
    bool env_proxy = true;

    // A transfer of its own: no pooled connection is used or kept, no proxy of
    // any kind. Guarded fetches need it: a pooled connection or a proxy would
    // make the checked address meaningless.
    bool isolated = false;
    // When set (an IP address as text), every socket libcurl opens must go to
    // exactly this address; any other is refused before it is connected.
    std::string connect_only_to;
};

struct Response {
    ErrorKind error = ErrorKind::None;
    std::string error_text;  // libcurl's description of the code; never the URL
    bool head_seen = false;
    Head head;
    std::string body;       // when the request had no on_body
    std::string remote_ip;  // the address actually connected, when known

    bool ok() const { return error == ErrorKind::None; }
};

// Blocking; any thread. Each call has its own easy handle; connections, DNS
// answers and TLS sessions are shared.
Response perform(const Request& request);

// The User-Agent every request carries.
std::string user_agent();

}  // namespace nw::net
