#include "import/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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

// Puts one interrupted merge back. True when nothing of the old book is left
// only in the staging folder.
bool undo_merge(const fs::path& staging, const std::vector<json>& steps, const fs::path& library) {
    if (steps.empty() || !steps.front().is_object()) return true;
    const json& head = steps.front();
    if (!head.contains("book") || !head["book"].is_string()) return true;
    const fs::path book = fs::path(head["book"].get<std::string>()).lexically_normal();
    // The record may only speak of the book this staging folder served: the
    // folder it sits in, or a folder directly in the library.
    if (book != staging.parent_path().lexically_normal() && book.parent_path() != library.lexically_normal()) {
        std::fprintf(stderr, "import: 跳过了来历不明的导入记录：%s\n", staging.c_str());
        return false;
    }
    for (const json& step : steps)
        if (step.is_object() && step.contains("done")) return true;  // the import was kept

    bool whole = true;
    for (auto it = steps.rbegin(); it != steps.rend() - 1; ++it) {
        const json& step = *it;
        if (!step.is_object() || !step.contains("path") || !step["path"].is_string()) continue;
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

std::vector<json> read_journal(const fs::path& staging) {
    std::vector<json> steps;
    std::ifstream in(staging / kJournal);
    std::string line;
    while (std::getline(in, line)) {
        auto v = parse_json_limited(line, 4);
        if (!v) break;  // a line cut short by the kill ends the record
        steps.push_back(std::move(*v));
    }
    return steps;
}

void recover_one(const fs::path& staging, const fs::path& library) {
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // an import still running in another process
        ::close(fd);
        return;
    }
    if (undo_merge(staging, read_journal(staging), library)) {
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    ::close(fd);
}

// The staging folders directly in `dir`.
std::vector<fs::path> staging_in(const fs::path& dir, std::vector<fs::path>* folders) {
    std::vector<fs::path> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (name.starts_with(kStagingPrefix)) {
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                out.push_back(dir / e->d_name);
        } else if (folders && !name.starts_with(".") && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
                   S_ISDIR(st.st_mode)) {
            folders->push_back(dir / e->d_name);  // a book folder may be a link to another disk
        }
    }
    ::closedir(d);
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

void recover_interrupted_imports(const fs::path& library) {
    std::vector<fs::path> folders;
    for (const fs::path& s : staging_in(library, &folders)) recover_one(s, library);
    for (const fs::path& f : folders)
        for (const fs::path& s : staging_in(f, nullptr)) recover_one(s, library);
}

}  // namespace nw::import
