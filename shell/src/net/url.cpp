#include "net/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace nw::net {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns nullopt when libcurl reports an error or gives no string; otherwise copies the text and
// frees libcurl's buffer with curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string s(text);
    // libcurl takes a C string, which would end at an embedded NUL, so it would read less than the
    // given text; such text is refused.
    if (s.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url url;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    url.scheme = lower(*scheme);
    url.host = lower(*host);
    url.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    url.has_user_info = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    url.path = part(u.get(), CURLUPART_PATH).value_or("/");
    url.normalised = part(u.get(), CURLUPART_URL).value_or(s);
    return url;
}

std::optional<std::string> origin_of(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url->scheme + "://" + url->host + ":" + url->port;
}

std::optional<std::string> join_url(std::string_view base, std::string_view reference) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string b(base), r(reference);
    if (b.find('\0') != std::string::npos || r.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // On a handle that already holds the base, a relative reference is resolved against it and an
    // absolute one replaces it.
    if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return part(u.get(), CURLUPART_URL);
}

// "a/b//" gives "a/b", and "///" gives an empty view.
std::string_view without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

}  // namespace nw::net
