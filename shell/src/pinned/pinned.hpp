#pragma once
// Pinned documents: stay at the top of every window's file list.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"

namespace nw {

// {path, name, dir, exists}: `dir` is the parent folder with "/" separators,
// the home folder shortened to "~".
nlohmann::ordered_json pinned_entry(const std::filesystem::path& path,
                                    const std::optional<std::filesystem::path>& home);

// Every pinned file in list order (takes the store lock).
nlohmann::ordered_json pinned_entries(AppState& app);

// The user's profile folder, as far as it can be found.
std::optional<std::filesystem::path> home_folder();

}  // namespace nw
