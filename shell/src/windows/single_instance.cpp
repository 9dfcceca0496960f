/*
 * Keeps one running program per user over a Unix socket. `acquire` makes sure the socket's folder
 * is private, takes a file lock, and tries to connect; a live primary gets a length-prefixed JSON
 * frame and the launch gets back a null primary. Otherwise it clears any stale socket, binds and
 * listens, and builds an `InstanceChannel`. The channel records the socket file's identity and
 * starts a thread that polls the listener and a wake pipe. Each accepted peer of the same user is
 * read under one shared deadline, decoded and passed to the callback. The destructor signals the
 * pipe, joins the thread and unlinks the socket only if it is still the one it bound.
 */
#include "windows/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_limits.hpp"
#include "files/paths.hpp"

namespace nw {

namespace fs = std::filesystem;

namespace {

// How long a connected launch may take to deliver its message, and how long a
// launch waits for a busy primary to accept it.
constexpr long long kReadTimeoutMs = 2000;
// Applied through SO_SNDTIMEO, so a blocked send fails after this long. `kReadTimeoutMs` covers a
// connection's header and body together.
constexpr long kSendTimeoutSec = 5;

std::string sys_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Owns one descriptor, -1 meaning none, and closes it on destruction or `reset`. `release` gives
// it up without closing, as `acquire` does when passing the listener to the constructor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Steady clock, so read deadlines do not move when the wall clock is changed.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Anyone who can enter the folder can connect, and anyone who can write to it
// can put a socket of their own in our place, so it must be ours alone.
Status ensure_private_folder(const fs::path& dir) {
    // An existing entry is accepted here and judged by the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{sys_error("cannot create " + dir.string(), errno)};
    }
    struct stat st {};
    // `lstat`, so a symbolic link put in the folder's place fails the folder check instead of
    // being followed.
    if (::lstat(dir.c_str(), &st) != 0) return Error{sys_error("cannot inspect " + dir.string(), errno)};
    if (!S_ISDIR(st.st_mode)) return Error{dir.string() + " is not a folder"};
    if (st.st_uid != ::geteuid()) return Error{dir.string() + " belongs to another user"};
    if ((st.st_mode & 077) != 0) return Error{dir.string() + " is open to other users"};
    return ok_status();
}

// The path must leave room for the terminating NUL that the memset supplies, hence `>=`. A path
// exactly as long as `sun_path` is refused, and so is an empty one.
bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return true;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a
// SIGPIPE. A send timeout or a zero-byte send also returns false.
bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Non-UTF-8 text becomes an array of byte values, for example "a\xff" becomes [97,255], since the
// JSON dump would reject the raw bytes.
nlohmann::json encode_text(const std::string& text) {
    if (is_valid_utf8(text)) return text;
    nlohmann::json bytes = nlohmann::json::array();
    for (unsigned char c : text) bytes.push_back(static_cast<int>(c));
    return bytes;
}

// Inverse of `encode_text`. Any element that is not an unsigned integer up to 255 rejects the
// whole value, and an empty array gives an empty string.
std::optional<std::string> decode_text(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (!j.is_array()) return std::nullopt;
    std::string out;
    out.reserve(j.size());
    for (const auto& b : j) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

}  // namespace

// An empty or relative XDG_RUNTIME_DIR is ignored. The /tmp fallback is only usable because
// `acquire` refuses a folder that is not private to this user.
fs::path default_socket_path(const std::optional<std::string>& xdg_runtime_dir, uid_t uid) {
    if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
        return fs::path(*xdg_runtime_dir) / "local.tolva" / "instance.sock";
    }
    return fs::path("/tmp") / ("local.tolva-" + std::to_string(uid)) / "instance.sock";
}

fs::path default_socket_path() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    return default_socket_path(xdg ? std::optional<std::string>(xdg) : std::nullopt, ::getuid());
}

// The ordered JSON writes "cwd" before "args".
std::string encode_instance_message(const std::vector<std::string>& args, const fs::path& cwd) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : args) list.push_back(encode_text(a));
    nlohmann::ordered_json msg{{"cwd", encode_text(cwd.native())}, {"args", std::move(list)}};
    return msg.dump();
}

std::optional<std::pair<std::vector<std::string>, fs::path>> decode_instance_message(std::string_view body) {
    // A parse failure becomes a null value and fails the object check. A missing key, non-array
    // "args" or any undecodable entry rejects the whole message.
    const nlohmann::json j = parse_json_limited(body).value_or(nlohmann::json());
    if (!j.is_object() || !j.contains("cwd") || !j.contains("args") || !j["args"].is_array()) {
        return std::nullopt;
    }
    auto cwd = decode_text(j["cwd"]);
    if (!cwd) return std::nullopt;
    std::vector<std::string> args;
    for (const auto& a : j["args"]) {
        auto text = decode_text(a);
        if (!text) return std::nullopt;
        args.push_back(std::move(*text));
    }
    return std::make_pair(std::move(args), fs::path(std::move(*cwd)));
}

