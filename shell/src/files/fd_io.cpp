#include "files/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace nw {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Fd::close_now() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

OpenedFile open_regular_read_at(int dir, const char* name, bool follow_links) {
    // O_NOCTTY: a terminal opened here, if only to be refused, must not
    // become the process's controlling terminal.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!follow_links) flags |= O_NOFOLLOW;
    OpenedFile out;
    Fd fd(::openat(dir, name, flags));
    if (!fd) {
        out.error = errno;
        return out;
    }
    if (::fstat(fd.get(), &out.st) != 0) {
        out.error = errno;
        return out;
    }
    if (S_ISREG(out.st.st_mode)) out.fd = std::move(fd);
    return out;
}

OpenedFile open_regular_read(const std::filesystem::path& path, bool follow_links) {
    return open_regular_read_at(AT_FDCWD, path.c_str(), follow_links);
}

OpenedFolder open_resolved_folder(const std::filesystem::path& canonical) {
    OpenedFolder out;
    if (!canonical.is_absolute()) {
        out.error = ENOENT;
        return out;
    }
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        out.error = errno;
        return out;
    }
    for (const std::filesystem::path& part : canonical.relative_path()) {
        if (part.empty() || part == ".") continue;
        // O_PATH with O_NOFOLLOW would hand back the link itself; O_DIRECTORY
        // then refuses it with ENOTDIR, told apart from a file below.
        Fd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int err = errno;
            struct stat st {};
            if (err == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            out.error = err;
            return out;
        }
        dir = std::move(next);
    }
    out.fd = std::move(dir);
    return out;
}

OpenedFile open_resolved_read(const std::filesystem::path& canonical) {
    OpenedFile out;
    if (!canonical.is_absolute() || !canonical.has_filename()) {
        out.error = ENOENT;
        return out;
    }
    OpenedFolder dir = open_resolved_folder(canonical.parent_path());
    if (dir.error) {
        out.error = dir.error;
        return out;
    }
    return open_regular_read_at(dir.fd.get(), canonical.filename().c_str(), false);
}

int read_resolved_file(const std::filesystem::path& canonical, std::string& out) {
    const OpenedFile file = open_resolved_read(canonical);
    if (file.error) return file.error;
    if (!file.fd) return EINVAL;
    if (file.st.st_size > 0) out.reserve(static_cast<std::size_t>(file.st.st_size));
    return read_to_end(file.fd.get(), out);
}

Fd create_new(int dir, const char* name) {
    // O_NOFOLLOW on top of O_EXCL says what is meant; O_EXCL alone already
    // fails on any link, which is what keeps a planted one from redirecting us.
    return Fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
}

int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // Linux moves at most about 2 GiB per call anyway; asking for less
        // keeps the count far from where ssize_t could not hold it.
        const ssize_t n = ::write(fd, p, std::min<std::size_t>(left, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Nothing written and no error would otherwise loop for ever.
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

ssize_t read_at(int fd, char* buf, std::size_t size, off_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int read_to_end(int fd, std::string& out) {
    std::vector<char> buf(kBlock);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            out.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

int copy_fd(int src, int dst) {
    std::vector<char> buf(kBlock);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = read_at(src, buf.data(), buf.size(), offset);
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (const int err = write_all(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return err;
        offset += n;
    }
}

void limit_mode_to(int fd, mode_t source_mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const mode_t narrowed = st.st_mode & source_mode & 0777;
    if (narrowed != (st.st_mode & 07777)) (void)::fchmod(fd, narrowed);
}

bool same_contents(int a, int b) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    // Read to the end of both rather than trusting the sizes: either may be
    // growing or shrinking while we look.
    std::vector<char> x(kBlock), y(kBlock);
    off_t offset = 0;
    for (;;) {
        const ssize_t m = read_at(a, x.data(), x.size(), offset);
        const ssize_t n = read_at(b, y.data(), y.size(), offset);
        if (m < 0 || n < 0 || m != n) return false;
        if (m == 0) return true;
        if (!std::equal(x.begin(), x.begin() + m, y.begin())) return false;
        offset += m;
    }
}

}  // namespace nw
