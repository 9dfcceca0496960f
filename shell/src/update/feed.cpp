/*
 * Checks the updater's addresses and reads its release manifest. parse_endpoints splits and trims
 * the configured address lists and passes every piece through url_refused, which rejects control
 * bytes and user info and allows only https, or plain http to a loopback host when asked.
 * parse_manifest turns the manifest's JSON into a Release only when it names a newer version and a
 * usable entry for kUpdatePlatform.
 */
#include "update/feed.hpp"

#include <nlohmann/json.hpp>

#include "net/url.hpp"

namespace nw {

namespace {

std::string_view trim(std::string_view s) {
    // Only these four ASCII blanks are trimmed; a vertical tab or form feed stays in the piece,
    // and url_refused then refuses it.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

std::optional<std::string> url_refused(std::string_view url, bool loopback_http) {
    // Bytes are read unsigned so UTF-8 bytes (0x80 and up) pass; the check runs before parsing, so
    // a space anywhere is refused whatever the parser would make of it.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return "the address holds a space or a control character";
    auto u = net::parse_url(url);
    if (!u) return "the address is not an absolute address with a host";
    if (u->has_user_info) return "the address carries a user name";
    if (u->scheme == "https") return std::nullopt;
    if (u->scheme == "http" && loopback_http && is_loopback_host(u->host)) return std::nullopt;
    return "only https addresses are allowed";
}

Result<std::vector<std::string>> parse_endpoints(const std::vector<std::string>& configured, bool loopback_http) {
    std::vector<std::string> out;
    for (std::string_view text : configured) {
        while (true) {
            auto cut = text.find(',');
            std::string_view piece = trim(text.substr(0, cut));
            if (!piece.empty()) {
                if (auto why = url_refused(piece, loopback_http)) return Error{*why};
                out.emplace_back(piece);
            }
            if (cut == std::string_view::npos) break;
            text.remove_prefix(cut + 1);
        }
    }
    return out;
}

Result<std::optional<Release>> parse_manifest(std::string_view body, const SemVer& running) {
    using json = nlohmann::json;
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error{"the manifest is not a JSON object"};
    auto v = doc.find("version");
    if (v == doc.end() || !v->is_string()) return Error{"the manifest has no version"};
    auto version = parse_semver(v->get_ref<const std::string&>());
    if (!version) return Error{"the manifest's version is not a semantic version"};
    // Checked before the platform list, so a manifest offering the running or an older version
    // yields no release even when the rest of it is malformed.
    if (*version <= running) return std::optional<Release>();

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return Error{"the manifest has no platform list"};
    auto entry = platforms->find(std::string(kUpdatePlatform));
    // A missing entry means nothing for this platform, but an entry of the wrong type is an error.
    if (entry == platforms->end()) return std::optional<Release>();
    if (!entry->is_object()) return Error{"the manifest's entry for this platform is not an object"};
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return Error{"the manifest's entry for this platform has no url"};
    if (signature == entry->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
        return Error{"the manifest's entry for this platform has no signature"};

    Release r;
    r.version = version->text();
    r.current_version = running.text();
    // Notes are optional; a value that is not a string is ignored, not refused.
    if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) r.notes = n->get<std::string>();
    r.url = url->get<std::string>();
    r.signature = signature->get<std::string>();
    return std::optional<Release>(std::move(r));
}

}  // namespace nw
