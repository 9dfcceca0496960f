#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nw {

// Which file a path named when a document was read or written: survives renames
// and in-place edits, changes when another program replaces the file.
struct FileIdentity {
    std::uint64_t device = 0;  // st_dev
    std::uint64_t inode = 0;   // st_ino
    bool operator==(const FileIdentity&) const = default;
};

// stat() following links; nullopt when the path cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& p);

}  // namespace nw
