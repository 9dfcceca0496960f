#pragma once
// Giving the active document a new file. When the document moves to another
// folder its relative images must keep working there: an image under the
// document's own folder is copied along, anything else is linked back to
// where it lies.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

inline constexpr std::string_view kUnusableLocationText = "无法使用所选位置";
inline constexpr std::string_view kUntitledDocumentName = "未命名.md";
// Asked before a name the shell completed with ".md" replaces a file.
inline constexpr std::string_view kReplaceTitleTail = "已存在，要替换吗？";
inline constexpr std::string_view kReplaceMessage = "替换后，它原来的内容会被覆盖。";
inline constexpr std::string_view kReplaceDocumentButton = "替换";

// Something a link rewrite made on disk beside the new document.
struct CreatedEntry {
    std::filesystem::path path;
    bool folder = false;
};

struct LinkRewrite {
    std::string text;
    bool rewritten = false;  // `text` differs from the text given
    // Folders made and images copied, in the order they were made.
    std::vector<CreatedEntry> created;
};

// The text of a document moving from `old_folder` to `new_folder` (both
// absolute), with every relative image reference (Markdown "![..](dest)" and
// HTML <img src="dest">) made to work from the new folder: an existing image
// named by plain names under the old folder is copied to the same place under
// the new one (or found there already with the same bytes) and keeps its
// link; any other existing image gets a link relative to the new folder.
// Links to images that do not exist, and absolute, scheme, fragment and
// drive links, are left as they are.
LinkRewrite rewrite_image_links(std::string_view text, const std::filesystem::path& old_folder,
                                const std::filesystem::path& new_folder);

// Takes back what a rewrite made, newest first; a folder only while empty.
void remove_created(const std::vector<CreatedEntry>& created);

Result<Value> cmd_save_as(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