Result<InstanceChannel::Acquired> InstanceChannel::acquire(const fs::path& socket_path,
                                                           const std::vector<std::string>& args, const fs::path& cwd,
                                                           Callback on_message) {
    const fs::path dir = socket_path.parent_path();
    if (Status st = ensure_private_folder(dir); !st) return Error{st.error()};
    sockaddr_un addr{};
    if (!make_address(socket_path, addr)) return Error{"socket path too long: " + socket_path.string()};

    // Two launches at once must not both find the socket stale, both remove
    // it and both listen; the lock makes look-and-bind one step.
    Fd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Opened with O_NOFOLLOW. The lock is held until `lock` goes out of scope at return, so it
    // covers the connect, unlink, bind and listen.
    if (lock.get() < 0) return Error{sys_error("cannot open the instance lock", errno)};
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Error{sys_error("cannot take the instance lock", errno)};
    }

    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return Error{sys_error("cannot make a socket", errno)};
    // A primary that stopped accepting must not hang this launch forever.
    timeval tv{kSendTimeoutSec, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A successful connect means a primary is listening; the frame goes to it and this launch does
    // not listen.
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string body = encode_instance_message(args, cwd);
        // The receiver drops bodies past the same cap unread, so the launch fails here rather than
        // sending something that would be ignored.
        if (body.size() > kInstanceMessageCap) return Error{"the command line is too long to hand over"};
        // The frame is a 4-byte big-endian length and then the body: a 300-byte body starts with
        // bytes 0, 0, 1, 44.
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
        frame += body;
        if (!write_all(client.get(), frame)) return Error{sys_error("the running program did not take the hand-over", errno)};
        return Acquired{};
    }
    // `errno` is saved before any later call can overwrite it.
    const int err = errno;
    // Refused means a socket file exists with nobody listening. ENOENT means no file, so bind can
    // go ahead. Any other error ends the launch.
    if (err == ECONNREFUSED) {
        // Left behind by a program that ended without cleaning up.
        if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
            return Error{sys_error("cannot remove the stale socket", errno)};
        }
    } else if (err != ENOENT) {
        return Error{sys_error("cannot reach " + socket_path.string(), err)};
    }
    client.reset();

    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return Error{sys_error("cannot make a socket", errno)};
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return Error{sys_error("cannot bind " + socket_path.string(), errno)};
    }
    // If the permission change or `listen` fails, the socket is unlinked so no file is left
    // without a listener.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
        const int e = errno;
        ::unlink(socket_path.c_str());
        return Error{sys_error("cannot listen at " + socket_path.string(), e)};
    }
    std::unique_ptr<InstanceChannel> channel(new InstanceChannel(socket_path, listener.release(), std::move(on_message)));
    // A failed pipe leaves `wake_write_` at -1 with no thread. Returning here destroys the
    // channel, which closes the listener and unlinks the socket it recorded.
    if (channel->wake_write_ < 0) return Error{"cannot start the instance channel"};
    return Acquired{std::move(channel)};
}

InstanceChannel::InstanceChannel(fs::path path, int listen_fd, Callback on_message)
    : path_(std::move(path)), listen_fd_(listen_fd), on_message_(std::move(on_message)) {
    // The device and inode let the destructor tell this socket from a later primary's socket at
    // the same path.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;  // acquire() reports it; the destructor cleans up
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
    thread_ = std::thread([this] { serve(); });
}

// One byte on the pipe wakes `serve` or a `read_exact` in progress. Descriptors are closed only
// after the thread has joined.
InstanceChannel::~InstanceChannel() {
    if (thread_.joinable()) {
        const char stop = 1;
        while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : {listen_fd_, wake_read_, wake_write_}) {
        if (fd >= 0) ::close(fd);
    }
    // Remove only our own socket: a later primary may already have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

// Polls with no timeout. The wake pipe is checked before the listener, so a stop request wins over
// waiting connections. A poll error other than EINTR ends the thread.
void InstanceChannel::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        // Connections are taken one at a time, and each is closed when `conn` leaves scope after
        // `take_connection`.
        Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            // Out of descriptors: poll would report the same waiting peer at
            // once again, so back off instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Waits 100 ms but still watches the wake pipe, so the destructor is not delayed
                // by the back-off.
                pollfd wake{wake_read_, POLLIN, 0};
                if (::poll(&wake, 1, 100) > 0) return;
            }
            continue;
        }
        take_connection(conn.get());
    }
}

// Every poll waits only for what is left of the shared deadline. If the header took 1500 ms, the
// body gets 500. A timeout, stop request, peer close (recv of 0) or error returns false.
bool InstanceChannel::read_exact(int fd, char* buf, std::size_t n, long long deadline_ms) {
    std::size_t done = 0;
    while (done < n) {
        const long long left = deadline_ms - now_ms();
        if (left <= 0) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || fds[1].revents != 0) return false;
        const ssize_t got = ::recv(fd, buf + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void InstanceChannel::take_connection(int fd) {
    // The folder's mode already keeps other users out; the peer check is what
    // still holds if that folder is ever opened up. A hand-over grants the
    // receiving window access to whatever paths it names.
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer of another user, or a failed credential query, closes the connection unread.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;

    const long long deadline = now_ms() + kReadTimeoutMs;
    unsigned char head[4];
    if (!read_exact(fd, reinterpret_cast<char*>(head), sizeof head, deadline)) return;
    const std::size_t size = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                             (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    // An oversized length is rejected before the body buffer is allocated. A zero length reads an
    // empty body, which fails to decode and is dropped.
    if (size > kInstanceMessageCap) return;
    std::string body(size, '\0');
    if (!read_exact(fd, body.data(), size, deadline)) return;
    auto msg = decode_instance_message(body);
    if (!msg || !on_message_) return;
    try {
        // Runs on the channel thread, so the callback must hand work to other threads itself. Any
        // exception is swallowed.
        on_message_(std::move(msg->first), std::move(msg->second));
    } catch (...) {
        // A failing hand-over must not stop later launches from reaching us.
    }
}

}  // namespace nw
