#pragma once
// A failed import leaves the library as it was. What an import makes or moves
// is noted as it goes and taken back, newest first, unless the import keeps
// it: no empty or half-filled folder stays behind, and files an earlier
// import left are back in their places.
#include <filesystem>
#include <system_error>
#include <vector>

namespace nw::import {

class Rollback {
public:
    Rollback() = default;
    ~Rollback();
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;

    // Makes `folder` and its missing ancestors, noting each one made.
    std::error_code make_folders(const std::filesystem::path& folder);
    // A file or folder the import made; a folder goes back only when empty.
    void made(const std::filesystem::path& path);
    // A folder of the import's own, taken back with everything in it.
    void made_tree(const std::filesystem::path& folder);
    // Something the import renamed from `from` to `to`; going back renames it back.
    void moved(const std::filesystem::path& from, const std::filesystem::path& to);
    // The import succeeded: everything noted stays.
    void keep() { steps_.clear(); }

private:
    struct Step {
        std::filesystem::path from, to;  // `from` empty: `to` was made
        bool tree = false;
    };
    std::vector<Step> steps_;
};

}  // namespace nw::import
