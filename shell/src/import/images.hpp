#pragma once
// Images from the web: the type check and the page's fetch_remote_image.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nw::import {

// ".png", ".jpg"… from the first bytes and the Content-Type; nullopt for a web
// page or anything else that is not an image.
std::optional<std::string> sniff_image_type(std::string_view body, const std::optional<std::string>& content_type);
std::string image_mime_type(std::string_view ext);
std::string base64(std::string_view bytes);

struct RemoteImage {
    bool ok = false;
    std::string text;  // the data URL, or the error text
};
// The page's command never asks for consent: it passes no allow set. Tests on
// 127.0.0.1 name their own loopback host.
RemoteImage fetch_remote_image(std::string_view url, const std::set<std::string>& allow = {});

}  // namespace nw::import
