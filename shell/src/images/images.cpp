#include "images/images.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "files/documents.hpp"
#include "files/drafts.hpp"
#include "files/fd_io.hpp"
#include "files/grants.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "windows/drops.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// --- names ----------------------------------------------------------------------

// One code point from `s` at `i`, advancing `i`. An invalid sequence gives
// nullopt and is consumed as its longest valid-looking start (at least one
// byte), so each broken sequence stands for one U+FFFD, as UTF-8 decoders
// that replace "maximal subparts" do.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    std::size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

// Unicode letters and digits from the C.UTF-8 tables (Alphabetic, Nd and Nl),
// the same in every user locale. Without that locale only ASCII counts.
bool is_letter_or_digit(char32_t cp) {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return loc && iswalnum_l(static_cast<wint_t>(cp), loc);
}

// The last component of a name the page sent, "/" and "\" both separating
// (the name comes from a browser, which may run anywhere); "." components are
// skipped; nothing for "..", "" or a bare separator.
std::optional<std::string> last_component(std::string_view name) {
    std::optional<std::string> last;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        const std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        last = std::string(part);
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// --- the image folder -----------------------------------------------------------

// The window's document where it was found when it was read or last saved
// (its display path when it was never found), absolute; nothing for an
// untitled document or an unknown window. Its folder is walked from the root
// without following a link, as saves walk it (open_resolved_folder): a folder
// on the way swapped for a link since then is seen, and nothing is written
// through it.
std::optional<fs::path> recorded_document(AppState& app, const std::string& label) {
    std::lock_guard lk(app.windows_mutex);
    auto it = app.windows.find(label);
    if (it == app.windows.end() || !it->second.doc_path) return std::nullopt;
    const fs::path& recorded = it->second.doc_canonical ? *it->second.doc_canonical : *it->second.doc_path;
    return absolute_path(recorded.native());
}

// The refusal of a folder that could not be walked: a link on the way gets
// the words a save gets for it.
std::string folder_error_text(int err) {
    return err == ELOOP ? std::string(kRedirectedDocumentText) : io_error_text_errno(err);
}

// The image folder in the document's folder, created when missing, and opened.
Result<int> open_image_folder(int doc_dir) {
    const std::string name(kImageFolderName);
    if (::mkdirat(doc_dir, name.c_str(), 0777) != 0 && errno != EEXIST) return Error{io_error_text_errno(errno)};
    // A link named "assets" is followed: it is the user's own arrangement, and
    // every name below is created relative to the folder opened here.
    const int fd = ::openat(doc_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error{io_error_text_errno(errno == ENOTDIR ? EEXIST : errno)};  // a file holds the name
    return fd;
}

// True when `name` in the folder is a regular file (not a link) with exactly
// the bytes of `src`. Anything unreadable counts as different.
bool same_bytes(int dir, const std::string& name, int src) {
    const OpenedFile other = open_regular_read_at(dir, name.c_str(), false);
    return other.fd && same_contents(other.fd.get(), src);
}

// `inner` below `outer` (both canonical), as components; nothing otherwise.
std::optional<std::vector<std::string>> components_below(const fs::path& inner, const fs::path& outer) {
    std::vector<std::string> in = path_components(inner.native(), {});
    const std::vector<std::string> out = path_components(outer.native(), {});
    if (in.size() <= out.size() || !std::equal(out.begin(), out.end(), in.begin())) return std::nullopt;
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return in;
}

}  // namespace

std::string decode_file_name_header(const std::string* header) {
    if (!header) return {};
    for (const char c : *header) {
        const auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return {};
    }
    return utf8_lossy(percent_decode(*header));
}

std::pair<std::string, std::string> saved_image_name(std::string_view file_name) {
    std::string stem_in;
    std::optional<std::string> ext_in;
    if (auto name = last_component(file_name)) {
        const std::size_t dot = name->rfind('.');
        // ".png" is all stem, as a hidden file's name is; "a." has an empty extension.
        if (dot == std::string::npos || dot == 0) {
            stem_in = *name;
        } else {
            stem_in = name->substr(0, dot);
            ext_in = name->substr(dot + 1);
        }
    }

    std::string stem;
    for (std::size_t i = 0; i < stem_in.size();) {
        const std::size_t start = i;
        const std::optional<char32_t> cp = next_code_point(stem_in, i);
        // The Hangul fillers are letters that show as nothing: gone, as the
        // other invisible marks are.
        if (cp && *cp >= 0xA0 && is_hidden_name_char(*cp)) continue;
        if (cp && (*cp == '-' || *cp == '_' || is_letter_or_digit(*cp))) {
            stem.append(stem_in, start, i - start);
        } else if (!stem.ends_with('-')) {
            stem += '-';
        }
    }
    // Room for "-N.ext" within any file system's name limit.
    stem = std::string(first_bytes(stem, kMaxImageStemBytes));
    if (stem.empty()) stem = kDefaultImageStem;

    std::string ext = "png";
    if (ext_in) {
        std::string lower = ascii_lower(*ext_in);
        if (is_image_ext(fs::path("x." + lower))) ext = std::move(lower);
    }
    return {std::move(stem), std::move(ext)};
}

Result<Value> cmd_allow_image(Shell& shell, const CommandCall& call, const Args& args) {
    const std::optional<fs::path> image = canonical_image_file(args.path("path"));
    // A path that cannot travel as JSON text would reach the page mangled and name nothing.
    if (!image || !is_valid_utf8(image->native())) return Value(nullptr);
    if (!window_may_show_image(*shell.app, call.window, *image).value_or(false)) return Value(nullptr);
    // Nothing to register for the asset route: both hosts' asset handlers
    // (the desktop host's on_asset_request, the browser host's
    // handle_file_asset) take only image files and check is_image_allowed for
    // the requesting window on every request, the same checks as above.
    return Value(image->string());
}

Result<Value> cmd_image_data_url(Shell& shell, const CommandCall& call, const Args& args) {
    Result<std::string> url = image_data_url(*shell.app, call.window, args.path("path"));
    if (!url) return Error{url.error()};
    return Value(std::move(*url));
}

Result<Value> cmd_import_image(Shell& shell, const CommandCall& call, const Args& args) {
    AppState& app = *shell.app;
    const fs::path requested = args.path("path");
    const std::optional<fs::path> image = canonical_image_file(requested);
    // Outside the window's reach the answer is the same whatever is there.
    if (!image) {
        return Error{std::string(window_may_know(app, call.window, requested) ? kNotAnImageText : kPickAgainText)};
    }

    const std::optional<fs::path> doc = recorded_document(app, call.window);
    const std::optional<fs::path> folder = doc ? parent_folder(*doc) : std::nullopt;
    OpenedFolder doc_dir = folder ? open_resolved_folder(*folder) : OpenedFolder{Fd(), ENOENT};
    if (doc_dir.error == ELOOP) return Error{std::string(kRedirectedDocumentText)};
    if (doc_dir.error) return Error{std::string(kNoSaveLocationText)};

    // The pick is used up by this call, whatever follows.
    std::optional<fs::path> picked;
    {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(call.window); it != app.windows.end())
            picked = std::exchange(it->second.picked_image, std::nullopt);
    }

    if (auto below = components_below(*image, *folder)) {
        std::string link;
        for (const std::string& part : *below) {
            if (!link.empty()) link += '/';
            link += part;
        }
        std::replace(link.begin(), link.end(), '\\', '/');
        return Value(escape_link_path(link));
    }
    if (!picked || !equal_components(*picked, *image)) return Error{std::string(kPickAgainText)};

    // The copy never gets a hidden name: ".x.png" is stored as "x.png".
    const std::string own = image->filename().native();
    const std::size_t visible = own.find_first_not_of('.');
    const std::string name = visible == std::string::npos ? std::string() : own.substr(visible);
    if (name.empty()) return Error{std::string(kBadImagePathText)};
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);  // with its "."

    const OpenedFile src = open_resolved_read(*image);  // links put there since are not followed
    if (src.error) return Error{io_error_text_errno(src.error)};
    if (!src.fd) return Error{std::string(kNotAnImageText)};
    // The picture route shows no more than this: a larger copy would only be
    // a broken picture in the document.
    if (static_cast<std::uintmax_t>(src.st.st_size) > kMaxImageDataBytes) return Error{std::string(kImageTooLargeText)};

    auto dir_fd = open_image_folder(doc_dir.fd.get());
    if (!dir_fd) return Error{dir_fd.error()};
    Fd dir(*dir_fd);

    for (unsigned long long n = 0;; ++n) {
        const std::string candidate = n == 0 ? name : stem + "-" + std::to_string(n) + ext;
        Fd out = create_new(dir.get(), candidate.c_str());
        if (out) {
            limit_mode_to(out.get(), src.st.st_mode);
            int err = copy_fd(src.fd.get(), out.get());
            if (const int closed = out.close_now(); err == 0) err = closed;
            if (err != 0) {
                ::unlinkat(dir.get(), candidate.c_str(), 0);
                return Error{io_error_text_errno(err)};
            }
            return Value(escape_link_path(std::string(kImageFolderName) + "/" + candidate));
        }
        if (errno != EEXIST) return Error{io_error_text_errno(errno)};
        if (same_bytes(dir.get(), candidate, src.fd.get()))
            return Value(escape_link_path(std::string(kImageFolderName) + "/" + candidate));
    }
}

