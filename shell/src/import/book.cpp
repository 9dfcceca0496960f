#include "import/book.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "core/text.hpp"
#include "files/folders.hpp"
#include "files/paths.hpp"
#include "import/rollback.hpp"
#include "import/staging.hpp"

namespace nw::import {

namespace fs = std::filesystem;

namespace {

std::string system_message(int err) { return std::error_code(err, std::system_category()).message(); }

std::uint64_t read_le(std::string_view z, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + i]);
    return v;
}

// The entry count the archive's end record declares, read before the ZIP
// reader builds its table of every entry (a hostile archive can declare
// millions). nullopt: no end record found; the reader will say so.
std::optional<std::uint64_t> declared_entry_count(std::string_view z) {
    if (z.size() < 22) return std::nullopt;
    const std::size_t lowest = z.size() > 22 + 65535 ? z.size() - 22 - 65535 : 0;
    for (std::size_t i = z.size() - 22 + 1; i-- > lowest;) {
        if (read_le(z, i, 4) != 0x06054b50) continue;
        std::uint64_t count = read_le(z, i + 10, 2);
        // The 64-bit end record, when the short one is saturated.
        if (count == 0xffff && i >= 20 && read_le(z, i - 20, 4) == 0x07064b50) {
            const std::uint64_t at = read_le(z, i - 20 + 8, 8);
            if (at <= z.size() - 56 && read_le(z, at, 4) == 0x06064b50) count = read_le(z, at + 32, 8);
        }
        return count;
    }
    return std::nullopt;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
};

