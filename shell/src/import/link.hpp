#pragma once
// Link import: what a pasted link names, where it is stored, and the plain
// text-file flow.
#include <cstdint>
#include <filesystem>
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
    std::vector<std::string> segments;  // the relative path, still percent-encoded
};
using LinkTarget = std::variant<PostTarget, BookTarget, FileTarget>;

// No network: the link's kind, or the user's error text.
Result<LinkTarget> classify_link(std::string_view text);

// TOLVA_LIBRARY_DIR when it is an absolute path, else the Documents folder of
// the XDG user dirs (else ~/Documents) joined with TOLva, else ~/.tolva/library.
std::optional<std::filesystem::path> library_folder();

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
