#pragma once
// Start-up decisions that need no window system: where the data lives, what
// the store holds, what to clean up, which arguments name something to open,
// and what to do when the last window is gone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "state/app_state.hpp"
#include "update/update_state.hpp"

namespace nw {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoDataFolderText = "找不到可以保存设置和草稿的位置";
inline constexpr std::string_view kStagedPackageMissingText = "update: 暂存的更新包不见了，已取消安装";

// What start-up reads from the environment, so tests can hand in their own.
struct Environment {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> passwd_home;  // the account's home from the user database

    static Environment from_process();
};

// $XDG_DATA_HOME (absolute) else $HOME/.local/share, joined with local.tolva;
// else the profile folder ($HOME, else the account's home) joined with .tolva.
std::optional<fs::path> choose_data_folder(const Environment& env);

// Removes files named "update-<version>.bin" from `dir`; folders are left, links are
// removed and never followed. Every failure is ignored.
void delete_leftover_packages(const fs::path& dir);

// Arguments after the program name that do not begin with "-", joined onto
// `base`, kept when they name an existing folder or document.
std::vector<fs::path> paths_from_args(const std::vector<std::string>& args, const fs::path& base);

// Hands the start-up update check to the async runtime; the task must clear
// UpdateState::check_in_progress when it ends.
using UpdateTaskLauncher = std::function<void(UpdateState&)>;

// Data folder, store, debounce thread, AppState, leftover packages, first
// automatic update check. Fails only when no data folder can be found.
Result<std::shared_ptr<AppState>> setup_app(const Environment& env, UpdateState& updates,
                                            const UpdateTaskLauncher& launch_update_check);

// What the exit handler needs from the rest of the program.
struct ExitHooks {
    // Installs the release's package bytes; on success it normally ends the
    // process itself.
    std::function<Status(const Release& release, const std::string& bytes)> install;
    // Restarts the program through the shell (does not return).
    std::function<void()> restart;
    // Opens one empty window (spawn_window with no target).
    std::function<void()> open_empty_window;
    // Where the exit handler's reports go (standard error in the program).
    std::function<void(const std::string& line)> report;
};

// Called when the last window has gone (no code) or when code asked to exit.
// Returns true when the exit must be prevented.
bool handle_exit_requested(AppState& app, UpdateState& updates, std::optional<int> exit_code, const ExitHooks& hooks);

}  // namespace nw
