#pragma once
// The window's open folder: one level of the side list, the quick-open list of
// every document beneath it, new untitled documents and renames in place.
#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
#include "files/identity.hpp"

namespace nw {

inline constexpr std::string_view kNotAFolderText = "不是文件夹";
inline constexpr std::string_view kIsAFileText = "这是一个文件";
inline constexpr std::string_view kEmptyNameText = "名称不能为空";
inline constexpr std::string_view kBadNameText = "名称不能包含 / \\ :";
inline constexpr std::string_view kCannotRenameText = "无法重命名";
inline constexpr std::string_view kNameTakenText = "已存在同名文件";
inline constexpr std::string_view kHiddenNameText = "名称不能以 . 开头";
inline constexpr std::string_view kKeepDocumentText = "文稿只能改成 Markdown 或纯文本文件的名称";
// Sent to every other window after a rename: {from, to}, display paths.
inline constexpr const char* kPathRenamedEvent = "path-renamed";
inline constexpr std::string_view kKeepImageText = "图片只能改成图片文件的名称";

// How much of a tree the quick-open list takes. The root is depth 0; a folder
// at max_depth is read but not entered. max_visited bounds the walk itself
// (entries read, documents or not), so a root holding millions of other files
// still answers, with what it found by then.
struct DocumentWalkLimits {
    std::size_t max_paths = 5000;
    int max_depth = 12;
    std::size_t max_visited = 200000;
};

// Folders the side list, the quick-open list and the folder watcher leave
// alone: hidden ones, dependency and build output, application bundles.
bool is_skipped_folder(std::string_view name);

struct DirEntry {
    std::string name;
    std::filesystem::path path;  // display form
    bool is_dir = false;
};

// Folders first, then by Unicode lower-cased name compared as bytes.
bool dir_entry_before(const DirEntry& a, const DirEntry& b);

// One level of `folder` (canonical) as the side list shows it, sorted; an
// error text when the folder cannot be read.
Result<std::vector<DirEntry>> read_folder_entries(const std::filesystem::path& folder);

// Display paths of the documents beneath `root` (canonical), depth first.
std::vector<std::filesystem::path> walk_documents(const std::filesystem::path& root,
                                                  const DocumentWalkLimits& limits = {});

// The paths of a folder's entries that are files with a document extension,
// one at a time, in directory order. An unreadable folder yields nothing.
class DocumentFiles {
public:
    explicit DocumentFiles(const std::filesystem::path& folder);
    ~DocumentFiles();
    DocumentFiles(const DocumentFiles&) = delete;
    DocumentFiles& operator=(const DocumentFiles&) = delete;

    std::optional<std::filesystem::path> next();

private:
    std::filesystem::path folder_;
    DIR* dir_ = nullptr;
};

std::optional<std::filesystem::path> next_document_file(DocumentFiles& files);

// A new name the user typed, trimmed of Unicode White_Space; the refusal text
// when it cannot name an entry.
Result<std::string> checked_new_name(std::string_view typed);

// The name a rename gives: a file keeps its old extension when the typed
// name has none ("notes.md" + "plan" -> "plan.md"); a folder never gets one.
std::string renamed_file_name(std::string_view old_name, std::string_view new_name, bool old_is_file);

// Why an entry may not take `new_name`: no hidden names, a document keeps a
// document name and an image an image name. Folders and other files are free.
std::optional<std::string_view> refused_new_name(std::string_view old_name, std::string_view new_name,
                                                bool old_is_folder);

// Two names for one entry on a volume that ignores letter case: the names
// differ as bytes, agree after Unicode lower-casing, and name the same file.
bool same_file(std::string_view old_name, std::string_view new_name, const std::optional<FileIdentity>& old_id,
               const std::optional<FileIdentity>& new_id);

// Renames `from` to `to` unless something holds `to`, a dangling link or an
// empty folder included: refused at the moment of the rename, not checked
// before it. 0, or the errno (EEXIST when the name is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

Result<Value> cmd_set_root(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_list_dir(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_list_documents(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_create_document(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_rename_path(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
