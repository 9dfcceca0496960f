#pragma once
// Files dragged onto a document window from other programs: what the page is
// told while they hover, and what a drop turns into (documents and folders to
// open, images for the rich editor, or a notice that nothing was usable).
//
// Hosts report a drag as enter (with its paths), leave and drop (with its
// paths); a drag moving over the window changes nothing here, since each enter
// recounts. All of these run on the main thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "dispatch/dispatch.hpp"
#include "state/app_state.hpp"

namespace nw {

// The most image data a window is handed as one data URL.
inline constexpr std::uintmax_t kMaxImageDataBytes = 52428800;

inline constexpr std::string_view kNotAnImageText = "不是图片文件";
inline constexpr std::string_view kNoImageAccessText = "没有读取这张图片的权限";
inline constexpr std::string_view kImageTooLargeText = "图片太大，无法嵌入";

struct DropCounts {
    std::uint32_t files = 0;    // existing files with a document extension
    std::uint32_t folders = 0;  // existing folders
    std::uint32_t images = 0;   // readable image files; 0 whenever the others are not
    bool operator==(const DropCounts&) const = default;
};

struct DroppedImage {
    std::string data;                 // data URL
    std::optional<std::string> name;  // last path component
};

DropCounts count_dropped(const std::vector<std::filesystem::path>& paths);

// "image/png" and the like, from an image path's extension.
std::string image_mime_type(const std::filesystem::path& p);
// An image the window may read, as "data:MIME;base64,...": not an image file,
// no access, too large, or a file error each fail with their sentence.
// An image file's bytes, at most kMaxImageDataBytes, or the error sentence
// (kImageTooLargeText past the cap). The size is checked on the open file and
// the read stops one byte past the cap, so a file that grows between the check
// and the read cannot slip a larger payload through. `canonical` is walked
// without following links. Blocks on the disk: never on the main thread.
Result<std::string> read_image_bytes(const std::filesystem::path& canonical);

Result<std::string> image_data_url(AppState& app, const std::string& label, const std::filesystem::path& path);

// Reads the image files among `paths` for the window, in order. While each is
// read the window's picked image is lent to it, so that an image from any
// folder passes the access check, and is put back afterwards. Unreadable ones
// are left out.
std::vector<DroppedImage> collect_dropped_images(Shell& shell, const std::string& label,
                                                 const std::vector<std::filesystem::path>& paths);

void on_drag_entered(Shell& shell, const std::string& label, const std::vector<std::filesystem::path>& paths);
void on_drag_left(Shell& shell, const std::string& label);
void on_dropped(Shell& shell, const std::string& label, const std::vector<std::filesystem::path>& paths);
// Takes the page's drop overlay away.
void clear_drop_hover(Shell& shell, const std::string& label);

}  // namespace nw
