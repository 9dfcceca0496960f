/*
 * Sends chat prompts to an OpenAI-style /chat/completions service, and JSON posts to a configured
 * gateway, turning every outcome into either the answer text or a user-facing Chinese error
 * message. chat_request builds each HTTP request, and net::perform sends it. exchange reads one
 * whole reply; stream reads server-sent events line by line through split_stream_lines and
 * parse_sse_line. Both loop so that a request rejected with HTTP 400 for an optional field is sent
 * again without that field. A mutex-guarded registry maps window and id keys to atomic flags, so
 * cancel_request can stop a running request that register_cancel set up. The public entry points
 * remove the connection key from error text before returning.
 */
#include "ai/chat.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/json_limits.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "files/drafts.hpp"
#include "net/url.hpp"

namespace nw::ai {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Cap on how much of a non-2xx streamed body is kept for the error message (1 MiB); pieces
// arriving after it is reached are dropped.
constexpr std::size_t kMaxErrorBody = 1u << 20;

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Yields null both when the pointer names nothing and when the lookup throws, so callers test a
// single pointer instead of catching.
const json* at(const json& v, const json::json_pointer& p) {
    try {
        return v.contains(p) ? &v.at(p) : nullptr;
    } catch (const json::exception&) {
        return nullptr;
    }
}

const std::string* string_at(const json& v, const char* pointer) {
    const json* p = at(v, json::json_pointer(pointer));
    return p && p->is_string() ? &p->get_ref<const std::string&>() : nullptr;
}

// True only when the first choice's finish_reason is exactly "length", meaning the model hit
// max_tokens.
bool cut_by_length(const json& reply) {
    const std::string* reason = string_at(reply, "/choices/0/finish_reason");
    return reason && *reason == "length";
}

// The Content-Type as the rewrite reads it: visible ASCII and tabs only.
std::string content_type_of(const net::Head& head) {
    // Any control or non-ASCII byte empties the whole value. Otherwise the value is lowercased, so
    // a later find("application/json") matches any casing the server sent.
    std::string v = head.header("content-type");
    for (char& c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return "";
        c = static_cast<char>(std::tolower(u));
    }
    return v;
}

// The base URL is trimmed of white space and trailing slashes first, so a base of "x/v1/ " becomes
// "x/v1/chat/completions".
std::string chat_url(const AiConnection& conn) {
    return std::string(net::without_trailing_slashes(trim_white(conn.base_url))) + "/chat/completions";
}

net::Request chat_request(const ChatRequest& req, const std::optional<std::string>& effort, bool json_mode,
                          bool stream) {
    net::Request r;
    r.method = "POST";
    r.url = chat_url(*req.conn);
    r.bearer = req.conn->key;
    // The replace handler substitutes invalid UTF-8 in the prompt instead of letting dump throw.
    r.body = build_chat_body(req.model, req.system, req.user, req.max_tokens, req.temperature, stream, effort, json_mode)
                 .dump(-1, ' ', false, json::error_handler_t::replace);
    r.content_type = "application/json";
    if (stream) r.headers.emplace_back("Accept", "text/event-stream");
    r.timeout_ms = req.limit_ms;
    // The connect timeout never exceeds the overall limit. With connect_ms 10000 and limit_ms 3000
    // it is 3000; a limit of 0 or below leaves connect_ms.
    r.connect_timeout_ms = std::min(limits().connect_ms, req.limit_ms > 0 ? req.limit_ms : limits().connect_ms);
    r.cancel = req.cancel;
    return r;
}

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

std::mutex g_registry_mutex;
// The map is allocated on the heap and never freed, so a CancelGuard destroyed during static
// teardown still finds it alive.
std::map<std::string, std::shared_ptr<std::atomic<bool>>>& registry() {
    static auto* r = new std::map<std::string, std::shared_ptr<std::atomic<bool>>>();
    return *r;
}

// The window and the id are joined by a newline into one key, so the same id in two windows gives
// two entries.
std::string registry_key(std::string_view window, std::string_view id) {
    return std::string(window) + '\n' + std::string(id);
}

}  // namespace

std::string ai_status_text(long status) {
    switch (status) {
        case 400: return "AI 服务不接受这个请求（HTTP 400），检查模型名是否正确";
        case 401:
        case 403: return "Key 无效，或者没有调用这个模型的权限";
        case 402: return "账户余额不足";
        case 404: return "地址不对：服务端没有 /chat/completions（HTTP 404）";
        case 413: return "发送的内容太长";
        case 429: return "请求太频繁，稍后再试";
        default: break;
    }
    if (status >= 500 && status <= 599) return "AI 服务暂时不可用（HTTP " + std::to_string(status) + "）";
    return "AI 服务返回了 HTTP " + std::to_string(status);
}

