/*
 * Stages, checks and installs a downloaded executable and restarts the program from it.
 * stage_package and read_staged_package store and reload the bytes in a given directory;
 * replace_executable checks them with is_native_executable and swaps them in for the path
 * running_executable reports; start_detached then launches that file in its own session with
 * kUpdatedFlag.
 */
#include "update/package.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/fd_io.hpp"

extern char** environ;

namespace nw {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine type known for this architecture"
#endif

}  // namespace

// Example: version "4.2.4" gives "update-4.2.4.bin".
std::string staged_package_name(std::string_view version) { return "update-" + std::string(version) + ".bin"; }

Result<fs::path> stage_package(const fs::path& dir, std::string_view version, std::string_view bytes) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return Error{dir.string() + ": " + errno_text(errno)};
    const std::string name = staged_package_name(version);
    // Removed first, so that whatever was planted under the name (a link
    // above all) is gone, and then created only if nothing is there.
    if (::unlinkat(d.get(), name.c_str(), 0) != 0 && errno != ENOENT) return Error{name + ": " + errno_text(errno)};
    // O_EXCL with O_NOFOLLOW fails if anything reappeared under the name after the unlink; the
    // file is readable and writable by its owner only.
    Fd f(::openat(d.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return Error{name + ": " + errno_text(errno)};
    int err = write_all(f.get(), bytes);
    if (!err && ::fsync(f.get()) != 0) err = errno;
    if (int c = f.close_now(); !err && c) err = c;
    // A failed write, fsync or close removes the partial file so no truncated package is left
    // staged.
    if (err) {
        ::unlinkat(d.get(), name.c_str(), 0);
        return Error{name + ": " + errno_text(err)};
    }
    return dir / name;
}

Result<std::string> read_staged_package(const fs::path& file) {
    OpenedFile opened = open_regular_read(file, false);
    // When the open gives no error code of its own, EINVAL is reported.
    if (!opened.fd) return Error{file.string() + ": " + errno_text(opened.error ? opened.error : EINVAL)};
    std::string bytes;
    if (int err = read_to_end(opened.fd.get(), bytes)) return Error{file.string() + ": " + errno_text(err)};
    return bytes;
}

bool is_native_executable(std::string_view bytes) {
    if (bytes.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr h;
    // Copied out because the byte buffer need not be aligned for the header struct.
    std::memcpy(&h, bytes.data(), sizeof h);
    // Accepts 64-bit little-endian ELF files of executable or shared-object type
    // (position-independent executables are the latter) built for the machine this code was
    // compiled for.
    return std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS64 &&
           h.e_ident[EI_DATA] == ELFDATA2LSB && (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == kMachine;
}

Result<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"/proc/self/exe: " + ec.message()};
    // The file was replaced or removed since this process started.
    if (exe.string().ends_with(" (deleted)")) return Error{exe.string()};
    return exe;
}

Status replace_executable(const fs::path& exe, std::string_view bytes) {
    if (!is_native_executable(bytes)) return Error{"the package is not an executable for this machine"};
    fs::path dir = exe.parent_path();
    // The temporary file sits in the same directory so the rename stays on one filesystem and
    // replaces the executable in one step; mkostemp rewrites tmpl in place, so tmpl then names the
    // created file.
    std::string tmpl = (dir / ".notewisp-update-XXXXXX").string();
    Fd f(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!f) return Error{"cannot write beside " + exe.string() + ": " + errno_text(errno)};
    int err = write_all(f.get(), bytes);
    if (!err && ::fchmod(f.get(), 0755) != 0) err = errno;
    // Flushed before the rename so the executable's name never points at data not yet on disk.
    if (!err && ::fsync(f.get()) != 0) err = errno;
    if (int c = f.close_now(); !err && c) err = c;
    if (!err && ::rename(tmpl.c_str(), exe.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmpl.c_str());
        return Error{"cannot replace " + exe.string() + ": " + errno_text(err)};
    }
    // The rename itself must survive a crash too.
    if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
    return ok_status();
}

Status start_detached(const fs::path& exe) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attr) != 0) return Error{"cannot start " + exe.string()};
    posix_spawn_file_actions_init(&actions);
    // The child gets a new session, an empty signal mask and every signal at its default, whatever
    // this process had blocked or ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Listening sockets and the single-instance channel stay with this process.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string path = exe.string(), flag(kUpdatedFlag);
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number directly instead of setting errno; the child is started
    // and not waited for.
    int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err) return Error{"cannot start " + path + ": " + errno_text(err)};
    return ok_status();
}

}  // namespace nw
