/*
 * Carries out the export commands and printing. Each export reads its payload and asks
 * choose_target for a location through the save dialog, starting from the window's document folder
 * or root, then writes with write_atomic. A cancelled dialog answers false or 0, not an error.
 * Image export takes a raw body of concatenated PNG files counted by the x-parts header. It splits
 * them by walking chunk lengths, gives each part its own numbered name, and confirms before
 * replacing existing files. Printing hands its reply to the host and answers when the host's
 * callback reports.
 */
#include "export/export.hpp"

#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "dialogs/dialogs.hpp"
#include "files/atomic.hpp"
#include "files/drafts.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "files/save_as.hpp"
#include "images/images.hpp"
#include "state/app_state.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::string text(std::string_view s) { return std::string(s); }

// Header names are stored lower-case, so name must be given in lower case.
const std::string* header(const CommandCall& call, const char* name) {
    const auto it = call.headers.find(name);
    return it == call.headers.end() ? nullptr : &it->second;
}

// Accepts tab and bytes 0x20 to 0x7E. DEL, other control bytes and any byte from 0x80 up reject
// the whole value.
bool visible_ascii(const std::string& value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
    }
    return true;
}

// The name the page proposes; the default when the header is missing or
// unreadable (and, once made safe, when nothing of it is left).
std::string suggested_name(const CommandCall& call, std::string_view fallback) {
    const std::string* h = header(call, "x-file-name");
    // A header with non-ASCII or control bytes falls back to the default instead of being decoded.
    if (!h || !visible_ascii(*h)) return text(fallback);
    return decode_file_name_header(h);
}

// The save dialog, starting beside the window's document, else in its folder.
// nullopt: cancelled. The window map is left before the dialog opens.
Result<std::optional<fs::path>> choose_target(Shell& shell, const std::string& label, FileFilter filter,
                                              std::string name, std::string_view fallback) {
    std::optional<fs::path> doc_path, root;
    {
        AppState& app = *shell.app;
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(label); it != app.windows.end()) {
            doc_path = it->second.doc_path;
            root = it->second.root_display;
        }
    }
    SaveRequest request;
    request.filter = std::move(filter);
    request.file_name = std::move(name);
    // The document's parent folder wins. Without a document, or a parent, root is used, and that
    // may be nullopt too.
    const std::optional<fs::path> doc_folder = doc_path ? parent_folder(*doc_path) : std::nullopt;
    request.start_folder = doc_folder ? doc_folder : root;

    const std::optional<std::string> chosen = choose_save_path(shell, label, std::move(request), fallback);
    // Cancel is a successful empty optional, kept apart from the error case.
    if (!chosen) return std::optional<fs::path>();
    if (!is_file_system_path(*chosen)) return Error{text(kUnusableLocationText)};
    return std::optional<fs::path>(fs::path(*chosen));
}

// Lowering covers ASCII only, so "shot.PNG" and "shot.Png" both keep their names.
bool lower_ext_is_png(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".png";
}

// Reads four bytes big-endian; the caller must make sure at+4 fits in s.
std::uint32_t be32(std::string_view s, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// stat follows symlinks, so a dangling link counts as not existing.
bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// A missing header, non-ASCII text, an empty value, any non-digit, or an overflow all give 1. One
// leading + is accepted. So "+12" gives 12, "1e3" gives 1, and "0" gives 0, which export_image
// rejects.
std::uint64_t parse_part_count(const std::string* h) {
    if (!h || !visible_ascii(*h)) return 1;
    std::string_view v = *h;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 1;
    for (const char c : v)
        if (c < '0' || c > '9') return 1;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return 1;
    return n;
}

// Each part is a signature followed by chunks, the first being IHDR and the last IEND. An empty
// body yields no parts, which fails unless count is 0.
std::optional<std::vector<std::string_view>> split_png_parts(std::string_view body, std::uint64_t count) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < kPngSignature.size() || body.substr(at, kPngSignature.size()) != kPngSignature)
            return std::nullopt;
        std::size_t chunk = at + kPngSignature.size();
        bool first = true;
        for (;;) {
            // Needs the 8 bytes of length and type before reading either of them.
            if (body.size() - chunk < 8) return std::nullopt;
            const std::string_view type = body.substr(chunk + 4, 4);
            if (first && type != "IHDR") return std::nullopt;
            first = false;
            // 64-bit sum: a length near 4 GiB must not wrap past the check.
            const std::uint64_t end = std::uint64_t(chunk) + be32(body, chunk) + 12;
            // The 12 covers the length, type and CRC fields around the data. For example, a
            // 13-byte IHDR starting at offset 8 ends at 8+13+12=33.
            if (end > body.size()) return std::nullopt;
            chunk = static_cast<std::size_t>(end);
            if (type == "IEND") break;
        }
        parts.push_back(body.substr(at, chunk - at));
        // Stops early once the body holds more parts than the header announced.
        if (parts.size() > count) return std::nullopt;
        at = chunk;
    }
    if (parts.size() != count) return std::nullopt;
    return parts;
}

