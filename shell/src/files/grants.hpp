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
// The canonical path when the window may reach it (granting it), else the
// error text. A path the window cannot reach gets kNoAccessText whatever is
// there, so no answer tells a page whether an unreachable path exists.
Result<std::filesystem::path> resolve_window_path(AppState& app, const std::string& label,
                                                  const std::filesystem::path& p);

// Whether a page may learn what lies at `p`: the window may reach it or the
// folder it is in, or, for a missing path, the nearest folder above it that
// exists; a path in the recent or pinned lists, which the page is shown
// anyway, counts too. Grants nothing.
bool window_may_know(AppState& app, const std::string& label, const std::filesystem::path& p);

// `text` when the window may know about `p`, else kNoAccessText: the one
// answer a command gives for a path beyond its window's reach.
Error unreachable_or(AppState& app, const std::string& label, const std::filesystem::path& p,
                     std::string_view text);

}  // namespace nw
