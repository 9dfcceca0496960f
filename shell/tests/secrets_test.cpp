// The Secret Service calls' time limit: a call that does not answer in time
// is given up and cancelled, and the calls after it still run.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace nw::secrets
