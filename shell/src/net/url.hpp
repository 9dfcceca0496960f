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
};

// nullopt when the text is not an absolute URL with a host.
std::optional<Url> parse_url(std::string_view text);

// "scheme://host:port", the part of a URL that decides where a request goes.
std::optional<std::string> origin_of(std::string_view url);

// The URL without every trailing "/".
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace nw::net
