#pragma once
// The AI settings (keys "ai.*" of state.json), the resolved connection, the
// address rules and the three settings commands' bodies.
//
// The maker's relay is a release setting: its base URL, the older channel's
// URL and its client token come from the build (empty URLs by default), so a
// build without a relay has no "builtin" mode and no fallback at all.
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/key_mask.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace nw {

class Args;

namespace ai {

struct RelayConfig {
    std::string base_url;    // ".../notewisp-ai/v1"; empty: no relay
    std::string legacy_url;  // ".../fernodax/v1"; empty: no older channel
    std::string token;       // the public client token
};

// The build's relay, or the one a test program set.
RelayConfig relay_config();
// Test programs only: points the relay at a loopback fake.
void set_relay_for_tests(RelayConfig relay);

// Every whole-exchange limit of the AI requests, in one place.
struct Limits {
    long connect_ms = 15000;
    long test_ms = 8000;
    long complete_ms = 8000;
    long rewrite_ms = 45000;
    long label_ms = 60000;
    long models_ms = 8000;
    int label_attempts = 2;  // per range; also bounds a whole labelling call
};
Limits limits();
// Test programs only: shorter limits so a hang ends quickly.
void set_limits_for_tests(Limits l);

inline constexpr const char* kRelayFallbackModel = "gemini-3.8-flash-c-pg";
inline constexpr const char* kRelayFastModel = "fast";
inline constexpr const char* kDefaultModel = "balanced";

struct AiConnection {
    std::string base_url;
    std::string model;
    std::string key;
    std::optional<std::string> fast_model;
    std::optional<std::string> reasoning_effort;
    std::shared_ptr<const AiConnection> fallback;  // never has one of its own
};

struct CustomSkill {
    std::string label;
    std::string instruction;
};

using Settings = SettingsMap;
// A string setting: absent when it is not a string or trims to empty; else trimmed.
std::optional<std::string> read_setting(const Settings& s, const std::string& key);
// No value leaves the key; a text that trims to empty removes it; else stored trimmed.
void write_setting(Settings& s, const std::string& key, const std::optional<std::string>& value);

// A service key and the origin (scheme, host, port) it was saved for. A key
// goes only to its own origin, so a changed address never takes it along.
struct KeySetting {
    const char* key;
    const char* origin;
};
inline constexpr KeySetting kAiKey{"ai.apiKey", "ai.apiKeyOrigin"};
inline constexpr KeySetting kVoiceKeySetting{"voice.apiKey", "voice.apiKeyOrigin"};
// The stored key when it may be sent to `base`: saved for that origin (or
// saved before keys were bound to one).
std::optional<std::string> bound_key(const Settings& s, const KeySetting& which, std::string_view base);
// Whether a key for `base` is saved, as the status answers say it: also a
// key in the keyring this run has not read, so they never wait for the start.
bool key_is_set(const Settings& s, const KeySetting& which, std::string_view base);
// What a settings command does with a key, the address having changed from
// `old_base` to `new_base`: a given key is set (an empty one removed) and
// bound to the new origin; without one, a key saved for another origin is
// dropped.
struct KeyChange {
    enum Kind { Keep, Set, Remove } kind = Keep;
    std::string text;                   // Set: the key, trimmed, without "Bearer "
    std::optional<std::string> origin;  // Set: the origin it is bound to, if any
};
KeyChange key_change(const std::optional<std::string>& key, std::string_view old_base, std::string_view new_base);
// Carries out a change through the key store: the keyring (without the store
// lock), then the settings, saved. The caller holds the key-write hold.
void apply_key_change(AppState& app, const KeySetting& which, const KeyChange& change);

// Pure rules.
bool is_allowed_service_url(std::string_view url);
bool is_allowed_gateway_url(std::string_view url);
bool is_builtin_relay(std::string_view url);
std::optional<std::string> normalize_reasoning_effort(std::string_view effort);
std::vector<CustomSkill> clean_custom_skills(const std::vector<CustomSkill>& skills);
// nullopt when the value is not a list of {label, instruction} strings.
std::optional<std::vector<CustomSkill>> read_custom_skills(const nlohmann::json& value);
// TOLVA_TIDY_URL, when it passes is_allowed_gateway_url.
std::optional<std::string> tidy_gateway_url();

// Keys, model names and addresses end up in request headers and bodies: a
// line break there would add headers of the page's choosing. A text counts
// as it would be stored, trimmed; C0 and C1 controls and DEL are refused.
bool has_control_character(std::string_view text);
struct TypedText {
    std::string_view label;  // "Key ", "模型名", "服务地址"…
    const std::optional<std::string>& value;
};
// "<label>里有换行或其他控制字符" for the first given text that holds one.
std::optional<std::string> control_character_refusal(std::initializer_list<TypedText> texts);
// Appended to a refusal of a settings command: nothing of the call was kept.
inline constexpr const char* kNotSaved = "，这次的设置没有保存";

// `text` with every form of `key` masked (see KeyMask). Services echo the
// Authorization header in their error messages; those reach the page.
std::string without_key(std::string text, std::string_view key);
// Every key stored in the settings (AI and voice), whatever origin it is for.
std::vector<std::string> stored_keys(const Settings& s);
// A mask for what a service sent back on its way to the page: every stored
// key and `more` (a key in use that is not stored, such as a typed one).
KeyMask page_mask(AppState& app, const std::vector<std::string>& more = {});

// "服务地址只支持 https，或本机/局域网 IP 的 http", and the long form with the example.
extern const char* const kAddressRuleShort;
std::string address_rule_text();

// Over the store (each takes the store lock itself).
bool ai_enabled(AppState& app);
std::optional<AiConnection> resolve_ai_connection(AppState& app);
std::string device_id(AppState& app);
nlohmann::ordered_json ai_status(AppState& app);
bool ai_available(AppState& app);

// The key `ai_models` may send to `base_url`: a typed key, else the stored key
// when it was saved for that origin, else the relay credential for the relay.
std::optional<std::string> key_for(AppState& app, std::string_view base_url, const std::optional<std::string>& typed);
// The base URL the settings name (ai.baseUrl, else the relay's).
std::string configured_base_url(AppState& app);

// Command bodies.
Result<nlohmann::ordered_json> ai_configure(AppState& app, const Args& args);

}  // namespace ai
}  // namespace nw