Result<Value> cmd_save_image(Shell& shell, const CommandCall& call, const Args& args) {
    if (!args.is_raw()) return Error{std::string(kBadImageDataText)};
    // The picture route shows no more than this: a larger one would only be
    // a broken picture in the document.
    if (args.bytes().size() > kMaxImageDataBytes) return Error{std::string(kImageTooLargeText)};
    const auto header = call.headers.find("x-file-name");
    const std::string file_name = decode_file_name_header(header == call.headers.end() ? nullptr : &header->second);

    const std::optional<fs::path> doc = recorded_document(*shell.app, call.window);
    if (!doc) return Error{std::string(kNoSaveLocationText)};
    const std::optional<fs::path> folder = parent_folder(*doc);
    if (!folder) return Error{std::string(kBadDocumentLocationText)};
    const OpenedFolder doc_dir = open_resolved_folder(*folder);
    if (doc_dir.error) return Error{folder_error_text(doc_dir.error)};

    auto dir_fd = open_image_folder(doc_dir.fd.get());
    if (!dir_fd) return Error{dir_fd.error()};
    Fd dir(*dir_fd);

    const auto [stem, ext] = saved_image_name(file_name);
    for (unsigned long long n = 0;; ++n) {
        const std::string candidate = n == 0 ? stem + "." + ext : stem + "-" + std::to_string(n) + "." + ext;
        Fd out = create_new(dir.get(), candidate.c_str());
        if (!out) {
            if (errno == EEXIST) continue;
            return Error{io_error_text_errno(errno)};
        }
        int err = write_all(out.get(), args.bytes());
        if (const int closed = out.close_now(); err == 0) err = closed;
        if (err != 0) {
            ::unlinkat(dir.get(), candidate.c_str(), 0);
            return Error{io_error_text_errno(err)};
        }
        return Value(std::string(kImageFolderName) + "/" + candidate);
    }
}

}  // namespace nw
