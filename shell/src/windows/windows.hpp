#pragma once
// Document windows: labels and their state entries, before any native window exists.
#include <string>

#include "state/app_state.hpp"

namespace nw {

inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 520;
inline constexpr int kWindowMinHeight = 360;
inline constexpr const char* kWindowTitle = "NoteWisp";

// Allocates "doc-N" and enters a fresh state for it holding `target`.
std::string prepare_window(AppState& app, OpenTarget target);

// Drops a window's state (destroyed, or its build failed).
void forget_window(AppState& app, const std::string& label);

bool has_windows(AppState& app);

}  // namespace nw
