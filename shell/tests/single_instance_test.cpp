/*
 * Tests the single-instance channel. A first launch acquires a Unix socket and becomes the
 * primary; later launches hand their arguments and working folder to it, and the primary passes
 * them to a callback on its own thread. Each test gets a fresh temporary root with the socket at
 * root/run/instance.sock. Inbox gathers those deliveries under a mutex so a test can wait for a
 * given count. Root-only cases switch to uid 65534 in a forked child to act as another user.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "windows/single_instance.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;

// The defaulted equality lets a test compare a whole list of deliveries in one EXPECT_EQ.
struct Handed {
    std::vector<std::string> args;
    fs::path cwd;
    bool operator==(const Handed&) const = default;
};

// Collects what the primary's thread delivers.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Handed> got;

    // Runs on the primary's thread; the lock keeps pushes apart from wait_for's read, and
    // notify_all wakes a waiting test after every delivery.
    InstanceChannel::Callback callback() {
        return [this](std::vector<std::string> args, fs::path cwd) {
            std::lock_guard lk(m);
            got.push_back({std::move(args), std::move(cwd)});
            cv.notify_all();
        };
    }
    // Returns a copy once n have arrived or ten seconds pass; on a timeout the shorter list makes
    // the caller's EXPECT_EQ fail instead of the test hanging.
    std::vector<Handed> wait_for(std::size_t n) {
        std::unique_lock lk(m);
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
        return got;
    }
};

struct SingleInstance : testing::Test {
    fs::path root, sock;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "nw-instance-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place; the run folder below it is left for acquire or the
        // test itself to create.
        root = mkdtemp(tmpl.data());
        sock = root / "run" / "instance.sock";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Given a callback, acquire must make this launch the primary; on failure the error is
    // recorded and null is returned so callers can ASSERT on it.
    std::unique_ptr<InstanceChannel> primary(Inbox& inbox) {
        auto r = InstanceChannel::acquire(sock, {"notewisp"}, "/", inbox.callback());
        if (!r) {
            ADD_FAILURE() << r.error();
            return nullptr;
        }
        EXPECT_FALSE(r->handed_over());
        return std::move(r->primary);
    }
    // A null callback marks a launch that expects to find a primary and hand over to it.
    void hand_over(const std::vector<std::string>& args, const fs::path& cwd) {
        auto r = InstanceChannel::acquire(sock, args, cwd, nullptr);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->handed_over());
    }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(SingleInstancePath, DefaultSocketPath) {
    // An empty or relative runtime folder falls back to the per-uid /tmp folder, exactly as when
    // none is given.
    EXPECT_EQ(default_socket_path(std::string("/run/user/1000"), 1000), "/run/user/1000/local.tolva/instance.sock");
    EXPECT_EQ(default_socket_path(std::nullopt, 1000), "/tmp/local.tolva-1000/instance.sock");
    EXPECT_EQ(default_socket_path(std::string(""), 7), "/tmp/local.tolva-7/instance.sock");
    EXPECT_EQ(default_socket_path(std::string("run/user/7"), 7), "/tmp/local.tolva-7/instance.sock");
}

TEST(SingleInstanceMessage, AnyBytesSurviveAndMalformedMessagesAreRejected) {
    // Holds a lone non-UTF-8 byte, an empty argument and valid multibyte UTF-8, and the folder
    // ends in byte 0xff; all must come back byte for byte.
    const std::vector<std::string> args{"notewisp", "a b.md", std::string("caf\xe9.md"), "", "\xe6\x96\x87.md"};
    const fs::path cwd(std::string("/home/\xff"));
    auto back = decode_instance_message(encode_instance_message(args, cwd));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, args);
    EXPECT_EQ(back->second, cwd);

    // Refused: empty or non-object text, a missing or non-array args, a non-string cwd, an inner
    // number list holding 256 or -1, and JSON cut off before its closing brace.
    for (const char* bad : {"", "[]", "{\"cwd\":\"/\"}", "{\"cwd\":\"/\",\"args\":\"x\"}",
                            "{\"cwd\":1,\"args\":[]}", "{\"cwd\":\"/\",\"args\":[[256]]}",
                            "{\"cwd\":\"/\",\"args\":[[-1]]}", "{\"cwd\":\"/\",\"args\":[\"x\"]"}) {
        EXPECT_FALSE(decode_instance_message(bad)) << bad;
    }
}

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsAndFolderToThePrimary) {
    Inbox inbox;
    auto first = primary(inbox);
    ASSERT_TRUE(first);
    // The run folder must be private to the owner (0700) and the socket read-write for the owner
    // only (0600).
    EXPECT_EQ(mode_of(sock.parent_path()), 0700u);
    EXPECT_EQ(mode_of(sock), 0600u);

    hand_over({"notewisp", "notes/a.md"}, "/home/ann/work");
    hand_over({"notewisp"}, "/");
    EXPECT_EQ(inbox.wait_for(2), (std::vector<Handed>{{{"notewisp", "notes/a.md"}, "/home/ann/work"},
                                                     {{"notewisp"}, "/"}}));

    // Stopping removes the socket; the next launch becomes the primary.
    first.reset();
    // symlink_status means even a dangling link at the path would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    Inbox next;
    EXPECT_TRUE(primary(next));
}

TEST_F(SingleInstance, AStaleSocketIsReplaced) {
    fs::create_directory(sock.parent_path());
    fs::permissions(sock.parent_path(), fs::perms::owner_all);
    {
        // A socket file whose program is gone: nobody accepts on it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        // Binding creates the socket file; closing without listening leaves that file on disk.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(sock));

    Inbox inbox;
    auto first = primary(inbox);
    ASSERT_TRUE(first);
    hand_over({"notewisp", "x.md"}, "/tmp");
    EXPECT_EQ(inbox.wait_for(1), (std::vector<Handed>{{{"notewisp", "x.md"}, "/tmp"}}));
}

TEST_F(SingleInstance, AFolderOthersCanReachIsRefused) {
    fs::create_directory(sock.parent_path());
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
    } cases[] = {{"open to the group", 0750, ::geteuid()}, {"open to all", 0777, ::geteuid()},
                 {"someone else's", 0700, 65534}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(sock.parent_path().c_str(), c.mode), 0);
        // A gid of -1 leaves the folder's group unchanged, so only the owner varies between cases.
        ASSERT_EQ(::chown(sock.parent_path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        auto r = InstanceChannel::acquire(sock, {"notewisp"}, "/", nullptr);
        // Each case must fail without creating a socket, even though the folder already exists.
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    }
}

TEST_F(SingleInstance, MalformedHandOversAreDroppedAndLaterOnesStillArrive) {
    Inbox inbox;
    auto first = primary(inbox);
    ASSERT_TRUE(first);

    auto send_raw = [&](const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The primary may hang up before taking everything; that is the point.
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::close(fd);
    };
    // A four-byte big-endian length, then the body; a two-byte body gets the prefix 00 00 00 02,
    // as in the hand-written sends below.
    auto frame = [](const std::string& body) {
        const auto n = static_cast<std::uint32_t>(body.size());
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} + body;
    };
    std::string oversized = encode_instance_message({"notewisp", std::string(kInstanceMessageCap, 'x')}, "/");
    ASSERT_GT(oversized.size(), kInstanceMessageCap);
    send_raw(frame(oversized));
    // The sending side checks the cap itself and fails instead of sending.
    EXPECT_FALSE(InstanceChannel::acquire(sock, {"notewisp", std::string(kInstanceMessageCap, 'x')}, "/", nullptr).ok())
        << "a launch does not send what the primary would drop";
    // The prefix announces 0x40 = 64 bytes but only 6 follow before the close.
    send_raw(std::string("\x00\x00\x00\x40", 4) + "{\"cwd\""); // ends early
    send_raw(std::string("\x00\x00\x00\x02", 4) + "[]");       // not a hand-over
    // Nested past the one JSON depth limit: dropped before the library parses it.
    send_raw(frame("{\"cwd\": \"/\", \"args\": " + std::string(50000, '[') + std::string(50000, ']') + "}"));
    // After every malformed frame above, a proper hand-over must still arrive and be the only
    // delivery.
    hand_over({"notewisp", "ok.md"}, "/");
    EXPECT_EQ(inbox.wait_for(1), (std::vector<Handed>{{{"notewisp", "ok.md"}, "/"}}));
}

// Child exit codes of connect_as_nobody().
constexpr int kConnectDenied = 10;   // the system refused the connection
constexpr int kClosedOnUs = 11;      // connected, then the primary hung up
constexpr int kOtherFailure = 12;

// Forks a child that becomes uid 65534 and tries to hand over a message.
int connect_as_nobody(const fs::path& sock) {
    // Framed the same way as frame() in the earlier test.
    const std::string body = encode_instance_message({"notewisp", "/etc/shadow"}, "/");
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} + body;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, since once the uid is dropped the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kOtherFailure);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::_exit(errno == EACCES ? kConnectDenied : kOtherFailure);
        }
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // A primary that neither answers nor hangs up makes recv fail with a timeout errno after
        // ten seconds, giving kOtherFailure instead of a blocked child.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        const ssize_t got = ::recv(fd, &c, 1, 0);
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? kClosedOnUs : kOtherFailure);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1, which matches none of the codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstance, OtherUsersCannotHandOver) {
    // setuid to another user in connect_as_nobody needs root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Inbox inbox;
    auto first = primary(inbox);
    ASSERT_TRUE(first);

    // The folders on the way are passable, but the private folder keeps the
    // other user away from the socket.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    // The root is opened to 0755 so that only the 0700 run folder stands between the other user
    // and the socket, and connect fails with EACCES.
    EXPECT_EQ(connect_as_nobody(sock), kConnectDenied);

    // With the folder and socket opened up, the primary's own check refuses.
    ASSERT_EQ(::chmod(sock.parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
    // With everything opened the connect succeeds, so kClosedOnUs shows that the primary checked
    // the peer and hung up rather than the system refusing.
    EXPECT_EQ(connect_as_nobody(sock), kClosedOnUs);

    // The primary served the refused connection first and is still serving.
    ASSERT_EQ(::chmod(sock.parent_path().c_str(), 0700), 0);
    // The run folder is back at 0700 before the owner's own hand-over, which must be delivered as
    // the only one.
    hand_over({"notewisp", "mine.md"}, "/");
    EXPECT_EQ(inbox.wait_for(1), (std::vector<Handed>{{{"notewisp", "mine.md"}, "/"}}));
}

}  // namespace
}  // namespace nw