std::string ai_error_text(const json& reply, long status) {
    std::string text = ai_status_text(status);
    // The server's own error message is appended only when it is non-empty and at most 160 scalars
    // long; otherwise only the status text is returned.
    if (const std::string* m = string_at(reply, "/error/message"); m && !m->empty() && scalar_count(*m) <= 160)
        text += "：" + *m;
    return text;
}

std::string ai_transport_error_text(const net::Response& r) {
    switch (r.error) {
        case net::ErrorKind::Timeout: return "AI 服务没有在预期时间内返回";
        case net::ErrorKind::Connect: return "连不上 AI 服务，检查网络或地址";
        case net::ErrorKind::Cancelled: return kCancelled;
        case net::ErrorKind::TooLarge: return kUnreadable;
        default: return "请求 AI 服务失败：" + r.error_text;
    }
}

json parse_reply(std::string_view text) {
    // Lone surrogates are mended before the size-limited parse. Any parse failure returns JSON
    // null, which callers read as "not JSON".
    auto v = parse_json_limited(mend_lone_surrogates(text));
    return v ? std::move(*v) : json(nullptr);
}

ojson build_chat_body(const std::string& model, const std::string& system, const std::string& user,
                      unsigned max_tokens, double temperature, bool stream, const std::optional<std::string>& effort,
                      bool json_mode) {
    ojson b;
    b["model"] = model;
    b["messages"] = ojson::array({ojson{{"role", "system"}, {"content", system}}, ojson{{"role", "user"}, {"content", user}}});
    b["max_tokens"] = max_tokens;
    b["temperature"] = temperature;
    b["stream"] = stream;
    if (effort) b["reasoning_effort"] = *effort;
    if (json_mode) b["response_format"] = ojson{{"type", "json_object"}};
    return b;
}

// Returns only the complete lines and strips one trailing CR from each, leaving the partial tail
// in buffer. Example: "a\r\nb" gives ["a"] and leaves "b"; with flush it gives ["a","b"] and
// leaves the buffer empty.
std::vector<std::string> split_stream_lines(std::string& buffer, bool flush) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buffer.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(utf8_lossy(line));
    }
    buffer.erase(0, start);
    if (flush) {
        std::string_view tail(buffer);
        if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
        if (!tail.empty()) lines.push_back(utf8_lossy(tail));
        buffer.clear();
    }
    return lines;
}

SseOutcome parse_sse_line(std::string_view raw) {
    SseOutcome out;
    std::string_view line = trim_white(raw);
    // Comments, blank lines, other SSE fields and anything not starting with "data:" give Nothing,
    // so the caller simply keeps reading.
    if (line.size() <= 4 || line.front() == ':' || !line.starts_with("data:")) return out;
    std::string_view payload = trim_white(line.substr(5));
    if (payload.empty()) return out;
    if (payload == "[DONE]") {
        out.kind = SseOutcome::Done;
        return out;
    }
    json v = parse_reply(payload);
    if (v.is_null()) return out;
    // An error object inside the stream is reported as if the status were 502, because the HTTP
    // status was already a success.
    if (v.is_object() && v.contains("error") && !v["error"].is_null()) {
        out.kind = SseOutcome::Failed;
        out.text = ai_error_text(v, 502);
        return out;
    }
    out.cut_by_length = cut_by_length(v);
    const std::string* delta = string_at(v, "/choices/0/delta/content");
    // A chunk that carries a whole message instead of a delta is accepted too.
    if (!delta) delta = string_at(v, "/choices/0/message/content");
    // An empty delta stays Nothing, so it never reaches on_delta.
    if (delta && !delta->empty()) {
        out.kind = SseOutcome::Delta;
        out.text = *delta;
    }
    return out;
}

namespace {

struct QuotePair {
    std::string_view open, close;
};
// Pairs are tried in this order, and only the first pair that wraps the answer is considered.
constexpr QuotePair kQuotePairs[] = {{"\"", "\""}, {"“", "”"}, {"「", "」"}, {"『", "』"}};

}  // namespace

