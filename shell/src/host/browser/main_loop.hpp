#pragma once
// The browser host's main thread: one thread running queued closures in the
// order they were posted, until something asks the process to leave.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace nw::browser {

class MainLoop {
public:
    // From any thread. Closures posted after quit() are dropped: nothing runs
    // on a shell that is on its way out.
    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(m_);
            if (exit_code_) return;
            jobs_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

    // Runs on the calling thread (which becomes the main thread) until quit();
    // returns the exit code. The closure that calls quit() runs to its end.
    int run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return exit_code_ || !jobs_.empty(); });
                if (exit_code_) {
                    jobs_.clear();
                    return *exit_code_;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    // The first code wins; later calls change nothing.
    void quit(int code) {
        {
            std::lock_guard lk(m_);
            if (exit_code_) return;
            exit_code_ = code;
        }
        cv_.notify_all();
    }

    bool stopped() const {
        std::lock_guard lk(m_);
        return exit_code_.has_value();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::optional<int> exit_code_;
};

}  // namespace nw::browser
