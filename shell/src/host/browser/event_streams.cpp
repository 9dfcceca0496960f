/*
 * Keeps one entry per open window, holding a backlog of formatted SSE messages plus the live
 * subscribers, all under one mutex. Emits fan out to every subscriber's queue, or pile into the
 * backlog while a window has none. A stream worker calls `next` in a loop, writes what it gets,
 * hands failed writes back with `give_back`, and calls `unsubscribe` when it stops. Closing sets
 * `ended` and wakes every waiting `next`.
 */
#include "host/browser/event_streams.hpp"

#include <algorithm>

namespace nw::browser {

std::string sse_message(const std::string& event, const nlohmann::ordered_json& payload) {
    // dump() escapes newlines inside strings, so the data stays on one line.
    using J = nlohmann::ordered_json;
    // An indent of -1 gives compact output, and the `replace` handler substitutes invalid UTF-8
    // with U+FFFD instead of throwing mid-emit.
    return "event: " + event + "\ndata: " + payload.dump(-1, ' ', false, J::error_handler_t::replace) + "\n\n";
}

void EventStreams::open(const std::string& label) {
    std::lock_guard lk(m_);
    // `try_emplace` leaves an existing entry alone, so opening a label twice keeps its backlog and
    // streams.
    windows_.try_emplace(label);
}

void EventStreams::close(const std::string& label) {
    {
        std::lock_guard lk(m_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Subscribers outlive the map entry through their shared_ptr; the flag is what tells their
        // `next` calls to stop.
        for (auto& s : it->second.subscribers) s->ended = true;
        windows_.erase(it);
    }
    cv_.notify_all();
}

void EventStreams::close_all() {
    {
        std::lock_guard lk(m_);
        for (auto& [label, w] : windows_)
            for (auto& s : w.subscribers) s->ended = true;
        windows_.clear();
    }
    cv_.notify_all();
}

bool EventStreams::emit(const std::string& label, const std::string& event,
                        const nlohmann::ordered_json& payload) {
    std::string msg = sse_message(event, payload);
    {
        std::lock_guard lk(m_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        Window& w = it->second;
        // With no listener, the message waits in the backlog; otherwise each listener gets its own
        // copy.
        if (w.subscribers.empty()) w.backlog.push_back(std::move(msg));
        else
            for (auto& s : w.subscribers) s->queue.push_back(msg);
    }
    cv_.notify_all();
    return true;
}

void EventStreams::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    std::string msg = sse_message(event, payload);
    {
        std::lock_guard lk(m_);
        for (auto& [label, w] : windows_) {
            if (w.subscribers.empty()) w.backlog.push_back(msg);
            else
                for (auto& s : w.subscribers) s->queue.push_back(msg);
        }
    }
    cv_.notify_all();
}

std::shared_ptr<EventStreams::Subscriber> EventStreams::subscribe(const std::string& label) {
    std::lock_guard lk(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    auto sub = std::make_shared<Subscriber>();
    sub->label = label;
    sub->queue = std::move(it->second.backlog);
    // A moved-from deque is only valid, not known empty, so it is cleared.
    it->second.backlog.clear();
    it->second.subscribers.push_back(sub);
    return sub;
}

void EventStreams::unsubscribe(const std::shared_ptr<Subscriber>& sub) {
    std::lock_guard lk(m_);
    auto it = windows_.find(sub->label);
    // Set before the lookup, so a stream whose window already closed still ends.
    sub->ended = true;
    if (it == windows_.end()) return;
    auto& subs = it->second.subscribers;
    subs.erase(std::remove(subs.begin(), subs.end(), sub), subs.end());
    if (subs.empty()) {
        auto& backlog = it->second.backlog;
        backlog.insert(backlog.begin(), std::make_move_iterator(sub->queue.begin()),
                       std::make_move_iterator(sub->queue.end()));
    }
    sub->queue.clear();
}

EventStreams::Next EventStreams::next(const std::shared_ptr<Subscriber>& sub, std::chrono::milliseconds wait,
                                      std::string& out) {
    std::unique_lock lk(m_);
    // The predicate guards against spurious wakeups; an `ended` already set returns at once.
    cv_.wait_for(lk, wait, [&] { return sub->ended || !sub->queue.empty(); });
    if (sub->ended) return Next::Ended;
    if (sub->queue.empty()) return Next::Idle;
    out.clear();
    for (auto& msg : sub->queue) out += msg;
    sub->queue.clear();
    return Next::Messages;
}

void EventStreams::give_back(const std::shared_ptr<Subscriber>& sub, std::string text) {
    std::lock_guard lk(m_);
    // Pushed to the front, the failed text is resent before anything emitted since.
    if (!sub->ended) sub->queue.push_front(std::move(text));
}

}  // namespace nw::browser
