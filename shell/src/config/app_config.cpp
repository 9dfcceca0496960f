#include "config/app_config.hpp"

#include "build_settings.hpp"
#include "config/asset_table.hpp"

namespace nw::config {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string scripts = "'self'";
    for (auto h : script_hashes) {
        if (h.empty()) continue;
        scripts += ' ';
        scripts += h;
    }
    // blob: in connect-src lets the page read a pasted picture the engine handed it
    // under a blob: address of its own, to store it beside the document; such an
    // address only ever names data the page itself holds.
    return "default-src 'self'; base-uri 'none'; object-src 'none'; form-action 'none'; "
           "connect-src 'self' ipc: blob:; script-src " +
           scripts +
           "; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' asset: data: blob: https:; font-src 'self' data:";
}

namespace {
std::vector<std::string> split_endpoints(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto cut = text.find(';');
        auto piece = text.substr(0, cut);
        if (!piece.empty()) out.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return out;
}
}  // namespace

AppConfig build_app_config() {
    AppConfig c;
    c.policy = content_security_policy(embedded_page().script_hashes);
    c.updater.pubkey = build::kUpdatePubkey;
    c.updater.endpoints = split_endpoints(build::kUpdateEndpoints);
    return c;
}

bool window_has_capability(std::string_view label) { return label.starts_with("doc-"); }

}  // namespace nw::config
