/*
 * Reads and writes the AI settings kept in the shared store, decides which connection a request
 * uses (a saved key for the configured service, the built-in relay, or a key plus a relay
 * fallback), and checks service and gateway addresses. Store settings are read and written under
 * app.store_mutex, while the relay override and limits sit behind their own g_config_mutex, which
 * relay_config takes even while the store lock is held. Functions that read stored keys call
 * secrets::await_start before taking the store lock. ai_configure validates everything first, then
 * writes plain settings under the lock and changes the key afterwards under
 * secrets::hold_key_writes.
 */
#include "ai/settings.hpp"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "build_settings.hpp"
#include "core/text.hpp"
#include "dispatch/args.hpp"
#include "net/url.hpp"
#include "secrets/key_store.hpp"

namespace nw::ai {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A missing, non-string or blank setting reads as absent, so callers can fall back with value_or;
// a present one comes back trimmed.
std::optional<std::string> read_setting(const Settings& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end() || !it->second.is_string()) return std::nullopt;
    std::string_view t = trim_white(it->second.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A nullopt value means the caller did not mention the setting, so it is left as it was; a blank
// value erases it, so sending "" clears the setting.
void write_setting(Settings& s, const std::string& key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view t = trim_white(*value);
    if (t.empty())
        s.erase(key);
    else
        s[key] = std::string(t);
}

namespace {

// Guards only g_relay_override and g_limits, not the store.
std::mutex g_config_mutex;
std::optional<RelayConfig> g_relay_override;
Limits g_limits;

// Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool same_url(std::string_view a, std::string_view b) {
    return ascii_lower(net::without_trailing_slashes(trim_white(a))) ==
           ascii_lower(net::without_trailing_slashes(trim_white(b)));
}

// Enabled by default: a missing or non-boolean value counts as on, and only an explicit false
// turns the AI off.
bool enabled_in(const Settings& s) {
    auto it = s.find("ai.enabled");
    return it == s.end() || !it->second.is_boolean() || it->second.get<bool>();
}

std::string base_in(const Settings& s) { return read_setting(s, "ai.baseUrl").value_or(relay_config().base_url); }

std::optional<std::string> usable_key_in(const Settings& s, std::string_view base) { return bound_key(s, kAiKey, base); }

// An explicit ai.fastModel always wins. Without one, a direct service gets "", and the relay gets
// its fallback model when the main model is that fallback, otherwise the relay fast model.
std::string fast_default(const Settings& s, const std::string& model, bool relay) {
    if (auto fast = read_setting(s, "ai.fastModel")) return *fast;
    if (!relay) return "";
    return model == kRelayFallbackModel ? kRelayFallbackModel : kRelayFastModel;
}

// v4 says which of the two address fields holds the parsed host.
struct HostIp {
    bool v4 = false;
    unsigned char v4_addr[4] = {};
    struct in6_addr v6_addr {};
};

// The host as an IP address ("[" and "]" stripped), when it is one.
std::optional<HostIp> ip_of(std::string host) {
    // URL hosts carry IPv6 literals in brackets, as in "[::1]", which inet_pton would refuse.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    HostIp ip;
    // inet_pton answers 1 on success. IPv4 is tried first, so a dotted quad is never read as IPv6.
    if (inet_pton(AF_INET, host.c_str(), ip.v4_addr) == 1) {
        ip.v4 = true;
        return ip;
    }
    if (inet_pton(AF_INET6, host.c_str(), &ip.v6_addr) == 1) return ip;
    return std::nullopt;
}

// Made of realtime nanoseconds and the process id, for example "nw-<ns>-<pid>". If the clock fails
// or reads before the epoch, the nanosecond part is 0.
std::string make_device_id() {
    struct timespec ts {};
    long long ns = 0;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0)
        ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return "nw-" + std::to_string(ns) + "-" + std::to_string(::getpid());
}

// Caller holds the store lock.
std::string device_id_locked(StoreHolder& holder) {
    // Created once and saved, so later calls answer the same id. Saving happens here, under the
    // caller's lock.
    if (auto id = read_setting(holder.store.settings, "ai.deviceId")) return *id;
    std::string id = make_device_id();
    holder.store.settings["ai.deviceId"] = id;
    save_store(holder);
    return id;
}

// The relay credential is the relay token, ":" and the device id, e.g. token "t" and id "nw-5-42"
// give "t:nw-5-42". The caller must hold the store lock because this may write the id.
std::string relay_credential_locked(StoreHolder& holder) {
    return relay_config().token + ":" + device_id_locked(holder);
}

// ordered_json keeps "label" before "instruction" in the output.
ojson custom_json(const std::vector<CustomSkill>& skills) {
    ojson a = ojson::array();
    for (auto& c : skills) a.push_back(ojson{{"label", c.label}, {"instruction", c.instruction}});
    return a;
}

// mode is "none" when disabled, otherwise "direct" for a key bound to the base, "builtin" when
// there is no key and the base is the relay, and "gateway" when only a valid gateway environment
// value exists. Example: enabled, no key, a non-relay base and a gateway set gives "gateway".
ojson status_locked(const StoreHolder& holder) {
    const Settings& s = holder.store.settings;
    const bool enabled = enabled_in(s);
    const std::string base = base_in(s);
    const bool has_key = key_is_set(s, kAiKey, base);
    const bool relay = is_builtin_relay(base);
    const bool builtin = !has_key && relay;
    const bool gateway = tidy_gateway_url().has_value();
    const std::string model = read_setting(s, "ai.model").value_or(kDefaultModel);
    std::string mode = "none";
    if (enabled) mode = has_key ? "direct" : builtin ? "builtin" : gateway ? "gateway" : "none";
    std::vector<CustomSkill> custom;
    // Saved skills that fail to read show as an empty list; readable ones are cleaned to at most
    // three.
    if (auto it = s.find("ai.custom"); it != s.end())
        if (auto read = read_custom_skills(it->second)) custom = clean_custom_skills(*read);
    auto effort = read_setting(s, "ai.reasoningEffort");
    auto completion = s.find("ai.completion");
    ojson o;
    o["mode"] = mode;
    o["enabled"] = enabled;
    o["builtin"] = builtin;
    o["direct"] = has_key;
    o["gateway"] = gateway;
    o["baseUrl"] = base;
    o["model"] = model;
    o["fastModel"] = fast_default(s, model, relay);
    // A saved effort outside the four accepted words shows as "".
    o["reasoningEffort"] = effort ? normalize_reasoning_effort(*effort).value_or("") : "";
    o["hasKey"] = has_key;
    // Unlike ai.enabled, completion is off unless it is an explicit boolean true.
    o["completion"] = completion != s.end() && completion->second.is_boolean() && completion->second.get<bool>();
    o["custom"] = custom_json(custom);
    // Where a key is kept (never the key): the dialog says so in one line.
    o["keyStore"] = secrets::key_store_name(s, kAiKey.key);
    if (auto aside = secrets::key_aside(holder, kAiKey.key)) o["keyAside"] = *aside;
    return o;
}

}  // namespace

