#pragma once
// Images beside documents: letting the page show a local image,
// handing it one as a data URL, turning a picked image into a link and storing
// pasted or dropped bytes in the "assets" folder beside the document.
//
// New image files are only ever created, never replaced: each candidate name
// is opened with O_CREAT | O_EXCL | O_NOFOLLOW and a taken name moves on to the
// next candidate, so a file another writer made meanwhile (or a link planted
// at the name) is left alone. A copy or write that fails removes its partial
// file. New files get 0666 less the umask, like any file the user makes.
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

inline constexpr std::string_view kImageFolderName = "assets";
inline constexpr std::string_view kPickAgainText = "请重新选择图片";
inline constexpr std::string_view kBadImagePathText = "图片路径无效";
inline constexpr std::string_view kBadImageDataText = "图片数据无效";
inline constexpr std::string_view kBadDocumentLocationText = "文档位置无效";
inline constexpr std::string_view kDefaultImageStem = "图片";
// A folder on the way to the document became a link after it was read or
// saved: the picture is refused with the words a save gets in that case.
inline constexpr std::string_view kRedirectedDocumentText =
    "这个文件已被换成指向别处的链接，不能在这里覆盖。请另存为，或重新打开文稿。";
inline constexpr std::size_t kMaxImageStemBytes = 200;

// The `x-file-name` header as a file name: empty when absent or when any byte
// is not visible ASCII (space included) or a tab; otherwise percent-decoded as
// UTF-8, invalid sequences replaced by U+FFFD.
std::string decode_file_name_header(const std::string* header);

// The (stem, extension) `save_image` stores a name under: the stem with every
// character that is not a Unicode letter or digit, "-" or "_" turned into "-"
// (never two "-" in a row from replacements), cut to kMaxImageStemBytes on a
// character boundary, "图片" when nothing is left; the
// extension lower-cased when it is an image extension, else "png".
std::pair<std::string, std::string> saved_image_name(std::string_view file_name);

Result<Value> cmd_allow_image(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_image_data_url(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_import_image(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_save_image(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
