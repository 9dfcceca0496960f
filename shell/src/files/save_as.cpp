#include "files/save_as.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "dialogs/dialogs.hpp"
#include "files/atomic.hpp"
#include "files/documents.hpp"
#include "files/drafts.hpp"
#include "files/fd_io.hpp"
#include "files/grants.hpp"
#include "files/identity.hpp"
#include "files/paths.hpp"
#include "state/window_state.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// --- finding image references ----------------------------------------------------

// std::string_view::find that remembers its last answer: asked again from a
// position at or before that answer (and not before the last start) it knows
// the result without looking, so a scan that keeps moving forward stays
// linear however many false starts the text holds.
class Finder {
public:
    Finder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

    std::size_t next(std::size_t from) {
        if (known_ && from >= from_ && (at_ == npos || from <= at_)) return at_;
        known_ = true;
        from_ = from;
        at_ = from > text_.size() ? npos : text_.find(needle_, from);
        return at_;
    }

private:
    std::string_view text_, needle_;
    bool known_ = false;
    std::size_t from_ = 0, at_ = npos;
};

// Where an image reference starts and where its destination lies.
struct Reference {
    std::size_t start = 0;
    std::size_t dest_begin = 0, dest_end = 0;
};

class ReferenceScanner {
public:
    explicit ReferenceScanner(std::string_view text)
        : text_(text), bang_(text, "!["), close_(text, "]("), md_gt_(text, ">"), img_(text, "<img"), tag_gt_(text, ">") {}

    // The first reference starting at `from` or later.
    std::optional<Reference> next(std::size_t from) {
        if (!md_done_ && (!md_ || md_->start < from)) {
            md_ = next_markdown(from);
            md_done_ = !md_;
        }
        if (!html_done_ && (!html_ || html_->start < from)) {
            html_ = next_html(from);
            html_done_ = !html_;
        }
        if (md_ && (!html_ || md_->start < html_->start)) return md_;
        return html_;
    }

private:
    // The end of the last blank line (two line breaks in a row) in [begin, end), or npos.
    std::size_t last_blank_line_end(std::size_t begin, std::size_t end) const {
        std::size_t found = npos;
        for (std::size_t p = begin; p < end; ++p) {
            if (text_[p] != '\n') continue;
            std::size_t q = p + 1;
            if (q < end && text_[q] == '\r') ++q;
            if (q < end && text_[q] == '\n') found = q + 1;
        }
        return found;
    }

    std::optional<Reference> next_markdown(std::size_t from) {
        std::size_t i = bang_.next(from);
        while (i != npos) {
            const std::size_t k = close_.next(i + 2);
            if (k == npos) return std::nullopt;
            // Every later "![" before the same "](" fails the same way.
            if (k == dead_close_) {
                i = bang_.next(i + 2);
                continue;
            }
            if (const std::size_t blank = last_blank_line_end(i + 2, k); blank != npos) {
                i = bang_.next(blank);
                continue;
            }
            const std::size_t d = k + 2;
            if (d < text_.size() && text_[d] == '<') {
                const std::size_t g = md_gt_.next(d + 1);
                if (g == npos) {
                    dead_close_ = k;
                    i = bang_.next(i + 2);
                    continue;
                }
                return Reference{i, d + 1, g};
            }
            std::size_t p = d;
            int depth = 0;
            while (p < text_.size()) {
                const auto [cp, len] = code_point_at(text_, p);
                if (is_white_space(cp)) break;
                if (cp == '(') ++depth;
                if (cp == ')') {
                    if (depth == 0) break;
                    --depth;
                }
                p += len;
            }
            return Reference{i, d, p};
        }
        return std::nullopt;
    }

    std::optional<Reference> next_html(std::size_t from) {
        std::size_t h = img_.next(from);
        while (h != npos) {
            const std::size_t t = tag_gt_.next(h + 4);
            if (t == npos) return std::nullopt;
            const std::string_view tag = text_.substr(0, t);
            for (std::size_t s = tag.find("src=", h + 4); s != npos; s = tag.find("src=", s + 1)) {
                const std::size_t q = s + 4;
                if (q >= t || (tag[q] != '"' && tag[q] != '\'')) continue;
                const std::size_t end = tag.find(tag[q], q + 1);
                if (end == npos) break;
                return Reference{h, q + 1, end};
            }
            h = img_.next(t + 1);
        }
        return std::nullopt;
    }

    std::string_view text_;
    Finder bang_, close_, md_gt_, img_, tag_gt_;
    std::size_t dead_close_ = npos;
    std::optional<Reference> md_, html_;
    bool md_done_ = false, html_done_ = false;
};

// --- deciding on one destination ---------------------------------------------------

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_scheme(std::string_view d) {
    const std::size_t colon = d.find(':');
    if (colon == npos || colon < 2) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = d[i];
        if (!is_ascii_alnum(c) && c != '+' && c != '.' && c != '-') return false;
    }
    return true;
}

