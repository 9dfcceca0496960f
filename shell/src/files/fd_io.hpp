#pragma once
// Descriptor-level file work for the modules that copy, compare and read
// files themselves. Every loop here retries EINTR and short transfers, and
// failures come back as an errno so each caller keeps its own wording.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace nw {

// An open descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now: 0, or the errno close reported. Some file systems report a
    // failed write only here, so a file just written must be closed this way.
    int close_now();

private:
    int fd_ = -1;
};

// A file opened for reading only because it was a regular file.
struct OpenedFile {
    Fd fd;              // open only for a regular file
    int error = 0;      // the errno of a failed open or fstat
    struct stat st {};  // what fstat saw; with neither fd nor error, the kind that was refused
};

// Opens `name` (relative to the folder `dir`, or AT_FDCWD) for reading when
// it names a regular file. The open itself is non-blocking, so a FIFO or
// device put in a file's place is refused instead of holding up the caller;
// reads of a regular file never block, so the flag costs nothing after.
// `follow_links` false refuses a link at the last component with ELOOP.
OpenedFile open_regular_read_at(int dir, const char* name, bool follow_links = true);
OpenedFile open_regular_read(const std::filesystem::path& path, bool follow_links = true);

// The same for a canonical path (absolute, links already resolved), walking
// it one folder at a time without following any link: a path that names a
// link anywhere now was changed after it was resolved, and fails with ELOOP
// instead of reading whatever the link points at.
OpenedFile open_resolved_read(const std::filesystem::path& canonical);
// The folder `canonical` (absolute, links resolved), walked the same way and
// held open (O_PATH) for the *at() calls: the Fd, or the errno (ELOOP when a
// link stands anywhere on it now).
struct OpenedFolder {
    Fd fd;
    int error = 0;
};
OpenedFolder open_resolved_folder(const std::filesystem::path& canonical);
// The whole of the regular file at `canonical`, opened that way: 0, or the
// errno (EINVAL for anything but a regular file).
int read_resolved_file(const std::filesystem::path& canonical, std::string& out);

// A new file `name` in `dir` (or AT_FDCWD), open for writing, mode 0666 less
// the umask. Never an existing one, nor through a link, dangling or not:
// then the Fd is empty with errno EEXIST.
Fd create_new(int dir, const char* name);

// Writes all of `bytes`: 0, or the errno.
int write_all(int fd, std::string_view bytes);

// Up to `size` bytes at `offset`, fewer only at the end of the file; the
// count, or -1 with errno set. The descriptor's own offset is left alone.
ssize_t read_at(int fd, char* buf, std::size_t size, off_t offset);

// Appends what is left to read from `fd` to `out`: 0, or the errno, with what
// was read before the failure appended all the same.
int read_to_end(int fd, std::string& out);

// Copies all of `src`, from its start whatever its offset, to `dst`: 0, or the errno.
int copy_fd(int src, int dst);

// Drops from the open file `fd` every permission bit that `source_mode` lacks:
// a copy is never readable by more people than its source. Best effort.
void limit_mode_to(int fd, mode_t source_mode);

// True when both are regular files with the same bytes: the same file, or
// equal sizes and equal blocks read to the end of both. Anything that cannot
// be read counts as different.
bool same_contents(int a, int b);

}  // namespace nw
