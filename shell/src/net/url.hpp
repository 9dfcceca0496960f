#pragma once
// URLs read with libcurl's own parser, so the host a policy checks is the
// host the client later connects to.
#include <optional>
#include <string>
#include <string_view>

namespace nw::net {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address keeps its brackets
    std::string port;    // the scheme's default when none is written
    bool has_user_info = false;
    std::string path;        // still percent-encoded, "/" when none is written
    std::string normalised;  // the whole URL in libcurl's normalised form
};

// nullopt when the text is not an absolute URL with a host.
std::optional<Url> parse_url(std::string_view text);

// "scheme://host:port", the part of a URL that decides where a request goes.
std::optional<std::string> origin_of(std::string_view url);

// `reference` (absolute or relative) read against `base`, in libcurl's
// normalised form; nullopt when either does not parse. Any scheme is kept, so
// the caller decides which it accepts.
std::optional<std::string> join_url(std::string_view base, std::string_view reference);

// The URL without every trailing "/".
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace nw::net
