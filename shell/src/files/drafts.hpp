#pragma once
// Untitled documents kept as draft files until they are saved, and the last
// 20 versions of every document kept before the page overwrites it.
//
// Layout under the data folder (both folders 0700, every file 0600):
//   drafts/<ms>-<n>.md                    one per untitled document
//   history/<16 hex digits>/<ms>-<n>.md   snapshots, oldest first by name
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
#include "files/io_error.hpp"

namespace nw {

inline constexpr std::size_t kHistoryKept = 20;
inline constexpr std::string_view kWindowClosedText = "窗口已关闭";

// Milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_millis();

// "<ms>-<counter>", the form of draft ids and snapshot names.
std::string stamp_name(std::uint64_t millis, std::uint64_t counter);
// A new draft id; ids made in the same millisecond still differ.
std::string new_draft_id();

std::filesystem::path draft_file_path(const std::filesystem::path& drafts_dir, std::string_view id);

// Invalid sequences become U+FFFD, one for each maximal invalid part.
std::string utf8_lossy(std::string_view bytes);

// True when the text holds nothing but Unicode White_Space.
bool is_blank_text(std::string_view utf8);

// 16 lowercase hex digits naming a tab's history folder: from its document
// path when it has one, else from its draft id; nullopt with neither.
std::optional<std::string> history_folder_name(const std::optional<std::filesystem::path>& doc_path,
                                               const std::optional<std::string>& draft_id);

// The milliseconds at the front of a snapshot's name; 0 when they are not a number.
std::uint64_t saved_at_of(std::string_view file_name);

// The "*.md" files of a folder (extension exactly "md"), sorted by name bytes;
// the last one is the newest. The error when the folder cannot be listed.
struct DirFiles {
    std::optional<IoError> error;
    std::vector<std::filesystem::path> files;
};
DirFiles sorted_dir_files(const std::filesystem::path& dir);

// Makes `dir` and its missing parents with mode 0700; the errno on failure.
int make_private_dirs(const std::filesystem::path& dir);

// Deletes the oldest snapshots until `keep` remain; the first failed deletion
// stops and is returned.
std::optional<IoError> prune_history(const std::filesystem::path& folder, std::size_t keep = kHistoryKept);

// The start-up scan: every non-blank draft as (id, text). Blank drafts are
// deleted on the way; unreadable entries are skipped. nullopt when the folder
// cannot be listed.
using SavedDraft = std::pair<std::string, std::string>;
std::optional<std::vector<SavedDraft>> collect_saved_drafts(const std::filesystem::path& drafts_dir);

Result<Value> cmd_draft_write(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_draft_delete(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_history_save(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_history_latest(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
