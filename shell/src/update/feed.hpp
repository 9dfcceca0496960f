#pragma once
// The update feed: its addresses and its release manifest, "latest.json":
//
//   {"version": "4.2.4", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<Base64 of the .minisig text>"}}}
//
// A manifest with no entry for this platform offers nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "update/semver.hpp"
#include "update/update_state.hpp"

namespace nw {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Addresses the updater may fetch: https, or http to this machine's loopback
// when `loopback_http` (test programs only). No user name or password, no
// spaces or control characters. nullopt when allowed, else why not.
std::optional<std::string> url_refused(std::string_view url, bool loopback_http);

// The configured endpoints, each split further at ",", trimmed, empties
// skipped, every piece checked with url_refused. The first refused piece's
// reason as the error; an empty list when there is none at all.
Result<std::vector<std::string>> parse_endpoints(const std::vector<std::string>& configured, bool loopback_http);

// The release the manifest offers over `running`, none when it offers the
// same or an older version or nothing for this platform, or why the text
// is not a usable manifest.
Result<std::optional<Release>> parse_manifest(std::string_view body, const SemVer& running);

}  // namespace nw
