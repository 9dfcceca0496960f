#include "import/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_limits.hpp"

namespace nw::import {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kJournal = "journal";

std::string system_message(int err) { return std::error_code(err, std::system_category()).message(); }

// A path inside the book as the record keeps it: relative, no "..".
bool plain_relative(const fs::path& rel) {
    if (rel.empty() || rel.is_absolute()) return false;
    for (const auto& part : rel)
        if (part == ".." || part == "." || part.empty()) return false;
    return true;
}

bool digits_only(const std::string& s) {
    return !s.empty() && s.size() < 12 && s.find_first_not_of("0123456789") == std::string::npos;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The journal is ours and holds one line per file of a book, at most 20,000
// of them; anything longer than this was not written by an import.
constexpr off_t kMaxJournalBytes = off_t{16} << 20;
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr off_t kMaxRecordBytes = 16 * 1024;

// A folder's path as records keep it and compare it: no "." or "..", no
// separator at the end (a library set as "/x/lib/" is the folder "/x/lib").
fs::path folder_key(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

// A book folder as a record may name it: directly in the library, by a plain
// name (never the library itself, nor a way out of it through "..").
bool book_in_library(const fs::path& book, const fs::path& library) {
    if (!book.is_absolute() || !book.has_filename()) return false;
    for (const auto& part : book.relative_path())
        if (part == ".." || part == "." || part.empty()) return false;
    return book.parent_path() == folder_key(library);
}

// A small file of ours, read without waiting on whatever stands at the name:
// a link is refused, and so is a FIFO or device (the open does not block on
// one, and only a regular file is read). Nothing when it is missing; an error
// when it cannot be taken as a file of ours.
struct SmallRead {
    bool missing = false;
    std::optional<std::string> text;  // none: not readable as a file of ours
};

SmallRead read_regular_at(int dir, const char* name, off_t cap) {
    SmallRead out;
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        out.missing = errno == ENOENT;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) {
        ::close(fd);
        return out;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(cap)) {
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.text = std::move(text);
    return out;
}

// The journal's steps, the first naming the book; none when it cannot be read
// as a journal of an import into `book`. The head is looked at before the rest
// is taken apart; a line cut short by the kill ends the record.
std::optional<std::vector<json>> read_journal(int staging, const fs::path& book) {
    SmallRead file = read_regular_at(staging, kJournal, kMaxJournalBytes);
    if (file.missing) return std::vector<json>{};  // killed before anything was moved
    if (!file.text) return std::nullopt;
    std::string_view rest = *file.text;
    std::vector<json> steps;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos || end > kMaxLineBytes) break;
        auto v = parse_json_limited(std::string(rest.substr(0, end)), 4);
        if (!v || !v->is_object()) break;
        if (steps.empty()) {
            const json& head = *v;
            if (!head.contains("book") || !head["book"].is_string() ||
                folder_key(head["book"].get<std::string>()) != book)
                return std::nullopt;
        }
        steps.push_back(std::move(*v));
        rest.remove_prefix(end + 1);
    }
    return steps;
}

// Puts one interrupted merge into `book` back. True when nothing of the old
// book is left only in the staging folder.
bool undo_merge(const fs::path& staging, const std::vector<json>& steps, const fs::path& book) {
    if (steps.empty()) return true;
    for (const json& step : steps)
        if (step.contains("done")) return true;  // the import was kept

    bool whole = true;
    for (auto it = steps.rbegin(); it + 1 < steps.rend(); ++it) {
        const json& step = *it;
        if (!step.contains("path") || !step["path"].is_string()) continue;
        const fs::path rel = fs::path(step["path"].get<std::string>());
        if (!plain_relative(rel)) continue;
        std::error_code ec;
        if (step.contains("aside") && step["aside"].is_string()) {
            const std::string kept = step["aside"].get<std::string>();
            if (!digits_only(kept)) continue;
            const fs::path from = staging / "replaced" / kept;
            if (!present(from)) continue;  // killed before it was set aside
            fs::rename(from, book / rel, ec);
            if (ec) {
                whole = false;
                std::fprintf(stderr, "import: 无法放回 %s：%s\n", (book / rel).c_str(), ec.message().c_str());
            }
        } else if (step.contains("added")) {
            // Only once it has left the staging folder is it the import's in the book.
            if (present(staging / "book" / rel) || !present(book / rel)) continue;
            fs::remove_all(book / rel, ec);
        }
    }
    return whole;
}

// True when the record is done with: the folder is gone or was put right.
bool recover_one(const fs::path& staging, const fs::path& book) {
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // an import still running in another process
        ::close(fd);
        return false;
    }
    bool done = false;
    if (auto steps = read_journal(fd, book); !steps) {
        std::fprintf(stderr, "import: 导入记录无法读取，已留下：%s\n", staging.c_str());
    } else if (undo_merge(staging, *steps, book)) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        done = !ec;
    }
    ::close(fd);
    return done;
}