namespace {

// A blank base is never bound. With no recorded origin the key goes with any base; otherwise the
// base's origin must equal the recorded one exactly.
bool bound_to(const Settings& s, const KeySetting& which, std::string_view base) {
    if (trim_white(base).empty()) return false;
    auto bound = read_setting(s, which.origin);
    return !bound || *bound == net::origin_of(trim_white(base)).value_or("");
}

}  // namespace

std::optional<std::string> bound_key(const Settings& s, const KeySetting& which, std::string_view base) {
    auto key = secrets::key_text(s, which.key);
    // A key saved with its scheme word before that word was dropped on saving.
    if (key) key = key_without_scheme(*key);
    if (!key || key->empty() || !bound_to(s, which, base)) return std::nullopt;
    return key;
}

// A key that secrets::key_unread reports still counts as set when its binding holds, even though
// bound_key could not give its text.
bool key_is_set(const Settings& s, const KeySetting& which, std::string_view base) {
    return bound_key(s, which, base) || (secrets::key_unread(s, which.key) && bound_to(s, which, base));
}

// A given key becomes Set, bound to the new base's origin, or Remove when it is blank. With no key
// given, a change of origin means Remove, so a saved key never follows the address to another
// host; otherwise Keep.
KeyChange key_change(const std::optional<std::string>& key, std::string_view old_base, std::string_view new_base) {
    const auto new_origin = net::origin_of(trim_white(new_base));
    if (key) {
        // "Bearer sk-…" pasted from a request is the key "sk-…".
        std::string text(trim_white(key_without_scheme(*key)));
        if (text.empty()) return {KeyChange::Remove, {}, std::nullopt};
        return {KeyChange::Set, std::move(text), new_origin};
    }
    if (new_origin != net::origin_of(trim_white(old_base))) return {KeyChange::Remove, {}, std::nullopt};
    return {KeyChange::Keep, {}, std::nullopt};
}

