#pragma once
// Pinned documents: stay at the top of every window's file list.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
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

// Two spellings of one pinned file: the same path, or the same file once
// links and "." / ".." are resolved.
bool same_pinned_file(const std::filesystem::path& a, const std::filesystem::path& b);

Result<Value> cmd_pin_file(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_unpin_file(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_relink_pinned(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_list_pinned(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