std::string clean_ai_answer(std::string_view text, std::string_view source) {
    std::string_view t = trim_white(text);
    const std::string_view src = trim_white(source);
    std::string out(t);
    // A code fence is removed only when the source text was not itself fenced. A first line with
    // no space and at most 16 bytes counts as a language tag and is dropped. Example:
    // "```json\n{}\n```" becomes "{}".
    if (out.size() > 2 && out.starts_with("```") && !src.starts_with("```")) {
        std::string_view rest = std::string_view(out).substr(3);
        if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
            std::string_view first = trim_white(rest.substr(0, nl));
            if (first.find(' ') == std::string_view::npos && first.size() <= 16) rest = rest.substr(nl + 1);
        }
        if (auto fence = rest.rfind("```"); fence != std::string_view::npos) rest = rest.substr(0, fence);
        out = std::string(trim_white(rest));
    }
    // Wrapping quotes are stripped only from answers longer than two scalars. They are kept when
    // the source is wrapped in the same pair, since then they belong to the text.
    if (scalar_count(out) > 2) {
        for (const QuotePair& q : kQuotePairs) {
            if (out.starts_with(q.open) && out.ends_with(q.close) && out.size() >= q.open.size() + q.close.size()) {
                if (src.starts_with(q.open) && src.ends_with(q.close)) break;
                out = std::string(trim_white(std::string_view(out).substr(q.open.size(), out.size() - q.open.size() - q.close.size())));
                break;
            }
        }
    }
    return out;
}

std::string first_line_answer(std::string_view text) {
    std::string clean = clean_ai_answer(text);
    std::string_view t(clean);
    // Everything after the first newline of the cleaned answer is dropped.
    if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
    return std::string(trim_white(t));
}

Result<std::string> chat_reply_content(const json& reply) {
    if (const std::string* c = string_at(reply, "/choices/0/message/content")) return *c;
    return Error{kNoContent};
}

// --- cancellation -------------------------------------------------------------

CancelGuard::CancelGuard(std::string key, std::shared_ptr<std::atomic<bool>> flag)
    : key_(std::move(key)), flag_(std::move(flag)) {}

// A guard with an empty key was never registered, so there is nothing to remove.
CancelGuard::~CancelGuard() {
    if (key_.empty()) return;
    std::lock_guard lk(g_registry_mutex);
    auto it = registry().find(key_);
    // A later request that took the same id keeps its own entry.
    if (it != registry().end() && it->second == flag_) registry().erase(it);
}

std::unique_ptr<CancelGuard> register_cancel(std::string_view window, const std::optional<std::string>& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string_view trimmed = id ? trim_white(*id) : std::string_view();
    // Without an id, the flag is kept only by the guard, so cancel_request cannot reach it; only
    // the caller's own cancel pointer can stop the request.
    if (trimmed.empty()) return std::make_unique<CancelGuard>(std::string(), flag);
    std::string key = registry_key(window, trimmed);
    {
        std::lock_guard lk(g_registry_mutex);
        // A second request with the same window and id replaces the earlier entry, so cancelling
        // by id then reaches only the newest request.
        registry()[key] = flag;
    }
    return std::make_unique<CancelGuard>(std::move(key), flag);
}

void cancel_request(std::string_view window, std::string_view id) {
    std::string_view trimmed = trim_white(id);
    if (trimmed.empty()) return;
    std::lock_guard lk(g_registry_mutex);
    auto it = registry().find(registry_key(window, trimmed));
    if (it != registry().end()) it->second->store(true);
}

// --- exchanges ------------------------------------------------------------------

std::optional<std::string> light_effort(const AiConnection& conn) {
    // Yields "off" only when the connection already sets effort to "off"; in every other case no
    // effort field is sent.
    if (conn.reasoning_effort && *conn.reasoning_effort == "off") return std::string("off");
    return std::nullopt;
}

