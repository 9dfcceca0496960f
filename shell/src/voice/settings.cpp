/*
 * Reads and writes the voice.* settings and decides which key an upload may send. A key bound to
 * the voice base URL is used as it is. Otherwise the AI key is borrowed, but only when
 * same_service finds the AI and voice bases share scheme, host and port. The *_in functions expect
 * the caller to hold the store lock. voice_status, voice_configure and read_service take
 * app.store_mutex themselves, and read_service gathers all an upload needs in one hold.
 */
#include "voice/settings.hpp"

#include <cctype>
#include <mutex>

#include "core/text.hpp"
#include "dispatch/args.hpp"
#include "net/url.hpp"
#include "secrets/key_store.hpp"

namespace nw::voice {

using ojson = nlohmann::ordered_json;
using ai::read_setting;

std::string url_host(std::string_view text) {
    if (auto at = text.find("://"); at != std::string_view::npos) text = text.substr(at + 3);
    text = text.substr(0, text.find('/'));
    std::string host(trim_white(text));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host.substr(0, host.find(':'));
}

bool same_service(std::string_view from, std::string_view to) {
    auto a = net::parse_url(trim_white(from));
    auto b = net::parse_url(trim_white(to));
    // Any parse failure or user-info counts as a different service, so no key is borrowed then.
    if (!a || !b || a->has_user_info || b->has_user_info) return false;
    return a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

std::string voice_base_url_in(const ai::Settings& s) { return read_setting(s, "voice.baseUrl").value_or(kDefaultBaseUrl); }

std::string voice_model_in(const ai::Settings& s) { return read_setting(s, "voice.model").value_or(kDefaultModel); }

std::optional<VoiceKey> voice_api_key_in(const ai::Settings& s) {
    const std::string base = voice_base_url_in(s);
    // The voice key bound to the current voice base wins and is not marked borrowed.
    if (auto own = ai::bound_key(s, kVoiceKey, base)) return VoiceKey{*own, false};
    auto ai_base = read_setting(s, "ai.baseUrl");
    if (!ai_base) return std::nullopt;
    auto key = ai::bound_key(s, ai::kAiKey, *ai_base);
    // Borrowing needs both the AI key bound to ai.baseUrl and the two bases matching.
    if (!key || !same_service(*ai_base, base)) return std::nullopt;
    return VoiceKey{*key, true};
}

ojson voice_status_in(const ai::Settings& s) {
    const std::string base = voice_base_url_in(s);
    const bool has_key = ai::key_is_set(s, kVoiceKey, base);
    const auto key = voice_api_key_in(s);
    const auto ai_base = read_setting(s, "ai.baseUrl");
    // A borrowed AI key the start has not read yet counts as it will be.
    const bool borrows = !has_key && !key && ai_base && same_service(*ai_base, base) &&
                         ai::key_is_set(s, ai::kAiKey, *ai_base);
    ojson o;
    o["baseUrl"] = base;
    o["model"] = voice_model_in(s);
    o["hasKey"] = has_key;
    // ready counts the own key, a usable borrowed key, or one that will be borrowed; hasKey
    // reports the own key only.
    o["ready"] = has_key || key.has_value() || borrows;
    o["borrowed"] = (key && key->borrowed) || borrows;
    o["aiHost"] = ai_base ? url_host(*ai_base) : "";
    o["sameService"] = ai_base && same_service(*ai_base, base);
    o["defaultBase"] = kDefaultBaseUrl;
    o["defaultModel"] = kDefaultModel;
    o["keyStore"] = secrets::key_store_name(s, kVoiceKey.key);
    return o;
}

std::optional<std::string> read_voice_setting(AppState& app, const std::string& key) {
    std::lock_guard lk(app.store_mutex);
    return read_setting(app.store.store.settings, key);
}

namespace {

ojson status_locked(const StoreHolder& holder) {
    ojson o = voice_status_in(holder.store.settings);
    if (auto aside = secrets::key_aside(holder, kVoiceKey.key)) o["keyAside"] = *aside;
    return o;
}

}  // namespace

ojson voice_status(AppState& app) {
    std::lock_guard lk(app.store_mutex);
    return status_locked(app.store);
}

// Every field is checked before anything is written, so a refusal leaves all settings unchanged.
Result<ojson> voice_configure(AppState& app, const Args& args) {
    const auto base = args.opt_string("baseUrl");
    const auto model = args.opt_string("model");
    const auto key = args.opt_string("apiKey");
    if (auto refused = ai::control_character_refusal({{"服务地址", base}, {"模型名", model}, {"Key ", key}}))
        return Error{*refused + ai::kNotSaved};
    // Storing the rest beside a refused address would leave a new key bound
    // to the old service.
    if (base && !trim_white(*base).empty() && !ai::is_allowed_service_url(*base))
        return Error{ai::address_rule_text() + ai::kNotSaved};
    // The key goes to the keyring without the store lock; no other change of
    // a key may come between.
    const auto writes = secrets::hold_key_writes();
    ai::KeyChange change;
    {
        std::lock_guard lk(app.store_mutex);
        ai::Settings& s = app.store.store.settings;
        // Read before the write, so key_change gets both the old and the new address.
        const std::string old_base = voice_base_url_in(s);
        ai::write_setting(s, "voice.baseUrl", base);
        ai::write_setting(s, "voice.model", model);
        change = ai::key_change(key, old_base, voice_base_url_in(s));
        save_store(app.store);
    }
    // Applied after the store lock is released and while key writes are held.
    ai::apply_key_change(app, kVoiceKey, change);
    // Status is read after the key change, so it shows the new key.
    std::lock_guard lk(app.store_mutex);
    return status_locked(app.store);
}

Service read_service(AppState& app) {
    // Runs before the store lock is taken, so this wait never holds it.
    secrets::await_start();
    std::lock_guard lk(app.store_mutex);
    const ai::Settings& s = app.store.store.settings;
    return Service{voice_base_url_in(s), voice_model_in(s), voice_api_key_in(s), secrets::key_text(s, ai::kAiKey.key),
                   read_setting(s, "ai.baseUrl")};
}

}  // namespace nw::voice
