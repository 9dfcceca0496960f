#pragma once
// Answers a test queued for the dialogs the shell will show next. A browser
// page has no native dialog, so the browser host's dialogs take the oldest
// queued answer instead of asking a person.
#include <deque>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace nw::browser {

class DialogAnswers {
public:
    void push(nlohmann::json answer) {
        std::lock_guard lk(m_);
        queue_.push_back(std::move(answer));
    }

    // The oldest queued answer, removed; nullopt when the test queued none.
    std::optional<nlohmann::json> take() {
        std::lock_guard lk(m_);
        if (queue_.empty()) return std::nullopt;
        nlohmann::json a = std::move(queue_.front());
        queue_.pop_front();
        return a;
    }

    std::size_t pending() const {
        std::lock_guard lk(m_);
        return queue_.size();
    }

private:
    mutable std::mutex m_;
    std::deque<nlohmann::json> queue_;
};

}  // namespace nw::browser
