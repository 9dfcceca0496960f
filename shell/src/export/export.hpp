#pragma once
// Exported files: the page renders them, the shell asks where they go and
// writes them. A web page arrives as text, a Word file and PNG images as a
// raw body; the images may be several PNG files back to back, which are split
// here and written as numbered part files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

inline constexpr std::string_view kBadDocumentDataText = "文档数据无效";
inline constexpr std::string_view kHtmlFilterName = "网页";
inline constexpr std::string_view kDocxFilterName = "Word 文档";
inline constexpr std::string_view kPngFilterName = "PNG 图片";
inline constexpr std::string_view kUntitledHtml = "未命名.html";
inline constexpr std::string_view kUntitledDocx = "未命名.docx";
inline constexpr std::string_view kUntitledPng = "未命名.png";
inline constexpr std::string_view kUntitledStem = "未命名";
inline constexpr std::string_view kImageExportTitle = "导出为图片";
inline constexpr std::string_view kReplaceButton = "替换";
inline constexpr std::string_view kReplaceOneImage = "已存在同名图片，要替换吗？";

inline constexpr std::uint64_t kMaxImageBody = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxImageParts = 100;

// The part count an `x-parts` value stands for: decimal digits with an
// optional leading "+"; a missing, empty or unreadable value, or one past
// 64 bits, counts as 1.
std::uint64_t parse_part_count(const std::string* header);

// The body cut into whole PNG files (signature, "IHDR" first, up to the
// first "IEND"; CRCs unchecked), as views into `body`. nullopt when the body
// is not exactly `count` such files.
std::optional<std::vector<std::string_view>> split_png_parts(std::string_view body, std::uint64_t count);

// The files an image export of `parts` parts writes when the user chose
// `chosen`: that path with ".png" forced, or for several parts "stem-N.png"
// beside it.
std::vector<std::filesystem::path> image_targets(const std::filesystem::path& chosen, std::size_t parts);

Result<Value> cmd_export_html(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_export_docx(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_export_image(Shell& shell, const CommandCall& call, const Args& args);
// Answers null once the print dialog has been dealt with and the job is done
// (or was cancelled), the host's error text when printing failed.
void cmd_print_page(Shell& shell, const CommandCall& call, Reply reply);

}  // namespace nw