// Destinations that name no file relative to the document.
bool is_left_alone(std::string_view d) {
    if (d.empty()) return true;
    if (d.front() == '#' || d.front() == '/' || d.front() == '\\') return true;
    if (has_scheme(d)) return true;
    return d.size() >= 3 && d[1] == ':';
}

// `rel` (with "/" separators) under `folder`; a rooted `rel` stands alone.
fs::path joined(const fs::path& folder, const std::string& rel) {
    if (!rel.empty() && rel.front() == '/') return fs::path(rel);
    std::string out = folder.native();
    if (out.empty() || out.back() != '/') out += '/';
    out += rel;
    return fs::path(std::move(out));
}

bool names_regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What save-as may copy beside the moved document: an image file itself (not
// a link), by a path without hidden names. A link in the text can name any
// file under the old folder (`![x](.ssh/id_rsa)`); the rest is pointed to.
bool copyable_image(const fs::path& image, const std::string& rel) {
    if (!is_image_ext(image)) return false;
    for (const std::string& part : split_components(rel))
        if (part != "." && part.starts_with('.')) return false;
    struct stat st {};
    return ::lstat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only names and ".": the image lies at or below the document's folder.
bool is_plain_relative(const std::string& rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (const std::string& part : split_components(rel))
        if (part == "..") return false;
    return true;
}

// Equal bytes. The new folder may be the old one reached by another name,
// so the two paths may well be one file.
bool same_bytes(const fs::path& a, const fs::path& b) {
    const OpenedFile fa = open_regular_read(a);
    if (!fa.fd) return false;
    const OpenedFile fb = open_regular_read(b);
    return fb.fd && same_contents(fa.fd.get(), fb.fd.get());
}

// The folders between `base` and `target`'s folder that are missing, made
// (never `base` itself: the document's new folder is the dialog's to supply).
void make_parents(const fs::path& base, const std::string& rel, std::vector<CreatedEntry>& created) {
    const std::vector<std::string> parts = split_components(rel);
    std::string dir = base.native();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (dir.empty() || dir.back() != '/') dir += '/';
        dir += parts[i];
        if (parts[i] == ".") continue;
        if (::mkdir(dir.c_str(), 0777) == 0) created.push_back({fs::path(dir), true});
        else if (errno != EEXIST) return;  // the copy will fail and say so
    }
}

// Takes back what was made from `from` on, newest first; a folder only while empty.
void take_back(std::vector<CreatedEntry>& created, std::size_t from) {
    while (created.size() > from) {
        const CreatedEntry& e = created.back();
        if (e.folder) ::rmdir(e.path.c_str());
        else ::unlink(e.path.c_str());
        created.pop_back();
    }
}

enum class Copy { Done, Exists, Failed };

// Copies `from` to a new file `to`. Never replaces or follows anything that
// appears at `to` meanwhile; a copy that fails removes what it wrote.
Copy copy_to_new_file(const fs::path& from, const fs::path& to, std::vector<CreatedEntry>& created) {
    const OpenedFile in = open_regular_read(from);
    if (!in.fd) return Copy::Failed;
    Fd out = create_new(AT_FDCWD, to.c_str());
    if (!out) return errno == EEXIST ? Copy::Exists : Copy::Failed;
    limit_mode_to(out.get(), in.st.st_mode);
    int err = copy_fd(in.fd.get(), out.get());
    if (const int closed = out.close_now(); err == 0) err = closed;
    if (err != 0) {
        ::unlink(to.c_str());
        return Copy::Failed;
    }
    created.push_back({to, false});
    return Copy::Done;
}

// The old image named from the new folder: up with "..", then down.
std::string link_from(const fs::path& new_folder, const fs::path& old_image) {
    const std::vector<std::string> to = path_components(new_folder.native(), fs::path());
    const std::vector<std::string> from = path_components(old_image.native(), fs::path());
    std::string link;
    if (to.empty() || from.empty() || to.front() != from.front()) {
        // Another drive or share: no relative way there.
        link = old_image.native();
        for (char& c : link)
            if (c == '\\') c = '/';
        return escape_link_path(link);
    }
    std::size_t common = 0;
    while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
    for (std::size_t i = common; i < to.size(); ++i) {
        if (!link.empty()) link += '/';
        link += "..";
    }
    for (std::size_t i = common; i < from.size(); ++i) {
        if (!link.empty()) link += '/';
        link += from[i];
    }
    return escape_link_path(link);
}

// `real_old_folder`: the old folder with its links resolved, when it exists.
std::string decide(std::string_view dest, const fs::path& old_folder, const std::optional<fs::path>& real_old_folder,
                   const fs::path& new_folder, std::vector<CreatedEntry>& created) {
    const std::string kept(dest);
    if (is_left_alone(dest)) return kept;

    std::string rel = utf8_lossy(percent_decode(dest));
    for (char& c : rel)
        if (c == '\\') c = '/';
    // A NUL would cut the name short in every system call below.
    if (rel.find('\0') != std::string::npos) return kept;

    const fs::path old_image = joined(old_folder, rel);
    if (!names_regular_file(old_image)) return kept;

    // Copied only when the image really lives under the old folder: a link
    // planted there (assets/x.png -> ~/.ssh/id_rsa) must not turn a file from
    // elsewhere into an ordinary file beside the document. Such an image is
    // pointed to instead, and shows only where the window may see it.
    const std::optional<fs::path> real_image = canonical_file(old_image);
    const bool inside = real_old_folder && real_image && lies_under(*real_image, *real_old_folder);
    if (inside && is_plain_relative(rel) && copyable_image(old_image, rel)) {
        const fs::path new_image = joined(new_folder, rel);
        struct stat st {};
        bool present = ::lstat(new_image.c_str(), &st) == 0;
        if (!present && errno == ENOENT) {
            const std::size_t mark = created.size();
            make_parents(new_folder, rel, created);
            const Copy c = copy_to_new_file(old_image, new_image, created);
            if (c == Copy::Done) return kept;
            present = c == Copy::Exists;  // it appeared meanwhile
            // Folders made for a copy that failed would only be clutter.
            if (c == Copy::Failed) take_back(created, mark);
        }
        if (present && same_bytes(old_image, new_image)) return kept;
    }
    return link_from(new_folder, old_image);
}

// --- the command ---------------------------------------------------------------------

}  // namespace