namespace {

// Successful results pass through untouched; only error text is rewritten to remove the key.
Result<std::string> keyless(Result<std::string> r, const AiConnection& conn) {
    if (r) return r;
    return Error{without_key(r.error(), conn.key)};
}

Result<std::string> exchange(ChatRequest req) {
    if (!is_allowed_service_url(req.conn->base_url)) return Error{address_rule_text()};
    std::optional<std::string> effort = req.effort;
    bool json_mode = req.json_mode;
    // Each retry clears one optional field, so the loop sends at most three requests before it
    // returns.
    for (;;) {
        if (is_set(req.cancel)) return Error{kCancelled};
        net::Request r = chat_request(req, effort, json_mode, false);
        r.max_body = kMaxAnswerBytes;
        net::Response resp = net::perform(r);
        if (resp.error == net::ErrorKind::Cancelled || is_set(req.cancel)) return Error{kCancelled};
        const long status = resp.head.status;
        if (!resp.ok()) {
            // A failure before any head arrived, or a timeout, is reported as a transport problem
            // rather than by status.
            if (!resp.head_seen || resp.error == net::ErrorKind::Timeout) return Error{ai_transport_error_text(resp)};
            if (is_2xx(status) && resp.error == net::ErrorKind::TooLarge) return Error{kAnswerTooLong};
            // A failed 200 response has no status worth naming, so it reads as unreadable.
            return Error{status != 200 ? ai_status_text(status) : std::string(kUnreadable)};
        }
        // A 400 that names response_format is retried without JSON mode first, and a later 400
        // that names reasoning_effort is retried without effort.
        if (status == 400) {
            if (json_mode && resp.body.find("response_format") != std::string::npos) {
                json_mode = false;
                continue;
            }
            if (effort && resp.body.find("reasoning_effort") != std::string::npos) {
                effort.reset();
                continue;
            }
        }
        json reply = parse_reply(resp.body);
        if (!is_2xx(status)) return Error{ai_error_text(reply, status)};
        if (reply.is_null()) return Error{kNotJson};
        if (req.length_cut_fails && cut_by_length(reply)) return Error{kCutByLength};
        return chat_reply_content(reply);
    }
}

Result<std::string> stream(ChatRequest req,
                           const std::function<void(const std::string&, const std::string&)>& on_delta);

}  // namespace

Result<std::string> chat_exchange(ChatRequest req) {
    const AiConnection& conn = *req.conn;
    return keyless(exchange(std::move(req)), conn);
}

Result<std::string> chat_stream(ChatRequest req,
                                const std::function<void(const std::string&, const std::string&)>& on_delta) {
    const AiConnection& conn = *req.conn;
    return keyless(stream(std::move(req), on_delta), conn);
}

Result<std::string> chat_once(const AiConnection& conn, const std::string& model, const std::string& system,
                              const std::string& user, unsigned max_tokens, const std::optional<std::string>& effort,
                              long limit_ms) {
    ChatRequest req;
    req.conn = &conn;
    req.model = model;
    req.system = system;
    req.user = user;
    req.max_tokens = max_tokens;
    req.effort = effort;
    req.limit_ms = limit_ms;
    return chat_exchange(std::move(req));
}

namespace {

Result<std::string> stream(ChatRequest req,
                           const std::function<void(const std::string&, const std::string&)>& on_delta) {
    if (!is_allowed_service_url(req.conn->base_url)) return Error{address_rule_text()};
    std::optional<std::string> effort = req.effort;
    for (;;) {
        if (is_set(req.cancel)) return Error{kCancelled};
        long status = 0;
        bool whole = false, done = false, cut = false;
        std::optional<std::string> failed;
        std::string buffer, answer, whole_body, error_body;

        // One streamed line; false once the stream must stop.
        auto take_line = [&](const std::string& line, bool check_cancel) {
            SseOutcome o = parse_sse_line(line);
            cut = cut || o.cut_by_length;
            switch (o.kind) {
                case SseOutcome::Delta:
                    if (answer.size() + o.text.size() > kMaxAnswerBytes) {
                        failed = kAnswerTooLong;
                        return false;
                    }
                    answer += o.text;
                    on_delta(o.text, answer);
                    return !(check_cancel && is_set(req.cancel));
                case SseOutcome::Done:
                    done = true;
                    return false;
                case SseOutcome::Failed:
                    failed = o.text;
                    return false;
                case SseOutcome::Nothing:
                    return true;
            }
            return true;
        };

        net::Request r = chat_request(req, effort, false, true);
        r.on_head = [&](const net::Head& h) {
            status = h.status;
            // A 2xx JSON content type means the server ignored stream=true and sent one whole
            // reply; that reply is then buffered and parsed as in exchange.
            whole = is_2xx(status) && content_type_of(h).find("application/json") != std::string::npos;
            return true;
        };
        r.on_body = [&](std::string_view piece) {
            // Error bodies are collected for their message, never parsed as events.
            if (!is_2xx(status)) {
                if (error_body.size() < kMaxErrorBody) error_body.append(piece);
                return true;
            }
            if (whole) {
                if (whole_body.size() + piece.size() > kMaxAnswerBytes) {
                    failed = kAnswerTooLong;
                    return false;
                }
                whole_body.append(piece);
                return true;
            }
            buffer.append(piece);
            // Returning false from on_body stops the transfer. take_line does this on [DONE], on
            // an error event, on oversize, or when cancel is set after a delta.
            for (const std::string& line : split_stream_lines(buffer, false))
                if (!take_line(line, true)) return false;
            // An endless line holds no answer worth waiting for.
            if (buffer.size() > kMaxAnswerBytes) {
                // Covers a line with no newline that keeps growing; oversized complete lines are
                // already caught through the answer size.
                failed = kAnswerTooLong;
                return false;
            }
            return true;
        };
        net::Response resp = net::perform(r);
        // When the transfer was not cancelled but cancel is set after a successful finish, the
        // answer is still returned.
        if (resp.error == net::ErrorKind::Cancelled || (!resp.ok() && is_set(req.cancel))) return Error{kCancelled};
        // Failures raised inside the callbacks win over whatever the transport reports.
        if (failed) return Error{*failed};
        if (!resp.ok() && !done) {
            if (!resp.head_seen) return Error{ai_transport_error_text(resp)};
            if (is_2xx(status)) return Error{whole ? std::string(kUnreadable) : ai_transport_error_text(resp)};
            // Cleared so that a truncated error body cannot be taken for a complete one;
            // ai_error_text then gives the status text alone.
            error_body.clear();  // an unreadable error body counts as empty
        }
        if (!is_2xx(status)) {
            // Only effort is retried here; JSON mode is never sent on the streaming path.
            if (status == 400 && effort && error_body.find("reasoning_effort") != std::string::npos) {
                effort.reset();
                continue;
            }
            return Error{ai_error_text(parse_reply(error_body), status)};
        }
        if (whole) {
            if (is_set(req.cancel)) return Error{kCancelled};
            json reply = parse_reply(whole_body);
            if (reply.is_null()) return Error{kNotJson};
            auto content = chat_reply_content(reply);
            if (!content) return content;
            if (req.length_cut_fails && cut_by_length(reply)) return Error{kCutByLength};
            // A whole reply reaches on_delta once, with the full text as both the piece and the
            // accumulated answer.
            if (!content->empty()) on_delta(*content, *content);
            return content;
        }
        if (!done) {
            // Without [DONE], the leftover buffer is flushed so that a last line lacking its
            // newline still counts; cancel is no longer checked at this point.
            for (const std::string& line : split_stream_lines(buffer, true))
                if (!take_line(line, false)) break;
            if (failed) return Error{*failed};
        }
        // The length check runs after the answer is complete, so on_delta has already seen the cut
        // text.
        if (req.length_cut_fails && cut) return Error{kCutByLength};
        return answer;
    }
}

}  // namespace

