#pragma once
// Talking to an OpenAI-compatible chat-completions service and to the
// gateway: the request body, the exchanges, streamed lines, answer clean-up,
// the fixed error texts and the registry through which the page cancels.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace nw::ai {

inline constexpr const char* kCancelled = "已取消";
inline constexpr const char* kNotConfigured = "还没有配置 AI 服务";
inline constexpr const char* kNotJson = "AI 服务返回的内容不是合法的 JSON";
inline constexpr const char* kUnreadable = "AI 服务返回的内容无法读取";
inline constexpr const char* kNoContent = "AI 服务的返回里没有内容";
inline constexpr const char* kCutByLength = "AI 的回答太长，被截断了：请把文字分成小段再试";
// No answer is near this: 4000 tokens are some tens of kilobytes, streamed
// with their framing a few hundred. Answers, streamed or whole, stop here.
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;
inline constexpr const char* kAnswerTooLong = "AI 服务返回的内容太长（超过 4 MB），已停止接收";

// The single-precision 0.4 the requests carry, widened as it always was.
inline const double kTemperature = static_cast<double>(0.4f);

std::string ai_status_text(long status);
std::string ai_error_text(const nlohmann::json& reply, long status);
std::string ai_transport_error_text(const net::Response& r);

// A peer's JSON reply: lone UTF-16 surrogate escapes become U+FFFD; null when
// the text is not JSON.
nlohmann::json parse_reply(std::string_view text);

nlohmann::ordered_json build_chat_body(const std::string& model, const std::string& system, const std::string& user,
                                       unsigned max_tokens, double temperature, bool stream,
                                       const std::optional<std::string>& effort, bool json_mode);

// Takes the complete lines out of `buffer` (decoded as UTF-8 with
// replacement); with `flush`, the unfinished tail too.
std::vector<std::string> split_stream_lines(std::string& buffer, bool flush);

struct SseOutcome {
    enum Kind { Nothing, Delta, Done, Failed } kind = Nothing;
    std::string text;         // the delta, or the error text
    bool cut_by_length = false;  // the chunk says finish_reason "length"
};
SseOutcome parse_sse_line(std::string_view line);

// `source`, when given, is the text the answer replaces: a fence or a quote
// pair that wraps the source itself is the user's and stays.
std::string clean_ai_answer(std::string_view text, std::string_view source = {});
std::string first_line_answer(std::string_view text);
Result<std::string> chat_reply_content(const nlohmann::json& reply);

// --- cancellation ---------------------------------------------------------
// Requests are registered per calling window, so two windows that pick the
// same id never reach each other's request.
class CancelGuard {
public:
    CancelGuard(std::string key, std::shared_ptr<std::atomic<bool>> flag);
    ~CancelGuard();
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;
    bool cancelled() const { return flag_->load(); }
    const std::atomic<bool>* flag() const { return flag_.get(); }

private:
    std::string key_;  // empty: not registered
    std::shared_ptr<std::atomic<bool>> flag_;
};
std::unique_ptr<CancelGuard> register_cancel(std::string_view window, const std::optional<std::string>& id);
// Sets the flag of the request `id` of `window`; an unknown id is ignored.
void cancel_request(std::string_view window, std::string_view id);

// --- exchanges --------------------------------------------------------------
struct ChatRequest {
    const AiConnection* conn = nullptr;
    std::string model, system, user;
    unsigned max_tokens = 0;
    double temperature = kTemperature;
    std::optional<std::string> effort;
    bool json_mode = false;
    long limit_ms = 0;
    const std::atomic<bool>* cancel = nullptr;
    bool length_cut_fails = false;  // a reply cut by finish_reason "length" is a failure
};

// One non-streamed exchange with its 400 resends (response_format first,
// then reasoning_effort): the answer's content or an error text. Error texts
// (here and from chat_stream) never hold the connection's key.
Result<std::string> chat_exchange(ChatRequest req);

// chat_once: temperature 0.4, no stream, no JSON mode.
Result<std::string> chat_once(const AiConnection& conn, const std::string& model, const std::string& system,
                              const std::string& user, unsigned max_tokens, const std::optional<std::string>& effort,
                              long limit_ms);

// The streamed exchange of a rewrite. `on_delta` gets each piece and the
// answer so far; the reply is the whole answer.
Result<std::string> chat_stream(ChatRequest req, const std::function<void(const std::string&, const std::string&)>& on_delta);

// POST to the gateway: `path` empty posts to the gateway address itself.
struct GatewayReply {
    long status = 0;
    nlohmann::json body;  // null when not JSON
};
Result<GatewayReply> gateway_post(const std::string& path, const nlohmann::json& body, long limit_ms,
                                  const std::atomic<bool>* cancel = nullptr);
Result<std::string> gateway_call(const std::string& path, const nlohmann::json& body, long limit_ms,
                                 const std::atomic<bool>* cancel = nullptr);

// The effort a light request sends: "off" only when the connection's is "off".
std::optional<std::string> light_effort(const AiConnection& conn);

}  // namespace nw::ai
