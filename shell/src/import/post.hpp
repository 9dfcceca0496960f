#pragma once
// Microblog posts: a post link, the mirror service's JSON turned into
// Markdown, and the post's pictures stored beside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "import/link.hpp"

namespace nw::import {

// The link's path segments (still percent-encoded) → the post's user and id.
Result<PostTarget> parse_post_url(const std::vector<std::string>& segments);

// The marker of a picture in a post's body: "tolva-img:" and the picture's
// index in `media`.
inline constexpr std::string_view kPictureMarker = "tolva-img:";

struct PostDocument {
    std::string title, handle, name, url, date, body;
    std::vector<std::string> media;  // picture addresses, first use first, at most 80
};
// The conversion's work is bounded (too much reads as an answer not
// understood) and it stops when `stopped` says so.
Result<PostDocument> post_to_markdown(std::string_view json, const Stopped& stopped = {});

// A text member as text; anything else is empty.
std::string json_text(const nlohmann::json& value);
std::string apply_inline_styles(std::string_view text, const nlohmann::json& block);
std::string truncate_with_ellipsis(std::string_view text);
// The document's file name made from its title, else "<id>.md".
std::string post_file_name(std::string_view title, std::string_view id);
// The body with every marker replaced: a stored picture by its local path,
// else its remote address.
std::string replace_picture_markers(std::string_view body, const std::vector<std::string>& media,
                                    const std::vector<std::optional<std::string>>& stored);

Result<ImportResult> import_post(const PostTarget& post, const AllowSet& allow, const std::filesystem::path& library,
                                 const Stopped& stopped = {});

}  // namespace nw::import
