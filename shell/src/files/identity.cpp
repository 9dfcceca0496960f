#include "files/identity.hpp"

#include <sys/stat.h>

namespace nw {

// Only stat(): opening the file, as a handle-based query would, blocks on a FIFO.
std::optional<FileIdentity> file_identity(const std::filesystem::path& p) {
    const std::string& text = p.native();
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace nw
