// The Secret Service calls' time limit: a call that does not answer in time
// is given up and cancelled, and the calls after it still run.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "secrets/secret_service.hpp"

namespace nw::secrets {
namespace {

using namespace std::chrono_literals;

TEST(SecretServiceCalls, AnUnansweredCallEndsAtItsLimitIsCancelledAndTheNextStillRuns) {
    std::atomic<bool> saw_cancel{false};
    const auto started = std::chrono::steady_clock::now();
    const Outcome stuck = run_limited(
        [&](GCancellable* c) {
            // Stands in for a bus that never answers: only the cancel ends it.
            for (int i = 0; i < 1000 && !g_cancellable_is_cancelled(c); ++i) std::this_thread::sleep_for(10ms);
            saw_cancel = g_cancellable_is_cancelled(c);
            return Outcome::Done;
        },
        Limit{200});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stuck, Outcome::TimedOut);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);

    // Runs once the stuck call has seen its cancel and ended.
    const Outcome next = run_limited([](GCancellable*) { return Outcome::Missing; }, Limit{5000});
    EXPECT_EQ(next, Outcome::Missing);
    EXPECT_TRUE(saw_cancel);
}

TEST(SecretServiceCalls, AnAnswerWithinTheLimitIsPassedOn) {
    for (Outcome o : {Outcome::Done, Outcome::Missing, Outcome::Refused})
        EXPECT_EQ(run_limited([o](GCancellable*) { return o; }, Limit{5000}), o);
}

// A private session bus with the stand-in Secret Service on it, answering
// every call past the session with the error a bus sends for a call that
// timed out. Stopped with the test.
class StandInBus {
public:
    StandInBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c",
                     "echo \"bus $DBUS_SESSION_BUS_ADDRESS\"; exec \"$0\" no-reply", NW_SECRET_STANDIN, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* lines = ::fdopen(out[0], "r");
        char line[512];
        while (lines && std::fgets(line, sizeof line, lines)) {
            std::string text(line);
            if (text.ends_with('\n')) text.pop_back();
            if (text.starts_with("bus ")) address_ = text.substr(4);
            if (text == "ready") break;
        }
        // Its later lines (the calls) go to a pipe nobody reads; they are few.
        reader_ = lines;
    }
    ~StandInBus() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_) std::fclose(reader_);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    FILE* reader_ = nullptr;
    std::string address_;
};

// The bus's own time-out (a call it gave up on) ends a call as a time-out,
// not as a refusal: the start stops there instead of asking again.
TEST(SecretServiceCalls, ABusTimeOutIsATimeOutNotARefusal) {
    StandInBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_TRUE(service_answers());
    EXPECT_EQ(lookup_secret("ai.apiKey", Limit{10000}).outcome, Outcome::TimedOut);
}

}  // namespace
}  // namespace nw::secrets