// For Set, the secret text is kept by keep_text before the store lock is taken; only where it went
// and the origin are recorded under the lock.
void apply_key_change(AppState& app, const KeySetting& which, const KeyChange& change) {
    if (change.kind == KeyChange::Keep) return;
    if (change.kind == KeyChange::Set) {
        const secrets::Place place = secrets::keep_text(which.key, change.text);
        std::lock_guard lk(app.store_mutex);
        Settings& s = app.store.store.settings;
        secrets::record_key(s, which.key, change.text, place);
        if (change.origin)
            s[which.origin] = *change.origin;
        else
            s.erase(which.origin);
        save_store(app.store);
        return;
    }
    bool was_kept = false;
    {
        std::lock_guard lk(app.store_mutex);
        Settings& s = app.store.store.settings;
        was_kept = secrets::erase_key(s, which.key);
        s.erase(which.origin);
        save_store(app.store);
    }
    // The kept text is forgotten outside the store lock, and only when erase_key reported one had
    // been kept.
    if (was_kept) secrets::forget_text(app, which.key);
}

// Leading and trailing whitespace is trimmed first, so only inner newlines refuse. C0 controls,
// DEL and the C1 range all count.
bool has_control_character(std::string_view text) {
    const std::string_view t = trim_white(text);
    for (std::size_t i = 0; i < t.size();) {
        auto [cp, len] = code_point_at(t, i);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
        i += len;
    }
    return false;
}

// The first text with a control character gives the refusal, naming its label; absent values are
// skipped.
std::optional<std::string> control_character_refusal(std::initializer_list<TypedText> texts) {
    for (const TypedText& t : texts)
        if (t.value && has_control_character(*t.value)) return std::string(t.label) + "里有换行或其他控制字符";
    return std::nullopt;
}

// A blank key leaves the text as it is, because KeyMask skips empty keys; a "Bearer " prefix is
// stripped before matching.
std::string without_key(std::string text, std::string_view key) { return KeyMask({std::string(key)}).apply(text); }

// Both the AI key and the voice key are masked in what the page sees.
std::vector<std::string> stored_keys(const Settings& s) {
    std::vector<std::string> keys;
    for (const KeySetting* which : {&kAiKey, &kVoiceKeySetting})
        if (auto key = secrets::key_text(s, which->key)) keys.push_back(*key);
    return keys;
}

// Waits for the secret store before taking the lock, then masks the caller's extra keys along with
// every stored key.
KeyMask page_mask(AppState& app, const std::vector<std::string>& more) {
    std::vector<std::string> keys = more;
    secrets::await_start();
    {
        std::lock_guard lk(app.store_mutex);
        for (std::string& k : stored_keys(app.store.store.settings)) keys.push_back(std::move(k));
    }
    return KeyMask(keys);
}

const char* const kAddressRuleShort = "服务地址只支持 https，或本机/局域网 IP 的 http";

std::string address_rule_text() {
    return std::string(kAddressRuleShort) + "（例如 http://127.0.0.1:11434/v1）";
}

// The test override replaces the build-time relay values entirely.
RelayConfig relay_config() {
    std::lock_guard lk(g_config_mutex);
    if (g_relay_override) return *g_relay_override;
    return RelayConfig{build::kAiRelayUrl, build::kAiLegacyUrl, build::kAiRelayToken};
}

void set_relay_for_tests(RelayConfig relay) {
    std::lock_guard lk(g_config_mutex);
    g_relay_override = std::move(relay);
}

Limits limits() {
    std::lock_guard lk(g_config_mutex);
    return g_limits;
}

void set_limits_for_tests(Limits l) {
    std::lock_guard lk(g_config_mutex);
    g_limits = l;
}

