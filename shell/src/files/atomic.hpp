#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nw {

inline constexpr std::string_view kLinkRefusedText = "这个文件已经变成链接，不能覆盖保存";
inline constexpr std::string_view kTempSuffix = ".tolva-tmp";

// Name of the hidden temporary sibling: "." name "." pid "-" nanos counter
// ".tolva-tmp". The name part is shortened on a UTF-8 boundary when the whole
// would pass `max_bytes` (the file system's limit on one name).
std::string temp_file_name(std::string_view file_name, long pid, long nanos, std::uint32_t counter,
                           std::size_t max_bytes = 255);

enum class WriteMode {
    // An existing target keeps its mode bits (and owner where allowed); a new
    // one gets 0666 less the umask, like any file the user creates.
    Default,
    // Always 0600: the program's own files (state.json with its keys, drafts,
    // history), whatever the umask or the old file's mode.
    Private,
};

// Writes `bytes` to `target` through a temporary sibling and a rename. Returns
// nullopt on success, else the sentence to show. A target that is a symbolic
// link, a folder or not writable for the user is refused before anything is
// created.
std::optional<std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        WriteMode mode = WriteMode::Default);
// The same inside the open folder `dir` (an O_PATH descriptor will do), under
// the name `target` ends in: the folder is the one that was opened, whatever
// link now stands where it was. `target` also names the file in messages.
std::optional<std::string> write_atomic_at(int dir, const std::filesystem::path& target, std::string_view bytes,
                                           WriteMode mode = WriteMode::Default);

}  // namespace nw
