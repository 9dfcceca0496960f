#pragma once
// What each window may touch: granted folders, granted files and the picked
// image, plus the doors the recent and pinned lists open.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/app_state.hpp"

namespace nw {

inline constexpr std::string_view kNoAccessText = "没有打开这个位置的权限";

// Whether `p` is `folder` or lies beneath it, compared component by component
// ("/notes" does not admit "/notes-old").
bool lies_under(const std::filesystem::path& p, const std::filesystem::path& folder);
// The same path, compared component by component ("/a//b/" is "/a/b").
bool equal_components(const std::filesystem::path& a, const std::filesystem::path& b);

void grant_file(AppState& app, const std::string& label, const std::filesystem::path& p);
void grant_folder(AppState& app, const std::string& label, const std::filesystem::path& p);
// The document's folder and the document itself.
void grant_document(AppState& app, const std::string& label, const std::filesystem::path& p);
// Caller holds the window-map lock.
bool is_image_allowed(const WindowDocState& w, const std::filesystem::path& canonical);
// The same for the window `label`, taking the lock: nullopt when there is no such window.
std::optional<bool> window_may_show_image(AppState& app, const std::string& label,
                                          const std::filesystem::path& canonical);
// The canonical path when the window may reach it (granting it), else the error text.
Result<std::filesystem::path> resolve_window_path(AppState& app, const std::string& label,
                                                  const std::filesystem::path& p);

}  // namespace nw