Result<GatewayReply> gateway_post(const std::string& path, const json& body, long limit_ms,
                                  const std::atomic<bool>* cancel) {
    auto gateway = tidy_gateway_url();
    if (!gateway) return Error{kNotConfigured};
    if (is_set(cancel)) return Error{kCancelled};
    net::Request r;
    r.method = "POST";
    // An empty path posts to the gateway root; any other path is appended after a single slash.
    r.url = std::string(net::without_trailing_slashes(*gateway)) + (path.empty() ? "" : "/" + path);
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.content_type = "application/json";
    r.timeout_ms = limit_ms;
    r.connect_timeout_ms = std::min(limits().connect_ms, limit_ms);
    r.cancel = cancel;
    r.max_body = kMaxAnswerBytes;
    net::Response resp = net::perform(r);
    if (resp.error == net::ErrorKind::Cancelled || is_set(cancel)) return Error{kCancelled};
    if (!resp.ok() && (!resp.head_seen || resp.error == net::ErrorKind::Timeout))
        return Error{ai_transport_error_text(resp)};
    if (resp.error == net::ErrorKind::TooLarge && is_2xx(resp.head.status)) return Error{kAnswerTooLong};
    GatewayReply reply;
    reply.status = resp.head.status;
    // A failed transfer that still produced a head gives a reply with its status and a null body,
    // leaving the judgement to the caller.
    reply.body = resp.ok() ? parse_reply(resp.body) : json(nullptr);
    return reply;
}

Result<std::string> gateway_call(const std::string& path, const json& body, long limit_ms,
                                 const std::atomic<bool>* cancel) {
    auto reply = gateway_post(path, body, limit_ms, cancel);
    if (!reply) return Error{reply.error()};
    // A null body gives the status text, or an unreadable-content message when the status was 200.
    if (reply->body.is_null())
        return Error{reply->status != 200 ? ai_status_text(reply->status) : std::string("服务返回的内容无法识别")};
    if (!is_2xx(reply->status)) return Error{ai_error_text(reply->body, reply->status)};
    // Success requires a 2xx object with a string "text" field; anything else is reported as
    // missing text.
    if (reply->body.is_object())
        if (auto it = reply->body.find("text"); it != reply->body.end() && it->is_string()) return it->get<std::string>();
    return Error{"服务没有返回 text"};
}

}  // namespace nw::ai
