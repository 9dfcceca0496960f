/*
 * Sends one HTTP exchange per perform() call: the Request is checked for header-breaking text,
 * turned into a libcurl easy handle, and driven on a private multi handle that is polled in
 * kPollMs steps. libcurl's header, body and progress callbacks all reach one Transfer, which fills
 * the caller's Response and records why it stopped (cancel, stall, cap, callback veto). After the
 * loop those flags, checked in a fixed priority, and libcurl's result code become a single
 * ErrorKind. A process-wide Global, built on first use, owns the share handle that pools
 * connections, DNS answers and TLS sessions across threads.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/app_config.hpp"

namespace nw::net {

namespace {

// How often a running transfer looks at its cancel flag when nothing arrives.
constexpr int kPollMs = 50;

// Constructed once, inside global(); if curl_share_init fails, share stays null and requests run
// without pooling.
struct Global {
    Global() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Global::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Global::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            // Only connections, DNS answers and TLS sessions are pooled; cookies are not listed,
            // so none carry over between requests.
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // The lock-access kind is ignored, so every lock is exclusive; since kLocks is
        // CURL_LOCK_DATA_LAST, each data kind below it gets its own mutex, and the modulo only
        // keeps the index in range.
        static_cast<Global*>(self)->locks[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Global*>(self)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, kLocks> locks;
    CURLSH* share = nullptr;  // null: every request gets its own connections
};

// The one address a pinned transfer may open a socket to.
struct PinnedAddress {
    int family = 0;
    unsigned char bytes[16] = {};

    // Tries IPv4 text first, then IPv6, and fills 4 or 16 bytes in network order; a host name or
    // an empty text yields nullopt.
    static std::optional<PinnedAddress> parse(const std::string& text) {
        PinnedAddress p;
        if (inet_pton(AF_INET, text.c_str(), p.bytes) == 1) {
            p.family = AF_INET;
            return p;
        }
        if (inet_pton(AF_INET6, text.c_str(), p.bytes) == 1) {
            p.family = AF_INET6;
            return p;
        }
        return std::nullopt;
    }

    // libcurl calls this for each socket it wants; only family and address bytes are compared, not
    // the port. CURL_SOCKET_BAD makes libcurl fail that attempt, so no connection to another
    // address is ever opened.
    static curl_socket_t open(void* self, curlsocktype, struct curl_sockaddr* a) {
        const auto* pin = static_cast<const PinnedAddress*>(self);
        bool same = false;
        if (a->family == AF_INET && pin->family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
            same = std::memcmp(&in->sin_addr, pin->bytes, 4) == 0;
        } else if (a->family == AF_INET6 && pin->family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
            same = std::memcmp(&in6->sin6_addr, pin->bytes, 16) == 0;
        }
        if (!same) return CURL_SOCKET_BAD;
        // Not inherited by programs the shell starts.
        return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    }
};

Global& global() {
    static Global g;  // lives for the whole process: handles may still use it at exit
    return g;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips only spaces and tabs at the front but also CR and LF at the back, since libcurl hands
// header lines over with their line ending.
std::string trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// Lives on perform's stack for one exchange and refers to the caller's Request and the Response
// being built. A callback that returns false makes libcurl stop, and the flag set beside it tells
// perform why; last_byte is read by the poll loop.
struct Transfer {
    const Request& req;
    Response& resp;
    bool head_done = false;
    bool cancelled = false;
    bool aborted = false;
    bool too_large = false;
    bool stalled = false;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();

    bool cancel_set() const { return req.cancel && req.cancel->load(std::memory_order_relaxed); }

    // A header line, or the blank line that ends a head.
    bool on_header_line(std::string_view line) {
        last_byte = std::chrono::steady_clock::now();
        // The comma expression sets the flag and returns false in one step.
        if (cancel_set()) return cancelled = true, false;
        std::string text = trim_ascii(line);
        // A status line starts a fresh head, so headers of a 1xx answer never leak into the final
        // one.
        if (text.rfind("HTTP/", 0) == 0) {  // a new head starts (after a 1xx, or the first)
            resp.head = Head{};
            head_done = false;
            return true;
        }
        // A line without a colon is dropped; only the first colon splits, so "X-Range: 1:2"
        // becomes name "x-range", value "1:2".
        if (!text.empty()) {
            const auto colon = text.find(':');
            if (colon != std::string::npos)
                resp.head.headers[lower(text.substr(0, colon))] = trim_ascii(std::string_view(text).substr(colon + 1));
            return true;
        }
        return true;  // the blank line: the caller decides whether the head is final
    }

    // Runs on each blank line. A 1xx status leaves head_done false and waits for the next head.
    bool finish_head(CURL* easy) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return true;  // an interim head; the real one follows
        resp.head.status = status;
        const std::string& len = resp.head.header("content-length");
        std::uint64_t n = 0;
        // Content-Length is kept only when the whole value parses as an unsigned number: "12abc",
        // "-1" or a value too big for 64 bits leave content_length empty.
        if (!len.empty()) {
            auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
            if (ec == std::errc() && end == len.data() + len.size()) resp.head.content_length = n;
        }
        head_done = true;
        // head_seen is set before the cancel and on_head checks, so a stopped response still
        // reports the head it got.
        resp.head_seen = true;
        if (cancel_set()) return cancelled = true, false;
        if (req.on_head && !req.on_head(resp.head)) return aborted = true, false;
        return true;
    }

    // With on_body the caller gets every piece and max_body is not applied.
    bool on_data(std::string_view piece) {
        last_byte = std::chrono::steady_clock::now();
        if (cancel_set()) return cancelled = true, false;
        if (req.on_body) {
            if (!req.on_body(piece)) return aborted = true, false;
            return true;
        }
        // The check comes before appending: with max_body 100 and 90 bytes kept, a 20-byte piece
        // gives 110 > 100, so TooLarge is set and none of that piece is kept.
        if (req.max_body && resp.body.size() + piece.size() > req.max_body) return too_large = true, false;
        resp.body.append(piece);
        return true;
    }
};

// One instance, on perform's stack, is handed to all three callbacks; the easy handle is removed
// from the multi before perform returns, so it outlives every call.
struct CallbackData {
    Transfer* t;
    CURL* easy;
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* cb = static_cast<CallbackData*>(user);
    std::string_view line(data, size * n);
    // Returning 0 instead of the byte count makes libcurl end the transfer with a write error.
    if (!cb->t->on_header_line(line)) return 0;
    // The blank line passes through on_header_line first, then finish_head decides whether the
    // head is final.
    if (trim_ascii(line).empty() && !cb->t->finish_head(cb->easy)) return 0;
    return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* cb = static_cast<CallbackData*>(user);
    return cb->t->on_data(std::string_view(data, size * n)) ? size * n : 0;
}

// libcurl calls this while it waits as well as when data moves.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* cb = static_cast<CallbackData*>(user);
    if (cb->t->cancel_set()) {
        cb->t->cancelled = true;
        return 1;
    }
    return 0;
}

// Callback-caused stops never reach this mapping: perform checks the Transfer flags first.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ErrorKind::None;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::Connect;
        default:
            return ErrorKind::Other;
    }
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// Looks up the exact key, so callers must pass a lower-case name; a miss returns a reference to a
// static empty string that stays valid.
const std::string& Head::header(const std::string& lower_name) const {
    static const std::string empty;
    auto it = headers.find(lower_name);
    return it == headers.end() ? empty : it->second;
}

std::string user_agent() { return "NoteWisp/" + std::string(config::kVersion); }

namespace {

// A CR, LF or NUL inside a header would end it early and start another one
// of the value's choosing.
bool breaks_header(std::string_view text) {
    // The explicit length 3 is needed: a plain literal would end at the NUL and never search for
    // it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Checks every caller text that becomes a request or part header; form data and the raw body are
// body bytes and are not checked.
bool headers_safe(const Request& req) {
    for (const auto& [name, value] : req.headers)
        if (breaks_header(name) || breaks_header(value)) return false;
    if (req.bearer && breaks_header(*req.bearer)) return false;
    if (breaks_header(req.content_type)) return false;
    for (const FormPart& p : req.form)
        if (breaks_header(p.name) || breaks_header(p.file_name) || breaks_header(p.content_type)) return false;
    return true;
}

}  // namespace

// Blocks until the exchange ends; a failure is reported through Response::error, never by
// throwing.
Response perform(const Request& req) {
    Global& g = global();
    Response resp;
    if (!headers_safe(req)) {
        resp.error = ErrorKind::Other;
        resp.error_text = "a header holds a line break or NUL; nothing was sent";
        return resp;
    }
    Transfer t{req, resp};

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        resp.error = ErrorKind::Other;
        resp.error_text = "out of memory";
        return resp;
    }
    CURL* e = easy.get();
    CallbackData cb{&t, e};

    // An isolated request never joins the share, so it neither uses nor leaves pooled connections.
    if (g.share && !req.isolated) curl_easy_setopt(e, CURLOPT_SHARE, g.share);
    if (req.isolated) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        // An empty proxy turns off any proxy, and "*" exempts every host from environment proxies.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    std::optional<PinnedAddress> pin;
    if (!req.connect_only_to.empty()) {
        pin = PinnedAddress::parse(req.connect_only_to);
        if (!pin) {
            resp.error = ErrorKind::Other;
            resp.error_text = "bad pinned address";
            return resp;
        }
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &PinnedAddress::open);
        // pin lives in perform's scope until it returns, so the pointer libcurl keeps stays valid
        // through the whole transfer.
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &*pin);
    }
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for timeouts, which a multi-threaded caller needs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl copies string options, so the temporary from user_agent() may go at the end of this
    // line.
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    if (req.timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    // The body as the server sent it: a declared length stays meaningful.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    // With env_proxy false the empty proxy setting overrides http_proxy and the like.
    if (!req.env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &cb);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &cb);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &cb);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the list head; release before reset keeps the deleter from freeing
    // the list being extended. On failure the line is dropped and the old list stays.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            headers.release();
            headers.reset(next);
        }
    };
    // An empty value removes a header libcurl would send on its own.
    for (const auto& [name, value] : req.headers) add_header(value.empty() ? name + ":" : name + ": " + value);
    if (req.bearer) add_header("Authorization: Bearer " + *req.bearer);
    // Content-Type is only added for a raw body; a form gets its multipart type from libcurl.
    if (req.body && !req.content_type.empty()) add_header("Content-Type: " + req.content_type);
    // No "Expect: 100-continue" pause before larger bodies.
    add_header("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    for (const std::string& entry : req.resolve) {
        curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
        if (next) {
            resolve.release();
            resolve.reset(next);
        }
    }
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (!req.form.empty()) {
        mime.reset(curl_mime_init(e));
        for (const FormPart& p : req.form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.data.data(), p.data.size());
            if (!p.file_name.empty()) curl_mime_filename(part, p.file_name.c_str());
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    } else if (req.body || req.method == "POST") {
        const std::string_view data = req.body ? std::string_view(*req.body) : std::string_view();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        // Size is set first; an empty body still goes as "" so libcurl sends zero bytes instead of
        // reading from a callback. req.body is only pointed at, and the caller's Request outlives
        // the call.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.empty() ? "" : data.data());
    } else if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // POST mechanics carry any body, so a method name is forced where it differs: PUT with a body
    // sends PUT, DELETE without one goes through HTTPGET as DELETE.
    const bool sends_body = !req.form.empty() || req.body;
    if ((sends_body && req.method != "POST") || (!sends_body && req.method != "GET" && req.method != "HEAD" &&
                                                 req.method != "POST"))
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());

    // A multi handle of its own, polled in short steps, so a cancel is seen
    // within kPollMs even while nothing arrives.
    curl_multi_add_handle(multi.get(), e);
    CURLcode code = CURLE_OK;
    // Each step runs libcurl, then looks at completion, cancel and stall in that order, then waits
    // at most kPollMs for activity.
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            // A multi-level failure has no easy code; CURLE_FAILED_INIT maps to ErrorKind::Other.
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) code = msg->data.result;
            break;
        }
        if (t.cancel_set()) {
            t.cancelled = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // last_byte moves only in the header and body callbacks and starts at Transfer's creation,
        // so connect time counts: with stall_ms 3000 and nothing received for 3000 ms, the
        // transfer ends as Stalled.
        if (req.stall_ms > 0 &&
            std::chrono::steady_clock::now() - t.last_byte >= std::chrono::milliseconds(req.stall_ms)) {
            t.stalled = true;
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);

    char* ip = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) resp.remote_ip = ip;

    // Cancel wins over every other reason; the second test catches a flag set while libcurl failed
    // for another cause.
    if (t.cancelled || (code != CURLE_OK && t.cancel_set())) {
        resp.error = ErrorKind::Cancelled;
    } else if (t.stalled) {
        resp.error = ErrorKind::Stalled;
    } else if (t.too_large) {
        resp.error = ErrorKind::TooLarge;
    } else if (t.aborted) {
        resp.error = ErrorKind::Aborted;
    } else {
        resp.error = kind_of(code);
    }
    // Only a stall gets a text of its own; every other error uses libcurl's description of the
    // code.
    if (resp.error == ErrorKind::Stalled)
        resp.error_text = "nothing arrived for " + std::to_string(req.stall_ms) + " ms";
    else if (resp.error != ErrorKind::None)
        resp.error_text = curl_easy_strerror(code);
    return resp;
}

}  // namespace nw::net