// The folder `base`/`parts`, made as needed, opened without following a
// link at any step: a link already in the book folder never leads a write out
// of it.
Result<Fd> open_folders(int base, const std::vector<std::string>& parts) {
    Fd fd(::dup(base));
    if (fd.fd < 0) return Error{"无法创建目录：" + system_message(errno)};
    for (const std::string& p : parts) {
        if (::mkdirat(fd.fd, p.c_str(), 0755) != 0 && errno != EEXIST) return Error{"无法创建目录：" + system_message(errno)};
        Fd next(::openat(fd.fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return Error{"无法创建目录：" + system_message(errno)};
        fd = std::move(next);
    }
    return fd;
}

std::optional<std::string> write_file_at(int dir, const std::string& name, std::string_view bytes) {
    // The umask's default mode: nothing of the archive's own mode bits, no execute bit.
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.fd < 0) return "无法写入文件：" + system_message(errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return "无法写入文件：" + system_message(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

enum class NameKind { Path, Escapes };
struct EntryName {
    NameKind kind = NameKind::Path;
    std::vector<std::string> parts;  // "." and empty parts dropped
    bool folder = false;
};

// A backslash counts as a separator, so an archive made on Windows means the
// same here. Any ".." stops the import: once the top folder is dropped even
// "top/../x" would land beside the book, not in it.
EntryName read_entry_name(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    EntryName out;
    out.folder = !name.empty() && name.back() == '/';
    const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    if (name.empty() || name.front() == '/' || drive) {
        out.kind = name.empty() ? NameKind::Path : NameKind::Escapes;
        return out;
    }
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string part = name.substr(i, j - i);
        if (part == "..") {
            out.kind = NameKind::Escapes;
            return out;
        }
        if (!part.empty() && part != ".") out.parts.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

bool is_link_or_special(zip_t* za, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return false;
    const unsigned type = (attr >> 16) & 0xF000;
    return type != 0 && type != 0x8000 && type != 0x4000;  // anything but a file or folder
}

// The entry's bytes, never more than it declares: the reader itself does not
// hold an entry to its declared size.
Result<std::string> read_entry(zip_t* za, zip_uint64_t i, std::uint64_t declared) {
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, i, 0));
    if (!f) return Error{"解压出错：" + std::string(zip_error_strerror(zip_get_error(za)))};
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, 1u << 20)));
    char buf[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
        if (n < 0) return Error{"解压出错：" + std::string(zip_file_strerror(f.get()))};
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > declared - out.size())
            return Error{"解压出错：条目的内容比它声明的大小更长"};
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int dir) {
    const int own = ::dup(dir);
    DIR* d = own < 0 ? nullptr : ::fdopendir(own);
    if (!d) {
        const int err = errno;
        if (own >= 0) ::close(own);
        return Error{"无法创建目录：" + system_message(err)};
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Where the pieces of a merge are, as open folders and as paths (the paths
// only to note each rename for going back).
struct MergeSide {
    int fd;
    fs::path path;
};

// Where a merge stands: the book-relative folder it is in, the record it
// keeps, the number of files set aside so far, and the in-process undo.
struct MergeRun {
    MergeJournal& journal;
    Rollback& undo;
    unsigned set_aside = 0;
};

std::function<void(std::size_t)>& merge_step_hook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

// A rename that failed. Across file systems nothing can be renamed: say so
// plainly rather than with the system's words.
std::string rename_error(const char* failure, int err) {
    if (err == EXDEV) return "这本书的文件夹里有放在另一个磁盘上的部分，无法在原处更新这本书";
    return failure + system_message(err);
}

// Moves all of `from` into `to`: a folder `to` lacks goes over whole, a file
// of the same name is first set aside in `aside`. No link in `to` is followed:
// one where a folder is needed stops the import, as does a folder where a
// file goes.
Status merge_into(const MergeSide& from, const MergeSide& to, const MergeSide& aside, const fs::path& rel,
                  MergeRun& run) {
    auto names = folder_names(from.fd);
    if (!names) return Error{names.error()};
    for (const std::string& name : *names) {
        struct stat mine {}, theirs {};
        if (::fstatat(from.fd, name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0)
            return Error{"无法写入文件：" + system_message(errno)};
        const bool there = ::fstatat(to.fd, name.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) return Error{"无法写入文件：" + system_message(errno)};
        if (S_ISDIR(mine.st_mode) && there) {
            Fd inner_to(::openat(to.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner_to.fd < 0) return Error{"无法创建目录：" + system_message(errno)};
            Fd inner_from(::openat(from.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner_from.fd < 0) return Error{"无法创建目录：" + system_message(errno)};
            auto merged =
                merge_into({inner_from.fd, from.path / name}, {inner_to.fd, to.path / name}, aside, rel / name, run);
            if (!merged) return merged;
            continue;
        }
        const char* failure = S_ISDIR(mine.st_mode) ? "无法创建目录：" : "无法写入文件：";
        if (there) {
            if (S_ISDIR(theirs.st_mode)) return Error{failure + system_message(EISDIR)};
            const std::string kept = std::to_string(run.set_aside++);
            if (auto noted = run.journal.set_aside(kept, rel / name); !noted) return noted;
            if (auto& hook = merge_step_hook()) hook(run.set_aside);
            if (::renameat(to.fd, name.c_str(), aside.fd, kept.c_str()) != 0) return Error{rename_error(failure, errno)};
            run.undo.moved(to.path / name, aside.path / kept);
        } else if (auto noted = run.journal.added(rel / name); !noted) {
            return noted;
        }
        if (::renameat(from.fd, name.c_str(), to.fd, name.c_str()) != 0) return Error{rename_error(failure, errno)};
        run.undo.moved(from.path / name, to.path / name);
    }
    return ok_status();
}

// Puts a book unpacked at `unpacked` in its place at `folder`: a new book by
// one rename, an earlier one by merging the new files over it, the files they
// replace set aside in `aside` (a folder beside `unpacked`) until the import
// is kept.
Status place_book(const fs::path& unpacked, const fs::path& folder, const fs::path& aside, MergeJournal& journal,
                  Rollback& undo) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
        if (std::rename(unpacked.c_str(), folder.c_str()) != 0) return Error{"无法创建目录：" + system_message(errno)};
        undo.moved(unpacked, folder);
        return ok_status();
    }
    if (::mkdir(aside.c_str(), 0700) != 0) return Error{"无法创建目录：" + system_message(errno)};
    Fd from(::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd to(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd kept(::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.fd < 0 || to.fd < 0 || kept.fd < 0) return Error{"无法创建目录：" + system_message(errno)};
    MergeRun run{journal, undo};
    return merge_into({from.fd, unpacked}, {to.fd, folder}, {kept.fd, aside}, fs::path(), run);
}

}  // namespace

std::vector<std::string> archive_candidates(const BookTarget& book, std::string_view archive_base) {
    const std::string prefix = std::string(archive_base) + "/" + book.owner + "/" + book.repo + "/zip/";
    std::vector<std::string> out;
    auto add = [&](std::string url) {
        if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
    };
    add(book.branch ? prefix + "refs/heads/" + *book.branch : prefix + "HEAD");
    add(prefix + "refs/heads/main");
    add(prefix + "refs/heads/master");
    return out;
}

Result<Unpacked> unpack_book(std::string_view zip, const fs::path& folder, const UnpackLimits& limits) {
    if (auto n = declared_entry_count(zip); n && *n > limits.max_entries) return Error{"压缩包里的文件太多了，已停止"};
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &zerr);
    if (!src) {
        std::string msg = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return Error{"下载到的压缩包无法读取：" + msg};
    }
    std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    if (!za) {
        std::string msg = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        zip_source_free(src);
        return Error{"下载到的压缩包无法读取：" + msg};
    }
    zip_error_fini(&zerr);
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) return Error{"压缩包里的文件太多了，已停止"};

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error{"无法创建目录：" + ec.message()};
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Error{"无法创建目录：" + system_message(errno)};

    Unpacked out;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return Error{"压缩包损坏：" + std::string(zip_error_strerror(zip_get_error(za.get())))};
        EntryName name = read_entry_name(st.name);
        if (name.kind == NameKind::Escapes) return Error{"压缩包里有指向外部的路径，已停止解压"};
        if (is_link_or_special(za.get(), index)) continue;
        if (name.parts.size() < 2) continue;  // the top folder itself, or nothing under it
        std::vector<std::string> parts(name.parts.begin() + 1, name.parts.end());
        // A folder named like an import's staging folder is the program's
        // business alone, whoever packed it.
        if (!std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
                return is_valid_utf8(p) && is_valid_windows_name(p) && !p.starts_with(kStagingPrefix);
            })) {
            ++out.skipped;
            continue;
        }
        if (name.folder) {
            auto made = open_folders(root.fd, parts);
            if (!made) return Error{made.error()};
            continue;
        }
        const std::string file = parts.back();
        parts.pop_back();
        auto parent = open_folders(root.fd, parts);
        if (!parent) return Error{parent.error()};
        // The declared size is what the cap is checked against before any
        // byte is inflated; the reading stops at that size, so the bytes
        // actually unpacked never exceed it.
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (declared > limits.max_total - total) return Error{"这本书解压后太大了，已停止"};
        total += declared;
        auto bytes = read_entry(za.get(), index, declared);
        if (!bytes) return Error{bytes.error()};
        if (auto err = write_file_at(parent->fd, file, *bytes)) return Error{*err};
        ++out.files;
    }
    return out;
}