LinkRewrite rewrite_image_links(std::string_view text, const fs::path& old_folder, const fs::path& new_folder) {
    LinkRewrite out;
    out.text.reserve(text.size());
    ReferenceScanner scanner(text);
    const std::optional<fs::path> real_old_folder = canonical_dir(old_folder);
    std::size_t pos = 0;
    while (auto ref = scanner.next(pos)) {
        out.text.append(text.substr(pos, ref->dest_begin - pos));
        out.text += decide(text.substr(ref->dest_begin, ref->dest_end - ref->dest_begin), old_folder, real_old_folder,
                           new_folder, out.created);
        pos = ref->dest_end;
    }
    out.text.append(text.substr(pos));
    out.rewritten = out.text != text;
    return out;
}

void remove_created(const std::vector<CreatedEntry>& created) {
    std::vector<CreatedEntry> all = created;
    take_back(all, 0);
}

Result<Value> cmd_save_as(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string content = args.string("content");
    AppState& app = *shell.app;
    const std::string& label = call.window;

    std::optional<fs::path> doc_path, root;
    std::optional<std::string> draft_id;
    {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(label); it != app.windows.end()) {
            doc_path = it->second.doc_path;
            root = it->second.root_display;
            draft_id = it->second.draft_id;
        }
    }
    const std::optional<fs::path> old_folder = doc_path ? parent_folder(*doc_path) : std::nullopt;

    SaveRequest request;
    request.filter = FileFilter{std::string(kDocumentsFilterName), {"md", "markdown"}};
    request.start_folder = old_folder ? old_folder : root;
    request.file_name = doc_path && doc_path->has_filename() ? doc_path->filename().string()
                                                             : std::string(kUntitledDocumentName);

    const std::optional<std::string> chosen =
        choose_save_path(shell, label, std::move(request), kUntitledDocumentName, kDocumentExtensions);
    if (!chosen) return Value(nullptr);
    if (!is_file_system_path(*chosen)) return Error{std::string(kUnusableLocationText)};
    fs::path target = absolute_path(*chosen);
    // The dialog adds no extension, and a file without one is neither listed
    // nor opened again. The dialog asked about replacing only the name typed.
    if (target.has_filename() && !is_document_ext(target)) {
        target += ".md";
        struct stat st {};
        const std::string title = "“" + utf8_lossy(target.filename().native()) + "”" + std::string(kReplaceTitleTail);
        if (::stat(target.c_str(), &st) == 0 &&
            !confirm_dialog(shell, label, title, std::string(kReplaceMessage), std::string(kReplaceDocumentButton)))
            return Value(nullptr);
    }
    const std::optional<fs::path> new_folder = parent_folder(target);
    if (!new_folder) return Error{std::string(kUnusableLocationText)};

    LinkRewrite text{content, false, {}};
    if (old_folder && !equal_components(*new_folder, *old_folder)) text = rewrite_image_links(content, *old_folder, *new_folder);

    if (auto err = write_atomic(target, text.text)) {
        // Images copied for a document that was never written would only be litter.
        remove_created(text.created);
        return Error{*err};
    }

    if (draft_id) {
        ::unlink(draft_file_path(app.drafts_dir, *draft_id).c_str());
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(label); it != app.windows.end() && it->second.draft_id == draft_id) {
            it->second.draft_id.reset();
            save_active_tab(it->second);
        }
    }

    const std::optional<FileIdentity> identity = file_identity(target);
    grant_document(app, label, target);
    {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(label); it != app.windows.end()) it->second.identity = identity;
    }
    record_opened_document(shell, label, target, text.text, identity);

    return document_payload(display_path(target), text.text, Value(nullptr), text.rewritten);
}

}  // namespace nw
