#pragma once
// The downloaded package on disk: staged in the data folder until the program
// exits, then installed over the running executable, which is started again.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace nw {

// "update-" + version + ".bin"; `version` is a parsed version's own text.
std::string staged_package_name(std::string_view version);

// Writes `bytes` to dir/update-<version>.bin: an old file of that name is
// removed first, then the file is created anew (never through a link), 0600,
// and flushed. The path, or the error's text; nothing is left on failure.
Result<std::filesystem::path> stage_package(const std::filesystem::path& dir, std::string_view version,
                                            std::string_view bytes);

// The whole staged file, read without following a link at its name.
Result<std::string> read_staged_package(const std::filesystem::path& file);

// An executable of this machine's kind (ELF, 64-bit, this architecture).
bool is_native_executable(std::string_view bytes);

// The running program's file.
Result<std::filesystem::path> running_executable();

// Puts `bytes` in place of `exe` at once: written to a new file beside it,
// made executable and flushed, then renamed over it. The running process keeps
// the file it started from. Refuses bytes that are not a native executable.
Status replace_executable(const std::filesystem::path& exe, std::string_view bytes);

// Starts `exe` with the flag that marks a launch after an update, in a
// session of its own, with none of this process's other descriptors.
Status start_detached(const std::filesystem::path& exe);

// What the new program is started with; it opens like an ordinary launch.
inline constexpr std::string_view kUpdatedFlag = "--updated";

}  // namespace nw