std::optional<fs::path> find_book_entry(const fs::path& folder) {
    for (const char* name : {"README.md", "readme.md", "Readme.md", "README.markdown", "SUMMARY.md", "summary.md",
                             "index.md", "README.txt"}) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(folder / name, ec))) return folder / name;
    }
    std::vector<fs::path> docs;
    DocumentFiles files(folder);
    while (auto p = next_document_file(files)) docs.push_back(*p);
    if (docs.empty()) return std::nullopt;
    return *std::min_element(docs.begin(), docs.end(),
                             [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

void set_merge_step_hook_for_tests(std::function<void(std::size_t)> hook) { merge_step_hook() = std::move(hook); }

Result<ImportResult> import_book(const BookTarget& book, const AllowSet& allow, const fs::path& library,
                                 const fs::path& records) {
    const auto candidates = archive_candidates(book, service_hosts().archive);
    std::string archive;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto got = fetch_capped(candidates[i], std::chrono::seconds(180), 256ull << 20, allow);
        if (auto* f = std::get_if<Fetched>(&got)) {
            archive = std::move(f->body);
            break;
        }
        const auto& e = std::get<FetchError>(got);
        if (e.kind != FetchError::Kind::NotFound) return Error{fetch_error_text(e)};
        if (i + 1 == candidates.size())
            return Error{"在 " + book.owner + "/" + book.repo + " 里找不到 " + book.branch.value_or("默认分支") + " 的内容"};
    }
    return import_book_archive(archive, book, library, records);
}

Result<ImportResult> import_book_archive(std::string_view archive, const BookTarget& book, const fs::path& library,
                                         const fs::path& records) {
    bool replaced = false;
    auto folder = repository_folder(library, book.owner, book.repo, replaced);
    if (!folder) return Error{folder.error()};
    // Unpacked aside in the library and put in place only whole, so a failed
    // import leaves no half book behind and an earlier import of it intact.
    // The lock outlives the undo, and the record of the staging folder both:
    // a start-up elsewhere leaves the folder alone until this import has put
    // everything back, and one after a kill still finds it.
    fs::path staging;
    struct Forget {
        const fs::path& staging;
        const fs::path& records;
        ~Forget() {
            if (!staging.empty()) forget_staging(staging, records);
        }
    } forget{staging, records};
    Fd lock;
    Rollback undo;
    if (auto ec = undo.make_folders(library)) return Error{"无法创建目录：" + ec.message()};
    // Moves work only within one file system: an earlier book in a folder on
    // another disk (a link or a mount) is staged inside that folder.
    fs::path staging_parent = library;
    struct stat lib_st {}, book_st {};
    if (::stat(library.c_str(), &lib_st) == 0 && ::stat(folder->c_str(), &book_st) == 0 &&
        lib_st.st_dev != book_st.st_dev)
        staging_parent = *folder;
    auto made = make_staging(staging_parent, *folder, records);
    if (!made) return Error{made.error()};
    staging = *made;
    undo.made_tree(staging);
    lock = Fd(lock_staging(staging));
    MergeJournal journal;
    if (auto opened = journal.open(staging, *folder); !opened) return Error{opened.error()};
    const fs::path unpacked_at = fs::path(staging) / "book";
    auto unpacked = unpack_book(archive, unpacked_at);
    if (!unpacked) return Error{unpacked.error()};
    if (auto placed = place_book(unpacked_at, *folder, fs::path(staging) / "replaced", journal, undo); !placed)
        return Error{placed.error()};
    auto entry = find_book_entry(*folder);
    if (!entry)
        return Error{"这本书里没有找到能打开的 Markdown 文件（已解压 " + std::to_string(unpacked->files) + " 个文件）"};
    claim_repository_folder(*folder, book.owner, book.repo);
    // From here a kill leaves a staging folder that start-up only removes.
    if (auto kept = journal.done(); !kept) return Error{kept.error()};
    undo.keep();
    std::error_code ec;
    fs::remove_all(staging, ec);
    ImportResult r;
    r.path = *entry;
    r.root = *folder;
    r.kind = "book";
    r.title = book.repo;
    r.files = unpacked->files;
    r.skipped = unpacked->skipped;
    r.replaced = replaced;
    return r;
}

}  // namespace nw::import
