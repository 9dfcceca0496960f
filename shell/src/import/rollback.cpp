#include "import/rollback.hpp"

#include <cstdio>

namespace nw::import {

namespace fs = std::filesystem;

Rollback::~Rollback() {
    std::error_code ec;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        // Best effort: a step that cannot go back leaves the ones before it to try.
        if (it->tree) fs::remove_all(it->to, ec);
        else if (it->from.empty()) fs::remove(it->to, ec);
        else std::rename(it->to.c_str(), it->from.c_str());
    }
}

std::error_code Rollback::make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::create_directory(*it, ec)) made(*it);
        if (ec) return ec;
    }
    // What stood there may be a file or a link to one.
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

void Rollback::made(const fs::path& path) { steps_.push_back({{}, path}); }

void Rollback::made_tree(const fs::path& folder) { steps_.push_back({{}, folder, true}); }

void Rollback::moved(const fs::path& from, const fs::path& to) { steps_.push_back({from, to}); }

}  // namespace nw::import
