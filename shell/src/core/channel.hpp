/*
 * A queue shared by any number of Senders and one Receiver through a reference-counted Shared
 * block. Each Sender that holds the block counts itself in `senders`. When the last one is
 * destroyed, the waiting Receiver wakes, drains what is left and then gets nullopt.
 */
#pragma once
// A many-producer, one-consumer channel. recv() returns nullopt once every
// sender is gone and the queue is drained.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace nw {

template <class T>
class Channel {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<T> q;
        int senders = 0;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { add(); }
        Sender(const Sender& o) : s_(o.s_) { add(); }
        // Takes its argument by value and swaps, so the old block's count drops when `o` is
        // destroyed at the end.
        Sender& operator=(Sender o) { std::swap(s_, o.s_); return *this; }
        ~Sender() {
            if (!s_) return;
            std::lock_guard lk(s_->m);
            // notify_all so a receiver blocked on an empty queue sees the count reach zero and
            // returns nullopt.
            if (--s_->senders == 0) s_->cv.notify_all();
        }
        // False when the channel has no sender side (default-constructed).
        bool send(T value) const {
            if (!s_) return false;
            { std::lock_guard lk(s_->m); s_->q.push_back(std::move(value)); }
            // The notify comes after the lock is released; one waiter is enough because there is
            // one consumer.
            s_->cv.notify_one();
            return true;
        }

    private:
        void add() { if (s_) { std::lock_guard lk(s_->m); ++s_->senders; } }
        std::shared_ptr<Shared> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        std::optional<T> recv() {
            std::unique_lock lk(s_->m);
            s_->cv.wait(lk, [&] { return !s_->q.empty() || s_->senders == 0; });
            if (s_->q.empty()) return std::nullopt;
            T v = std::move(s_->q.front());
            s_->q.pop_front();
            return v;
        }
        template <class Rep, class Period>
        std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
            std::unique_lock lk(s_->m);
            // nullopt here means either a timeout or a closed, drained channel; the caller cannot
            // tell which from the result.
            if (!s_->cv.wait_for(lk, d, [&] { return !s_->q.empty() || s_->senders == 0; })) return std::nullopt;
            if (s_->q.empty()) return std::nullopt;
            T v = std::move(s_->q.front());
            s_->q.pop_front();
            return v;
        }

    private:
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<Shared>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace nw