// A record's file name: the random part of its staging folder's name.
bool record_name(std::string_view name) {
    return !name.empty() && name.size() <= 32 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
               std::string_view::npos;
}

std::string random_name() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::string out;
    for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

}  // namespace

MergeJournal::~MergeJournal() {
    if (fd_ >= 0) ::close(fd_);
}

Status MergeJournal::open(const fs::path& staging, const fs::path& book) {
    fd_ = ::open((staging / kJournal).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error{"无法写入文件：" + system_message(errno)};
    return line(json{{"book", book.string()}}.dump());
}

Status MergeJournal::set_aside(const std::string& kept, const fs::path& rel) {
    return line(json{{"aside", kept}, {"path", rel.string()}}.dump());
}

Status MergeJournal::added(const fs::path& rel) { return line(json{{"added", true}, {"path", rel.string()}}.dump()); }

Status MergeJournal::done() { return line(R"({"done":true})"); }

Status MergeJournal::line(const std::string& text) {
    // One write per line: a kill never leaves half a line before a whole one.
    const std::string out = text + "\n";
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{"无法写入文件：" + system_message(errno)};
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

int lock_staging(const fs::path& staging) {
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

fs::path staging_records_folder(const fs::path& data) { return data / "import-staging"; }

Result<fs::path> make_staging(const fs::path& parent, const fs::path& book, const fs::path& records) {
    std::error_code ec;
    fs::create_directories(records, ec);
    if (ec) return Error{"无法创建目录：" + ec.message()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = random_name();
        const fs::path staging = parent / (std::string(kStagingPrefix) + name);
        const fs::path at = records / name;
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Error{"无法写入文件：" + system_message(errno)};
        }
        const std::string text =
            json{{"staging", folder_key(staging).string()}, {"book", folder_key(book).string()}}.dump() + "\n";
        // On disk before the folder is: a folder with no record is never acted on.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        const int err = written ? 0 : (errno ? errno : EIO);
        ::close(fd);
        if (!written) {
            ::unlink(at.c_str());
            return Error{"无法写入文件：" + system_message(err)};
        }
        if (::mkdir(staging.c_str(), 0700) == 0) return staging;
        const int made = errno;
        ::unlink(at.c_str());
        if (made != EEXIST) return Error{"无法创建目录：" + system_message(made)};
    }
    return Error{"无法创建目录：" + system_message(EEXIST)};
}

void forget_staging(const fs::path& staging, const fs::path& records) {
    if (present(staging)) return;
    const std::string name = staging.filename().string();
    if (!name.starts_with(kStagingPrefix)) return;
    ::unlink((records / name.substr(kStagingPrefix.size())).c_str());
}

void recover_interrupted_imports(const fs::path& library, const fs::path& records) {
    const fs::path lib = folder_key(library);
    DIR* d = ::opendir(records.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (record_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    const int dir = ::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    for (const std::string& name : names) {
        SmallRead file = read_regular_at(dir, name.c_str(), kMaxRecordBytes);
        if (!file.text) continue;
        auto record = parse_json_limited(*file.text, 4);
        if (!record || !record->is_object() || !(*record)["staging"].is_string() || !(*record)["book"].is_string()) {
            ::unlinkat(dir, name.c_str(), 0);  // nothing can be done with it
            continue;
        }
        const fs::path staging((*record)["staging"].get<std::string>());
        const fs::path book((*record)["book"].get<std::string>());
        // Another library's (the setting changed since) waits for it to come back.
        if (!book_in_library(book, lib)) continue;
        if (staging.filename() != std::string(kStagingPrefix) + name ||
            (staging.parent_path() != lib && staging.parent_path() != book))
            continue;
        if (recover_one(staging, book)) ::unlinkat(dir, name.c_str(), 0);
    }
    ::close(dir);
}

}  // namespace nw::import
