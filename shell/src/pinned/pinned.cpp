#include "pinned/pinned.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "files/paths.hpp"
#include "main/startup.hpp"

namespace nw {

namespace {

bool is_drive_path(std::string_view s) {
    return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':';
}

bool starts_with_folder(std::string_view dir, std::string_view home, bool fold_case) {
    if (dir.size() < home.size()) return false;
    auto eq = [&](char a, char b) {
        if (!fold_case) return a == b;
        auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return low(a) == low(b);
    };
    return std::equal(home.begin(), home.end(), dir.begin(), eq);
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

std::optional<fs::path> home_folder() {
    Environment env = Environment::from_process();
    if (env.home && !env.home->empty()) return fs::path(*env.home);
    if (env.passwd_home && !env.passwd_home->empty()) return fs::path(*env.passwd_home);
    return std::nullopt;
}

nlohmann::ordered_json pinned_entry(const fs::path& path, const std::optional<fs::path>& home) {
    fs::path shown = display_path(path);
    std::string dir = slashes(display_path(shown.parent_path()).string());
    if (home) {
        std::string h = slashes(display_path(*home).string());
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        bool fold = is_drive_path(dir);
        if (!h.empty() && dir.size() == h.size() && starts_with_folder(dir, h, fold)) {
            dir = "~";
        } else if (!h.empty() && dir.size() > h.size() && starts_with_folder(dir, h, fold) && dir[h.size()] == '/') {
            dir = "~/" + dir.substr(h.size() + 1);
        }
    }
    struct stat st;
    bool exists = ::stat(shown.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    nlohmann::ordered_json e;
    e["path"] = shown.string();
    e["name"] = shown.filename().string();
    e["dir"] = dir;
    e["exists"] = exists;
    return e;
}

nlohmann::ordered_json pinned_entries(AppState& app) {
    auto home = home_folder();
    std::vector<fs::path> paths;
    {
        std::lock_guard lk(app.store_mutex);
        paths = app.store.store.pinned_files;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& p : paths) out.push_back(pinned_entry(p, home));
    return out;
}

}  // namespace nw
