/*
 * Commands that pin, unpin, relink and list documents, kept in the store's pinned_files list under
 * store_mutex. Pin and relink first check that the calling window may reach the path and that it
 * is an existing non-folder document. They then compare the path with each pin through
 * same_pinned_file, so two spellings of one file never both go in. The display_path form is stored
 * and the store is saved. Each answer comes from pinned_entry, which runs outside the store lock.
 */
#include "pinned/pinned.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "files/grants.hpp"
#include "files/paths.hpp"
#include "main/startup.hpp"
#include "state/store.hpp"

namespace nw {

namespace {

// "C:..." drive paths compare their home prefix without regard to case.
bool is_drive_path(std::string_view s) {
    return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':';
}

// Compares only the first home.size() characters; callers check the length and the character that
// follows.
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

constexpr std::string_view kFolderText = "文件夹不能置顶，选中里面的文档";
constexpr std::string_view kMissingText = "找不到这个文件";
constexpr std::string_view kNotDocumentText = "只有 Markdown 和纯文本可以置顶";
constexpr std::string_view kNotPinnedText = "这个文件不在置顶里";
constexpr std::string_view kAlreadyPinnedText = "这个文件已经在置顶里";

std::string too_many_text() { return "置顶最多 " + std::to_string(kMaxPinned) + " 个，先取消几个"; }

// The reason `path` cannot be pinned, if any.
std::optional<std::string_view> unpinnable(const fs::path& path) {
    struct stat st;
    // stat follows links; a path that cannot be stat'ed at all counts as missing.
    if (::stat(path.c_str(), &st) != 0) return kMissingText;
    if (S_ISDIR(st.st_mode)) return kFolderText;
    if (!is_document_ext(path)) return kNotDocumentText;
    return std::nullopt;
}


// Why `path` cannot be pinned from the window `label`: first whether the
// window may reach it at all (a pin opens the file to every window, so a page
// must not pin what it could not open), then whether it is a document. A path
// beyond reach gets the one access text whatever is there.
std::optional<std::string> unpinnable_from(AppState& app, const std::string& label, const fs::path& path) {
    auto reach = resolve_window_path(app, label, path);
    // Only the no-access error stops here; other resolve errors fall through to the document
    // checks.
    if (!reach.ok() && reach.error() == kNoAccessText) return reach.error();
    if (auto why = unpinnable(path)) return std::string(*why);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_folder() {
    Environment env = Environment::from_process();
    // HOME comes first, then the passwd entry; an empty value counts as absent.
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
    // Only a regular file counts as existing; a folder now at the path gives false.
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
        // The list is copied under the lock, so the stat calls in pinned_entry run without holding
        // it.
        paths = app.store.store.pinned_files;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& p : paths) out.push_back(pinned_entry(p, home));
    return out;
}

bool same_pinned_file(const fs::path& a, const fs::path& b) {
    // When either path cannot be canonicalised, for example a missing file, only the plain path
    // comparison decides.
    if (same_path(a, b)) return true;
    auto ca = canonical_file(a), cb = canonical_file(b);
    return ca && cb && *ca == *cb;
}

Result<Value> cmd_pin_file(Shell& shell, const CommandCall& call, const Args& args) {
    const fs::path path = absolute_path(args.path("path").native());
    AppState& app = *shell.app;
    if (auto why = unpinnable_from(app, call.window, path)) return Error{*why};
    const auto home = home_folder();
    {
        std::lock_guard lk(app.store_mutex);
        auto& pins = app.store.store.pinned_files;
        // Pinning a file that is already pinned is not an error: nothing is saved, and the entry
        // is returned again.
        const bool known = std::any_of(pins.begin(), pins.end(), [&](const fs::path& p) { return same_pinned_file(p, path); });
        if (!known) {
            // The limit applies only to a new pin, so re-pinning at the limit still succeeds.
            if (pins.size() >= kMaxPinned) return Error{too_many_text()};
            pins.push_back(display_path(path));
            save_store(app.store);
        }
    }
    return Value(pinned_entry(path, home));
}

Result<Value> cmd_unpin_file(Shell& shell, const CommandCall&, const Args& args) {
    const fs::path path = absolute_path(args.path("path").native());
    AppState& app = *shell.app;
    std::lock_guard lk(app.store_mutex);
    auto& pins = app.store.store.pinned_files;
    // Removes every spelling of the file and saves only when something was removed; unpinning a
    // file that is not pinned still answers null.
    if (std::erase_if(pins, [&](const fs::path& p) { return same_pinned_file(p, path); }) > 0) save_store(app.store);
    return Value(nullptr);
}

Result<Value> cmd_relink_pinned(Shell& shell, const CommandCall& call, const Args& args) {
    const fs::path from = absolute_path(args.path("from").native());
    const fs::path to = absolute_path(args.path("to").native());
    AppState& app = *shell.app;
    if (auto why = unpinnable_from(app, call.window, to)) return Error{*why};
    const auto home = home_folder();
    {
        std::lock_guard lk(app.store_mutex);
        auto& pins = app.store.store.pinned_files;
        auto it = std::find_if(pins.begin(), pins.end(), [&](const fs::path& p) { return same_pinned_file(p, from); });
        if (it == pins.end()) return Error{std::string(kNotPinnedText)};
        // The relinked entry itself is skipped, so relinking to another spelling of the same file
        // is allowed.
        for (auto other = pins.begin(); other != pins.end(); ++other) {
            if (other != it && same_pinned_file(*other, to)) return Error{std::string(kAlreadyPinnedText)};
        }
        *it = display_path(to);
        save_store(app.store);
    }
    return Value(pinned_entry(to, home));
}

Result<Value> cmd_list_pinned(Shell& shell, const CommandCall&, const Args&) {
    return Value(pinned_entries(*shell.app));
}

}  // namespace nw
