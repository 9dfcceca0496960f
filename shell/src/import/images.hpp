#pragma once
// Images from the web: the type check and the page's fetch_remote_image.
#include <filesystem>
#include <optional>
#include <vector>
#include <set>
#include <string>
#include <string_view>

namespace nw::import {

// ".png", ".jpg"… from the first bytes and the Content-Type; nullopt for a web
// page or anything else that is not an image.
std::optional<std::string> sniff_image_type(std::string_view body, const std::optional<std::string>& content_type);
std::string image_mime_type(std::string_view ext);
std::string base64(std::string_view bytes);

std::string html_unescape(std::string_view text);
bool is_skipped_image_src(std::string_view src);
std::optional<std::string> html_attr_value(std::string_view tag, std::string_view name);
std::optional<std::string> resolve_image_src(std::string_view base, std::string_view src, bool allow_relative);

struct Localized {
    std::string text;
    std::size_t skipped = 0;
    // What this call made, in order: the assets folder when it was new, and
    // each new file (an image already stored there is used again, not copied).
    std::vector<std::filesystem::path> created;
};
// Downloads the remote images of a Markdown text into `folder`/assets and
// points the references at the copies: a Markdown image's destination, an
// HTML tag's `src`. Never fails: an image that cannot be stored keeps its
// reference and counts as skipped. A private host is never asked about; it
// is fetched only when it is in `allow`.
Localized localize_images(std::string_view text, std::string_view base, const std::filesystem::path& folder,
                          bool allow_relative, const std::set<std::string>& allow,
                          const std::vector<std::string>& not_to_download);

struct RemoteImage {
    bool ok = false;
    std::string text;  // the data URL, or the error text
};
// The page's command never asks for consent: it passes no allow set. Tests on
// 127.0.0.1 name their own loopback host.
RemoteImage fetch_remote_image(std::string_view url, const std::set<std::string>& allow = {});

}  // namespace nw::import
