#pragma once
// A Host that records what the shell asks of it. Work posted to the main
// thread, the async runtime or the blocking pool waits until drain().
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace nw::test {

class FakeHost : public Host {
public:
    struct Built {
        std::string label;
        std::optional<WindowPoint> position;
        std::string title = "NoteWisp";
    };
    struct Event {
        std::string label;  // "*" for every window
        std::string name;
        nlohmann::json payload;
    };

    std::vector<Built> windows;  // live windows, creation order
    std::vector<Event> events;
    std::vector<std::string> focused_requests, close_requests, destroyed;
    std::optional<int> exit_code;
    std::string focused;  // label answering is_focused
    std::set<std::string> minimised;
    std::map<std::string, WindowPoint> positions;  // physical
    double scale = 1.0;
    std::optional<std::string> fail_build;  // error text for the next build

    void run_on_main(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
    void run_async(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
    void run_blocking(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }

    // Runs queued work, including work that queued work posts.
    void drain() {
        while (!queue_.empty()) {
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            fn();
        }
    }

    Status build_window(const std::string& label, std::optional<WindowPoint> position) override {
        if (fail_build) return Error{*std::exchange(fail_build, std::nullopt)};
        windows.push_back({label, position});
        return ok_status();
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (auto& w : windows) out.push_back(w.label);
        return out;
    }
    bool is_focused(const std::string& label) const override { return label == focused; }
    std::optional<bool> is_minimised(const std::string& label) const override { return minimised.count(label) > 0; }
    std::optional<WindowPoint> outer_position(const std::string& label) const override {
        auto it = positions.find(label);
        if (it == positions.end()) return std::nullopt;
        return it->second;
    }
    std::optional<double> scale_factor(const std::string&) const override { return scale; }
    void set_title(const std::string& label, const std::string& title) override {
        for (auto& w : windows)
            if (w.label == label) w.title = title;
    }
    void unminimise_and_focus(const std::string& label) override { focused_requests.push_back(label); }
    void request_close(const std::string& label) override { close_requests.push_back(label); }
    void destroy_window(const std::string& label) override {
        std::erase_if(windows, [&](const Built& b) { return b.label == label; });
        destroyed.push_back(label);
    }
    void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
        events.push_back({label, event, payload});
    }
    void emit_all(const std::string& event, const nlohmann::json& payload) override {
        events.push_back({"*", event, payload});
    }
    void exit(int code) override { exit_code = code; }

private:
    std::deque<std::function<void()>> queue_;
};

}  // namespace nw::test
