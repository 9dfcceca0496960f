#pragma once
// Everything the program knows about itself before it starts. Nothing here is
// read from a file or changes at run time.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nw::config {

inline constexpr std::string_view kProductName = "NoteWisp";
inline constexpr std::string_view kVersion = "4.2.3";
inline constexpr std::string_view kIdentifier = "local.tolva";
inline constexpr std::string_view kDescription = "本地 Markdown 所见即所得编辑器";
inline constexpr std::string_view kPackageName = "tolva";

// The page's origin and the two shell origins it may reach.
inline constexpr std::string_view kPageScheme = "tolva";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kPageUrl = "tolva://localhost/index.html";

// Scripts, styles, workers and connections only from the page itself and the
// command channel; images also from granted files, data/blob URLs and https.
// `script_hashes` join the script sources after 'self'.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

struct UpdaterSettings {
    std::string pubkey;                  // Base64 of a minisign public key file
    bool require_signed_version = true;  // the signature must name its version
    std::string install_mode = "passive";
    std::vector<std::string> endpoints;  // empty: no automatic check
};

// Built once at start-up. Release builds fill the key and feed addresses from
// their build settings; others leave them empty.
struct AppConfig {
    std::string policy;
    UpdaterSettings updater;
};
AppConfig build_app_config();

// A window may use the shell only when its label is "doc-" something.
bool window_has_capability(std::string_view label);

}  // namespace nw::config
