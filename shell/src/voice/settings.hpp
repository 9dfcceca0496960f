#pragma once
// The voice settings (keys "voice.*" of state.json), the rule by which
// dictation borrows the AI key, and the two settings commands' bodies.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace nw {

class Args;

namespace voice {

inline constexpr const char* kDefaultBaseUrl = "https://api.siliconflow.cn/v1";
inline constexpr const char* kDefaultModel = "FunAudioLLM/SenseVoiceSmall";
inline constexpr ai::KeySetting kVoiceKey = ai::kVoiceKeySetting;

// The host of a URL-like text, lower case, without port, path or scheme;
// used for display and for the texts that name a service.
std::string url_host(std::string_view text);

// Whether a key saved for `from` may be sent to `to`: the same parsed scheme,
// host and port, and neither carries user-info.
bool same_service(std::string_view from, std::string_view to);

struct VoiceKey {
    std::string key;
    bool borrowed = false;
};

// Over a settings map (the caller holds the store lock).
std::string voice_base_url_in(const ai::Settings& s);
std::string voice_model_in(const ai::Settings& s);
std::optional<VoiceKey> voice_api_key_in(const ai::Settings& s);
nlohmann::ordered_json voice_status_in(const ai::Settings& s);

// Over the store (each takes the store lock itself).
std::optional<std::string> read_voice_setting(AppState& app, const std::string& key);
nlohmann::ordered_json voice_status(AppState& app);
Result<nlohmann::ordered_json> voice_configure(AppState& app, const Args& args);

// What an upload needs, read under one hold of the store lock.
struct Service {
    std::string base_url;
    std::string model;
    std::optional<VoiceKey> key;
    std::optional<std::string> ai_key;
    std::optional<std::string> ai_base;
};
Service read_service(AppState& app);

}  // namespace voice
}  // namespace nw
