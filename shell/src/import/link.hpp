#pragma once
// Link import: what a pasted link names, where it is stored, and the plain
// text-file flow.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "import/fetch.hpp"

namespace nw {
struct AppState;
}

namespace nw::import {

// A name every file system of the users' machines can store.
bool is_valid_windows_name(std::string_view name);
bool is_valid_repo_name(std::string_view name);
// One percent-encoded path segment → a file name (decoded first, then checked).
Result<std::string> url_segment_file_name(std::string_view segment);
Result<std::filesystem::path> url_relative_path(const std::vector<std::string>& segments);
std::filesystem::path with_markdown_extension(const std::filesystem::path& relative);

struct PostTarget {
    std::string user, id;
};
struct BookTarget {
    std::string owner, repo;
    std::optional<std::string> branch;
};
struct FileTarget {
    std::string download_url;
    std::string folder_name;
    std::string owner;  // a code-host file's repository owner; empty for any other host
    std::vector<std::string> segments;  // the relative path, still percent-encoded
};
using LinkTarget = std::variant<PostTarget, BookTarget, FileTarget>;

// The code host's archive service and the post mirror's API, as
// "scheme://host[:port]" without a trailing slash. Test programs point them at
// fakes on loopback; the desktop program never changes them.
struct ServiceHosts {
    std::string archive = "https://codeload.github.com";
    std::string mirror = "https://api.fxtwitter.com";
};
ServiceHosts service_hosts();
void set_service_hosts_for_tests(ServiceHosts hosts);

// The microblog's main host: the library folder of posts and the fallback
// address of a post without one.
inline constexpr std::string_view kPostSite = "x.com";

// No network: the link's kind, or the user's error text.
Result<LinkTarget> classify_link(std::string_view text);

// Where the library may lie, read from the process environment.
struct LibraryPlaces {
    std::optional<std::string> library_dir;      // TOLVA_LIBRARY_DIR
    std::optional<std::string> home;             // HOME
    std::optional<std::string> config_home;      // XDG_CONFIG_HOME (for user-dirs.dirs)
    std::optional<std::filesystem::path> data;   // the program's data folder
    std::optional<std::string> passwd_home;      // the user database's home folder
    static LibraryPlaces from_process();
};
// TOLVA_LIBRARY_DIR when it is an absolute path; else the Documents folder of
// the XDG user dirs, else ~/Documents, joined with TOLva; else the data folder
// joined with TOLva; else ~/.tolva/library.
std::optional<std::filesystem::path> library_folder(const LibraryPlaces& places);
std::optional<std::filesystem::path> library_folder();

// The folder a code-host repository's imports go into: the repository's name,
// unless that folder already holds another owner's repository of the same
// name; then the name followed by " (owner)". `held_entries` says whether the
// folder already held anything.
Result<std::filesystem::path> repository_folder(const std::filesystem::path& library, std::string_view owner,
                                                std::string_view repo, bool& held_entries);
// Marks the folder as that repository's, so that a same-named repository of
// another owner gets a folder of its own.
void claim_repository_folder(const std::filesystem::path& folder, std::string_view owner, std::string_view repo);

// Asked now and then while an import works: true once nobody waits for its
// answer any more (the window that asked was closed, or its page started
// again), and the import stops there with kImportStoppedText.
using Stopped = std::function<bool()>;
inline constexpr const char* kImportStoppedText = "导入已停止";
// The check for `window`'s import, as its page stands now.
Stopped window_import_stopped(AppState& app, const std::string& window);

struct ImportResult {
    std::filesystem::path path, root;
    std::string kind, title;
    std::uint64_t files = 0, skipped = 0;
    bool replaced = false;
};

// The whole command: classify, fetch, store, grant `root` to `window`.
Result<ImportResult> open_from_url(AppState& app, const std::string& window, std::string_view url,
                                   const std::vector<std::string>& allow_hosts);

}  // namespace nw::import