std::vector<fs::path> image_targets(const fs::path& chosen, std::size_t parts) {
    // .png is appended unless the extension is already png, so "shot.jpg" becomes "shot.jpg.png".
    const fs::path forced = lower_ext_is_png(chosen) ? chosen : fs::path(chosen.native() + ".png");
    if (parts == 1) return {forced};
    // With several parts, the chosen name supplies only the stem. For example, "shot.png" with 3
    // parts gives shot-1.png, shot-2.png and shot-3.png in the same folder.
    const std::string stem = forced.has_filename() ? utf8_lossy(forced.stem().native()) : text(kUntitledStem);
    std::vector<fs::path> targets;
    targets.reserve(parts);
    for (std::size_t i = 1; i <= parts; ++i)
        targets.push_back(forced.parent_path() / (stem + "-" + std::to_string(i) + ".png"));
    return targets;
}

Result<Value> cmd_export_html(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string html = args.string("html");
    std::string name = args.string("name");
    auto target =
        choose_target(shell, call.window, FileFilter{text(kHtmlFilterName), {"html"}}, std::move(name), kUntitledHtml);
    if (!target) return Error{target.error()};
    // An empty optional means the dialog was cancelled: answer false and write nothing.
    if (!*target) return Value(false);
    if (auto err = write_atomic(**target, html)) return Error{*err};
    return Value(true);
}

Result<Value> cmd_export_docx(Shell& shell, const CommandCall& call, const Args& args) {
    if (!args.is_raw()) return Error{text(kBadDocumentDataText)};
    auto target = choose_target(shell, call.window, FileFilter{text(kDocxFilterName), {"docx"}},
                                suggested_name(call, kUntitledDocx), kUntitledDocx);
    if (!target) return Error{target.error()};
    if (!*target) return Value(false);
    if (auto err = write_atomic(**target, args.bytes())) return Error{*err};
    return Value(true);
}

Result<Value> cmd_export_image(Shell& shell, const CommandCall& call, const Args& args) {
    if (!args.is_raw()) return Error{text(kBadImageDataText)};
    const std::uint64_t count = parse_part_count(header(call, "x-parts"));
    const std::string& body = args.bytes();
    // Size, count and PNG layout are all checked before the dialog opens, so bad data never shows
    // a dialog.
    if (body.size() > kMaxImageBody || count == 0 || count > kMaxImageParts) return Error{text(kBadImageDataText)};
    const auto parts = split_png_parts(body, count);
    if (!parts) return Error{text(kBadImageDataText)};

    auto chosen = choose_target(shell, call.window, FileFilter{text(kPngFilterName), {"png"}},
                                suggested_name(call, kUntitledPng), kUntitledPng);
    if (!chosen) return Error{chosen.error()};
    if (!*chosen) return Value(0);

    const std::vector<fs::path> targets = image_targets(**chosen, parts->size());
    std::size_t existing = 0;
    for (const fs::path& t : targets) {
        // The dialog has already asked about the very file the user picked.
        if (targets.size() == 1 && equal_components(t, **chosen)) continue;
        // Counts every other target already on disk. For several parts, that includes the file the
        // user picked.
        if (exists_following_links(t)) ++existing;
    }
    // Declining answers 0, and no part is written.
    if (existing > 0) {
        const std::string message = targets.size() == 1
                                        ? text(kReplaceOneImage)
                                        : "将替换已有的 " + std::to_string(existing) + " 张同名图片，要继续吗？";
        if (!confirm_dialog(shell, call.window, text(kImageExportTitle), message, text(kReplaceButton)))
            return Value(0);
    }
    // Parts are written in order. The first failure stops the loop, and parts written before it
    // stay on disk.
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (auto err = write_atomic(targets[i], (*parts)[i])) return Error{*err};
    return Value(parts->size());
}

void cmd_print_page(Shell& shell, const CommandCall& call, Reply reply) {
    // The reply moves into the host's callback and is called once the print reports; the print's
    // error text passes through unchanged.
    shell.host.print(call.window, [reply = std::move(reply)](Status done) {
        if (done.ok()) reply(Value(nullptr));
        else reply(Error{done.error()});
    });
}

}  // namespace nw
