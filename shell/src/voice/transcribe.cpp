/*
 * Sends a WAV to the service's /audio/transcriptions endpoint and turns the reply into a
 * transcript or a text for the page. transcribe reads the service settings once; upload builds a
 * multipart POST with the bearer key and maps transport errors, status and JSON body to texts.
 * transcribe then strips the key from any error. transcribe_recording runs the checks and
 * conversion first; voice_test sends a synthetic tone and accepts an empty transcript.
 */
#include "voice/transcribe.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "voice/audio.hpp"
#include "voice/settings.hpp"

namespace nw::voice {

using json = nlohmann::json;

namespace {

std::atomic<long> g_timeout_ms{60000};

// The service's own explanation: "/error/message", else a top-level "message".
std::optional<std::string> service_message(const json& reply) {
    const json::json_pointer ptr("/error/message");
    if (reply.contains(ptr)) {
        const json& m = reply.at(ptr);
        if (m.is_string() && !m.get_ref<const std::string&>().empty()) return m.get<std::string>();
        return std::nullopt;
    }
    if (reply.is_object())
        if (auto it = reply.find("message"); it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    return std::nullopt;
}

}  // namespace

long upload_timeout_ms() { return g_timeout_ms.load(); }
void set_upload_timeout_for_tests(long ms) { g_timeout_ms.store(ms); }

std::string voice_error_text(long status) {
    switch (status) {
    case 400: return "语音服务不接受这个请求，检查模型名（例如 FunAudioLLM/SenseVoiceSmall）";
    case 401:
    case 403: return "语音识别的 Key 无效，或者没有调用这个模型的权限";
    case 402: return "账户余额不足";
    case 404: return "地址不对：服务端没有 /audio/transcriptions（HTTP 404）";
    case 413: return "这段录音太长了";
    case 429: return "请求太频繁，稍后再试";
    default: break;
    }
    // Any 5xx names its code; any other unlisted code falls to the generic text.
    if (status >= 500 && status <= 599) return "语音服务暂时不可用（HTTP " + std::to_string(status) + "）";
    return "语音服务返回了 HTTP " + std::to_string(status);
}

namespace {

Result<std::string> upload(const Service& svc, const std::string& wav, bool allow_empty) {
    if (!svc.key) {
        // No AI key at all means nothing is configured; an AI key that exists was not borrowed
        // because the services differ.
        if (!svc.ai_key) return Error{"还没有配置语音识别：先在设置里填一个 Key"};
        return Error{"语音要单独填 Key：AI 设置里那家（" + url_host(svc.ai_base.value_or("")) + "）和语音服务（" +
                     url_host(svc.base_url) + "）不是同一家，它的 Key 发过去一定会被拒"};
    }
    if (!ai::is_allowed_service_url(svc.base_url)) return Error{ai::kAddressRuleShort};

    const std::string boundary = new_boundary();
    net::Request req;
    req.method = "POST";
    // Trailing slashes are dropped so ".../v1/" and ".../v1" give the same endpoint.
    req.url = std::string(net::without_trailing_slashes(svc.base_url)) + "/audio/transcriptions";
    req.bearer = svc.key->key;
    req.body = multipart_body(boundary, svc.model, wav);
    req.content_type = "multipart/form-data; boundary=" + boundary;
    req.timeout_ms = upload_timeout_ms();
    // The connect timeout never exceeds the whole limit, e.g. a 500 ms test limit caps it at 500.
    req.connect_timeout_ms = std::min(req.connect_timeout_ms, req.timeout_ms);
    // 1 << 20 is 1048576 bytes.
    req.max_body = 1 << 20;
    const net::Response resp = net::perform(req);
    switch (resp.error) {
    case net::ErrorKind::None: break;
    case net::ErrorKind::Timeout: return Error{"语音服务没有在预期时间内返回"};
    case net::ErrorKind::Connect: return Error{"连不上语音服务，检查网络或地址"};
    default: return Error{"请求语音服务失败：" + resp.error_text};
    }
    const long status = resp.head.status;
    // Parsed without exceptions; a non-JSON body is judged by its status alone.
    const json reply = json::parse(resp.body, nullptr, false);
    if (reply.is_discarded()) {
        if (status == 200) return Error{"语音服务返回的内容无法识别"};
        return Error{voice_error_text(status)};
    }
    // On 2xx a missing, non-string or blank text counts as nothing heard.
    if (status >= 200 && status <= 299) {
        if (reply.is_object())
            if (auto it = reply.find("text"); it != reply.end() && it->is_string()) {
                std::string_view t = trim_white(it->get_ref<const std::string&>());
                if (!t.empty()) return std::string(t);
            }
        if (allow_empty) return std::string();
        return Error{"没有听出内容，再试一次"};
    }
    // A 401 or 403 on a borrowed key names the AI host, since that key belongs to the AI setting.
    std::string text = (status == 401 || status == 403) && svc.key->borrowed
                           ? "语音服务不认这个 Key：它来自 AI 设置（" + url_host(svc.ai_base.value_or("")) +
                                 "）。请在设置 → 语音输入里单独填一个"
                           : voice_error_text(status);
    // A service message is appended only when it is at most 160 by scalar_count.
    if (auto m = service_message(reply); m && scalar_count(*m) <= 160) text += "：" + *m;
    return Error{text};
}

}  // namespace

Result<std::string> transcribe(AppState& app, const std::string& wav, bool allow_empty) {
    const Service svc = read_service(app);
    auto r = upload(svc, wav, allow_empty);
    // The service's own words reach the page; the key must not ride along.
    if (!r && svc.key) return Error{ai::without_key(r.error(), svc.key->key)};
    return r;
}

Result<std::string> transcribe_recording(AppState& app, std::vector<float> samples, std::uint32_t rate) {
    // The checks see the raw samples at the device rate, before non-finite values are zeroed.
    if (auto refused = check_recording(samples, rate)) return Error{*refused};
    // Zeroed before resampling, since interpolation would mix a NaN into its neighbours.
    silence_non_finite(samples);
    return transcribe(app, encode_wav(resample_to_16k(samples, rate)), false);
}

Result<std::string> voice_test(AppState& app) {
    // 12800 samples at 16 kHz is 0.8 s; the tone is built at the WAV rate, so it needs no
    // resampling.
    std::vector<float> tone(12800);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = std::sin(static_cast<float>(i) / 16000.0f * 440.0f * 2.0f * static_cast<float>(M_PI)) * 0.08f;
    auto r = transcribe(app, encode_wav(tone), true);
    if (!r) return Error{r.error()};
    // The model is read again after the upload for the text.
    return "Key 可用 · " + read_service(app).model;
}

}  // namespace nw::voice
