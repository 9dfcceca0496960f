#pragma once
// Path forms shared by every file-touching module.
//
// The display/key/compare helpers are pure string functions. They recognise the
// Windows spellings (verbatim "\\?\" prefixes, drive letters, UNC) by their text,
// so stored state that came from such a system still compares sanely; ordinary
// POSIX paths pass through them unchanged apart from trailing "/".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nw {

namespace fs = std::filesystem;

// True when the bytes are well-formed UTF-8 (NUL allowed; overlongs and
// surrogates rejected).
bool is_valid_utf8(std::string_view bytes);

// "\\?\UNC\srv\x" -> "\\srv\x", "\\?\C:\x" -> "C:\x"; anything else unchanged.
fs::path display_path(const fs::path& p);

// Comparison key: display form, "\" -> "/", trailing "/" cut (a drive root
// keeps it), lower-cased for drive and UNC paths only.
std::string path_key(const fs::path& p);

// Equal component by component, or equal keys.
bool same_path(const fs::path& a, const fs::path& b);

// Non-empty components of a path split on "/" (and "\" for Windows forms).
std::vector<std::string> split_components(std::string_view text);

// Made absolute against `cwd` without touching the disk; "" stays "". POSIX
// only: ".." is kept, since folding it before links are resolved could name
// another file.
fs::path absolute_path(std::string_view text, const fs::path& cwd);
fs::path absolute_path(std::string_view text);  // against the current folder

// The folder an absolute file path lies in, trailing "/" ignored ("/a/b.md/"
// names b.md); nullopt for the root itself.
std::optional<fs::path> parent_folder(const fs::path& abs);

// realpath() plus a kind check; nullopt when it fails or the kind differs.
std::optional<fs::path> canonical_file(const fs::path& p);
std::optional<fs::path> canonical_dir(const fs::path& p);
std::optional<fs::path> canonical_image_file(const fs::path& p);

// Components of `text` made absolute against `cwd`, "." dropped, ".." folding
// the previous component (lexical only). An absolute result starts with the
// element "/", which ".." never removes.
std::vector<std::string> path_components(std::string_view text, const fs::path& cwd);

// When `p` is `old_prefix` or lies under it (component by component): the new
// prefix joined with the remainder; otherwise nullopt.
std::optional<fs::path> rebase_prefix(const fs::path& p, const fs::path& old_prefix,
                                      const fs::path& new_prefix);

// Extension of the last component, lower-cased ASCII; nullopt when there is
// none or it is not valid UTF-8. ".md" has none, "a." has "".
std::optional<std::string> lower_extension(const fs::path& p);

// What counts as a document file, lower case.
inline const std::vector<std::string> kDocumentExtensions = {"md", "markdown", "mdown", "mkd", "txt"};
bool is_document_ext(const fs::path& p);  // one of kDocumentExtensions, any letter case
bool is_image_ext(const fs::path& p);     // png jpg jpeg gif webp avif svg bmp ico tif tiff heic

// Unicode lower-casing, one code point to one, the same in every locale;
// bytes that are not UTF-8 keep their value.
std::string unicode_lower(std::string_view s);

// " " -> %20, "(" -> %28, ")" -> %29; nothing else.
std::string escape_link_path(std::string_view text);

}  // namespace nw