bool is_allowed_service_url(std::string_view text) {
    auto url = net::parse_url(trim_white(text));
    if (!url) return false;
    if (url->scheme == "https") return true;
    if (url->scheme != "http") return false;
    if (url->host == "localhost") return true;
    auto ip = ip_of(url->host);
    if (!ip) return false;
    if (!ip->v4) return IN6_IS_ADDR_LOOPBACK(&ip->v6_addr);
    const unsigned char* v4 = ip->v4_addr;
    return v4[0] == 10 || v4[0] == 127 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
}

// Stricter than service addresses: user info is refused, and plain http is allowed only for
// localhost or loopback.
bool is_allowed_gateway_url(std::string_view text) {
    auto url = net::parse_url(trim_white(text));
    if (!url || url->has_user_info) return false;
    if (url->scheme == "https") return true;
    if (url->scheme != "http") return false;
    if (url->host == "localhost") return true;
    auto ip = ip_of(url->host);
    return ip && (ip->v4 ? ip->v4_addr[0] == 127 : IN6_IS_ADDR_LOOPBACK(&ip->v6_addr));
}

// An empty relay URL means there is no built-in relay, so nothing matches it.
bool is_builtin_relay(std::string_view url) {
    const std::string relay = relay_config().base_url;
    return !relay.empty() && same_url(url, relay);
}

std::optional<std::string> normalize_reasoning_effort(std::string_view effort) {
    // Lower-casing beyond ASCII cannot produce any of the four words.
    const std::string e = ascii_lower(trim_white(effort));
    if (e == "off" || e == "low" || e == "medium" || e == "high") return e;
    return std::nullopt;
}

// Keeps at most three entries and cuts instructions to 200 and labels to 12 scalars. Entries with
// a blank instruction are dropped and do not count toward the three; a blank label is kept.
std::vector<CustomSkill> clean_custom_skills(const std::vector<CustomSkill>& skills) {
    std::vector<CustomSkill> out;
    for (const CustomSkill& c : skills) {
        if (out.size() == 3) break;
        std::string instruction(first_scalars(trim_white(c.instruction), 200));
        if (instruction.empty()) continue;
        out.push_back({std::string(first_scalars(trim_white(c.label), 12)), std::move(instruction)});
    }
    return out;
}

// All or nothing: a single malformed entry makes the whole value unreadable.
std::optional<std::vector<CustomSkill>> read_custom_skills(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<CustomSkill> out;
    for (const json& e : value) {
        if (!e.is_object()) return std::nullopt;
        auto l = e.find("label"), i = e.find("instruction");
        if (l == e.end() || i == e.end() || !l->is_string() || !i->is_string()) return std::nullopt;
        out.push_back({l->get<std::string>(), i->get<std::string>()});
    }
    return out;
}

// The environment is read on every call, and a value that fails is_allowed_gateway_url counts as
// unset.
std::optional<std::string> tidy_gateway_url() {
    const char* v = std::getenv("TOLVA_TIDY_URL");
    if (!v) return std::nullopt;
    std::string_view t = trim_white(v);
    if (t.empty() || !is_allowed_gateway_url(t)) return std::nullopt;
    return std::string(t);
}

bool ai_enabled(AppState& app) {
    std::lock_guard lk(app.store_mutex);
    return enabled_in(app.store.store.settings);
}

// Gives nullopt when disabled, or when there is no usable key and the base is not the relay; the
// gateway case is left to ai_available. A key used with the relay's legacy address gets the relay
// with its fallback model as a fallback.
std::optional<AiConnection> resolve_ai_connection(AppState& app) {
    secrets::await_start();
    std::lock_guard lk(app.store_mutex);
    StoreHolder& holder = app.store;
    const Settings& s = holder.store.settings;
    if (!enabled_in(s)) return std::nullopt;
    const RelayConfig relay = relay_config();
    const std::string base = base_in(s);
    const std::string model = read_setting(s, "ai.model").value_or(kDefaultModel);
    std::optional<std::string> effort;
    // An effort outside the four words is dropped rather than sent.
    if (auto e = read_setting(s, "ai.reasoningEffort")) effort = normalize_reasoning_effort(*e);
    auto key = usable_key_in(s, base);
    if (!key) {
        if (!is_builtin_relay(base)) return std::nullopt;
        std::string fast = fast_default(s, model, true);
        return AiConnection{relay.base_url, model, relay_credential_locked(holder), fast, effort, nullptr};
    }
    AiConnection c{base, model, *key, read_setting(s, "ai.fastModel"), effort, nullptr};
    if (!relay.legacy_url.empty() && !relay.base_url.empty() && same_url(base, relay.legacy_url)) {
        c.fallback = std::make_shared<AiConnection>(AiConnection{relay.base_url, kRelayFallbackModel,
                                                                 relay_credential_locked(holder), kRelayFallbackModel,
                                                                 std::nullopt, nullptr});
    }
    return c;
}

