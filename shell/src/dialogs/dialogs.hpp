#pragma once
// Native dialogs and the system, on behalf of the page: the questions before a
// draft is closed or something is removed, the pickers with the access they
// grant, new windows, window actions, links and the file manager.
//
// Every body here runs on the async runtime and may wait for a person; none
// holds a lock while it waits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

inline constexpr std::string_view kDraftCloseTitle = "要保存这篇未命名的文档吗？";
inline constexpr std::string_view kDraftCloseMessage = "如果不保存，这篇草稿将被删除。";
inline constexpr std::string_view kSaveButton = "保存…";
inline constexpr std::string_view kDiscardButton = "不保存";
inline constexpr std::string_view kCancelButton = "取消";
inline constexpr std::string_view kDocumentsFilterName = "Markdown 文稿";
inline constexpr std::string_view kImagesFilterName = "图片";

inline constexpr double kZoomStep = 0.1;
inline constexpr double kZoomMax = 3.0;
inline constexpr double kZoomMin = 0.5;

// Shows the warning dialog with `ok` and "取消" on `label` and waits (worker
// threads only). True only for a press of `ok`, and never when `ok` itself
// reads "取消": a dialog whose buttons both say cancel confirms nothing.
bool confirm_dialog(Shell& shell, const std::string& label, const std::string& title, const std::string& message,
                    const std::string& ok);

// The longest name a save dialog proposes, in bytes: well under the file
// system's 255, so numbered part files and the writer's temporary name fit.
inline constexpr std::size_t kMaxSaveNameBytes = 200;

// Whether the text after `name`'s last "." is one of `extensions` (lower
// case, matched in any letter case).
bool has_extension(std::string_view name, const std::vector<std::string>& extensions);

// A proposed name as a save dialog may show it: a bare file name the dialog
// can only place in the folder it shows. Only what follows the last "/" or
// "\\" counts; the characters a name never shows (controls, bidirectional
// marks, zero-width and other default-ignorable characters) are dropped;
// leading blanks, "." and "~" and trailing blanks and "." go; the name is
// cut to kMaxSaveNameBytes on a character boundary; and
// ".<first extension>" is added unless the name ends in one of `extensions`.
// Nothing left (".", "..", "~/", "") gives `fallback`.
std::string safe_save_name(std::string_view suggested, const std::vector<std::string>& extensions,
                           std::string_view fallback);

// The save dialog on `label`, proposing `request.file_name` made safe with
// `extensions` (the filter's when empty; `fallback` when nothing of the name
// is left). Every command that proposes a name goes through here, whichever
// host shows the dialog.
std::optional<std::string> choose_save_path(Shell& shell, const std::string& label, SaveRequest request,
                                            std::string_view fallback, const std::vector<std::string>& extensions = {});

// The pickers and the save dialog may hand back a place that is not on the
// file system (a network location shown by the dialog, as a URI); nothing here
// can open those.
bool is_file_system_path(const std::string& entry);

Result<Value> cmd_confirm_close_draft(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_confirm(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_pick_documents(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_pick_folder(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_pick_image(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_open_in_new_window(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_native_action(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_new_window(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_open_url(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_reveal(Shell&, const CommandCall&, const Args&);

}  // namespace nw
