#pragma once
// Document windows: labels and their state entries, placement, where a path
// from outside goes, the second launch, quitting, and the last window going.
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "host/host.hpp"
#include "state/app_state.hpp"

namespace nw {

inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 520;
inline constexpr int kWindowMinHeight = 360;
inline constexpr const char* kWindowTitle = "NoteWisp";

// N of a name made as prefix + N ("doc-3", "tab-12"); the largest value for
// any other name, so that those sort after every counted one.
std::uint64_t counted_number(std::string_view prefix, std::string_view name);

// Allocates "doc-N", enters a fresh state holding `target` and grants it.
std::string prepare_window(AppState& app, OpenTarget target);
// file target: grant_document; folder target: grant_folder; others nothing.
void grant_open_target(AppState& app, const std::string& label, const OpenTarget& target);

// Drops a window's state (destroyed, or its build failed).
void forget_window(AppState& app, const std::string& label);
bool has_windows(AppState& app);

// Cascade 24 logical pixels from the focused window, unless it is minimised,
// a query failed, or it is parked below -10000; nullopt means centre.
std::optional<WindowPoint> cascade_position(std::optional<bool> minimised, std::optional<WindowPoint> physical,
                                            std::optional<double> scale);

// Builds the native window for a prepared label (main thread). On failure:
// "failed to create window LABEL: ERROR" on standard error, state removed.
void build_window(Shell& shell, const std::string& label);
// Start-up only: prepare and build on the calling (main) thread. With no
// window focused it cascades from the window built before it, if any.
void open_window_now(Shell& shell, OpenTarget target);
// While running: prepare on the calling thread, build soon on the main thread.
void spawn_window(Shell& shell, OpenTarget target);

std::optional<std::string> focused_window(Shell& shell);
// An existing folder, or an existing file with a document extension.
bool is_droppable(const std::filesystem::path& p);

void route_open_path(Shell& shell, const std::filesystem::path& path, bool synchronous);
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::filesystem::path& cwd);
void quit_all(Shell& shell);

// The ready run event: command-line paths through the routing, then one empty
// window when none opened.
void open_startup_windows(Shell& shell, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Window events from the host. A close request answers whether the window may
// close now (no guard); a guarded window gets close-requested {quitting}.
bool on_close_requested(Shell& shell, const std::string& label);
// After the native window is gone. When no window is left or being built,
// runs the exit decision and leaves the process or opens a fresh window.
void on_window_destroyed(Shell& shell, const std::string& label);

}  // namespace nw