std::string device_id(AppState& app) {
    std::lock_guard lk(app.store_mutex);
    return device_id_locked(app.store);
}

ojson ai_status(AppState& app) {
    std::lock_guard lk(app.store_mutex);
    return status_locked(app.store);
}

// The gateway counts only while the AI is enabled.
bool ai_available(AppState& app) {
    if (resolve_ai_connection(app)) return true;
    return ai_enabled(app) && tidy_gateway_url().has_value();
}

std::string configured_base_url(AppState& app) {
    std::lock_guard lk(app.store_mutex);
    return base_in(app.store.store.settings);
}

// A typed key always wins. The stored key is given only when base_url has the same origin as the
// saved base; the relay gets the relay credential; any other address gets nothing.
std::optional<std::string> key_for(AppState& app, std::string_view base_url, const std::optional<std::string>& typed) {
    if (typed && !trim_white(*typed).empty()) return std::string(trim_white(*typed));
    secrets::await_start();
    std::lock_guard lk(app.store_mutex);
    const Settings& s = app.store.store.settings;
    // The stored key goes only where it was saved for.
    const std::string saved_base = base_in(s);
    if (auto key = usable_key_in(s, saved_base);
        key && net::origin_of(trim_white(base_url)) == net::origin_of(trim_white(saved_base)))
        return key;
    if (is_builtin_relay(base_url)) return relay_credential_locked(app.store);
    return std::nullopt;
}

// Every input is checked before anything is written, so a refused call changes no setting.
Result<ojson> ai_configure(AppState& app, const Args& args) {
    const auto enabled = args.opt_boolean("enabled");
    const auto base = args.opt_string("baseUrl");
    const auto model = args.opt_string("model");
    const auto fast = args.opt_string("fastModel");
    const auto effort = args.opt_string("reasoningEffort");
    const auto key = args.opt_string("apiKey");
    const auto completion = args.opt_boolean("completion");
    std::optional<std::vector<CustomSkill>> custom;
    if (auto v = args.opt_value("custom")) {
        custom = read_custom_skills(*v);
        if (!custom) args.fail("custom", invalid_type(*v, "a sequence of {label, instruction} strings"));
    }
    if (auto refused = control_character_refusal(
            {{"服务地址", base}, {"模型名", model}, {"轻量模型名", fast}, {"Key ", key}}))
        return Error{*refused + kNotSaved};
    // A refused address refuses the whole call: storing the rest would bind a
    // newly typed key to the old service.
    if (base && !trim_white(*base).empty() && !is_allowed_service_url(*base))
        return Error{address_rule_text() + kNotSaved};

    // The key goes to the keyring without the store lock; no other change of
    // a key may come between.
    const auto writes = secrets::hold_key_writes();
    KeyChange change;
    {
        std::lock_guard lk(app.store_mutex);
        Settings& s = app.store.store.settings;
        // Read before the new base is written, so key_change can tell whether the origin moved.
        const std::string old_base = base_in(s);
        if (enabled) s["ai.enabled"] = *enabled;
        write_setting(s, "ai.baseUrl", base);
        write_setting(s, "ai.model", model);
        write_setting(s, "ai.fastModel", fast);
        if (effort) {
            if (auto e = normalize_reasoning_effort(*effort))
                s["ai.reasoningEffort"] = *e;
            else
                s.erase("ai.reasoningEffort");
        }
        change = key_change(key, old_base, base_in(s));
        if (completion) s["ai.completion"] = *completion;
        if (custom) {
            auto cleaned = clean_custom_skills(*custom);
            if (cleaned.empty())
                s.erase("ai.custom");
            else
                s["ai.custom"] = json::parse(custom_json(cleaned).dump());
        }
        save_store(app.store);
    }
    apply_key_change(app, kAiKey, change);
    // The lock is taken again because apply_key_change ran without it, so the status includes the
    // key change.
    std::lock_guard lk(app.store_mutex);
    return status_locked(app.store);
}

}  // namespace nw::ai
