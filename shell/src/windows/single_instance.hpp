#pragma once
// One running program per user. The first launch listens on a Unix socket in a
// folder only this user can enter; a later launch hands its arguments and
// working folder to it over that socket and then exits.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace nw {

// Far above any real command line; a message past it is dropped unread.
inline constexpr std::size_t kInstanceMessageCap = std::size_t{1} << 20;

// $XDG_RUNTIME_DIR/local.tolva/instance.sock when that variable is set and
// absolute, else /tmp/local.tolva-<uid>/instance.sock.
std::filesystem::path default_socket_path(const std::optional<std::string>& xdg_runtime_dir, uid_t uid);
std::filesystem::path default_socket_path();  // from the process's environment

// The hand-over's body (without its 4-byte big-endian length): JSON
// {"cwd", "args"}. Text that is not UTF-8 travels as an array of byte values,
// so any file name survives the trip.
std::string encode_instance_message(const std::vector<std::string>& args, const std::filesystem::path& cwd);
std::optional<std::pair<std::vector<std::string>, std::filesystem::path>> decode_instance_message(
    std::string_view body);

class InstanceChannel {
public:
    // Called on the channel's own thread, once per accepted hand-over.
    using Callback = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

    struct Acquired {
        std::unique_ptr<InstanceChannel> primary;  // null when a running program took the hand-over
        bool handed_over() const { return !primary; }
    };

    // Becomes the primary (listening at `socket_path`, calling `on_message`
    // for every later launch) or, when a live primary answers there, sends it
    // `args` and `cwd`. An error when the folder is not private to this user,
    // the socket cannot be made, or the primary would not take the message.
    static Result<Acquired> acquire(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd, Callback on_message);

    ~InstanceChannel();  // stops the accept thread and removes the socket
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    const std::filesystem::path& socket_path() const { return path_; }

private:
    InstanceChannel(std::filesystem::path path, int listen_fd, Callback on_message);
    void serve();
    void take_connection(int fd);
    bool read_exact(int fd, char* buf, std::size_t n, long long deadline_ms);

    std::filesystem::path path_;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    Callback on_message_;
    std::thread thread_;
};

}  // namespace nw
