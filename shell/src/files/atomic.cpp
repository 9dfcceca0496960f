#include "files/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "files/fd_io.hpp"
#include "files/io_error.hpp"

namespace nw {

namespace {

namespace fs = std::filesystem;

std::atomic<std::uint32_t> g_temp_counter{0};

// The umask without changing it: umask() can only be read by setting it, which
// would briefly give files created by other threads the wrong mode. The
// fallback for kernels without the "Umask:" line accepts that for an instant.
mode_t current_umask() {
    if (const Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)); fd) {
        std::string text;
        // What a failed read got is searched all the same; without the line the
        // fallback below answers.
        (void)read_to_end(fd.get(), text);
        const auto at = text.find("\nUmask:");
        if (at != std::string::npos) {
            char* end = nullptr;
            const long value = std::strtol(text.c_str() + at + 7, &end, 8);
            if (end != text.c_str() + at + 7) return static_cast<mode_t>(value) & 0777;
        }
    }
    static std::mutex m;
    std::lock_guard lock(m);
    const mode_t old = ::umask(077);
    ::umask(old);
    return old;
}

bool now_a_link(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Another program may have swapped the target for a link while we wrote; that
// explains the failure better than the errno does.
std::string failure_text(int dir, const char* name, int err) {
    if (now_a_link(dir, name)) return std::string(kLinkRefusedText);
    return io_error_text_errno(err);
}

// Makes the rename itself durable. Some file systems cannot sync a folder;
// the document is already safe by then, so failures are ignored.
void sync_folder(int dir) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string temp_file_name(std::string_view file_name, long pid, long nanos, std::uint32_t counter,
                           std::size_t max_bytes) {
    std::string tail = ".";
    tail += std::to_string(pid);
    tail += '-';
    tail += std::to_string(nanos);
    tail += std::to_string(counter);
    tail += kTempSuffix;

    std::string_view name = file_name;
    const std::size_t fixed = 1 + tail.size();
    if (fixed + name.size() > max_bytes) {
        std::size_t cut = max_bytes > fixed ? max_bytes - fixed : 0;
        // Never split a multi-byte character: back up to the start of the one cut through.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    std::string out = ".";
    out += name;
    out += tail;
    return out;
}

std::optional<std::string> write_atomic(const fs::path& target, std::string_view bytes, WriteMode mode) {
    const std::string& text = target.native();
    if (text.empty()) return io_error_text_errno(ENOENT);
    if (text.find('\0') != std::string::npos) return io_error_text_errno(EINVAL);
    const fs::path folder = target.parent_path();
    const Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return io_error_text_errno(errno);
    return write_atomic_at(dir.get(), target, bytes, mode);
}

std::optional<std::string> write_atomic_at(int dir, const fs::path& target, std::string_view bytes, WriteMode mode) {
    const std::string& text = target.native();
    if (text.empty() || !target.has_filename()) return io_error_text_errno(ENOENT);
    if (text.find('\0') != std::string::npos) return io_error_text_errno(EINVAL);
    const std::string name = target.filename().native();

    struct stat st {};
    bool exists = false;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = true;
        if (S_ISLNK(st.st_mode)) return std::string(kLinkRefusedText);
        if (S_ISDIR(st.st_mode)) return io_error_text_errno(EISDIR);
        // rename() would replace a 0444 file without asking, since only the
        // folder's permissions count; a read-only file is refused instead, as a
        // direct write would be.
        if (::faccessat(dir, name.c_str(), W_OK, 0) != 0 && (errno == EACCES || errno == EROFS)) {
            return io_error_text_errno(errno);
        }
    } else {
        const int err = errno;
        if (IoError::from_errno(err).kind != IoError::Kind::NotFound) return io_error_text_errno(err);
    }

    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
    const std::uint32_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string temp = temp_file_name(name, static_cast<long>(::getpid()), nanos, counter);

    // 0600 from the first byte: the bytes may be private, and a reader who opens
    // the file before a later chmod keeps its access.
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure_text(dir, name.c_str(), errno);

    mode_t wanted;
    if (mode == WriteMode::Private) {
        wanted = 0600;
    } else if (exists) {
        wanted = st.st_mode & 07777;
    } else {
        wanted = 0666 & ~current_umask();
    }
    // Owner first: a chown clears set-id bits that the chmod then restores.
    // Only root or a member of the group may do it; otherwise the new file is ours.
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        (void)::fchown(fd, st.st_uid, st.st_gid);
    }
    (void)::fchmod(fd, wanted);

    int err = write_all(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return failure_text(dir, name.c_str(), err);
    }
    sync_folder(dir);
    return std::nullopt;
}

}  // namespace nw
