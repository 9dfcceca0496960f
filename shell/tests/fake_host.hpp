#pragma once
// A Host that records what the shell asks of it. Work posted to the main
// thread or the async runtime waits until drain(); the blocking pool runs at
// once, since its callers wait for it. Dialogs take scripted answers. Events
// may come from any thread (the folder watcher's debounce thread sends them).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace nw::test {

class FakeHost : public Host {
public:
    struct Event {
        std::string label, name;
        nlohmann::ordered_json payload;
        bool operator==(const Event&) const = default;
        friend void PrintTo(const Event& e, std::ostream* os) {
            *os << e.label << " " << e.name << " " << e.payload.dump();
        }
    };
    struct Built {
        std::string label;
        std::optional<WindowPoint> position;
    };

    void run_on_main(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
    void run_async(std::function<void()> fn) override {
        ++async_started;
        queue.push_back(std::move(fn));
    }
    std::size_t async_started = 0;  // bodies handed to a worker rather than run on the main thread
    void run_blocking(std::function<void()> fn) override { fn(); }
    void drain() {
        while (!queue.empty()) {
            auto fn = std::move(queue.front());
            queue.pop_front();
            fn();
        }
    }

    Status build_window(const std::string& label, std::optional<WindowPoint> position) override {
        if (failing_builds.contains(label)) return Error{"no display"};
        labels.push_back(label);
        windows.push_back({label, position});
        if (centre) {
            // Where the built window went, as the system reports it: physical pixels.
            const WindowPoint at = position.value_or(*centre);
            positions[label] = {at.x * scale.value_or(1.0), at.y * scale.value_or(1.0)};
        }
        return ok_status();
    }
    std::vector<std::string> window_labels() const override { return labels; }
    bool is_focused(const std::string& label) const override { return focused.contains(label); }
    std::optional<bool> is_minimised(const std::string& label) const override {
        return minimised.contains(label) ? std::optional<bool>(true) : std::optional<bool>(false);
    }
    std::optional<WindowPoint> outer_position(const std::string& label) const override {
        auto it = positions.find(label);
        return it == positions.end() ? std::nullopt : std::optional<WindowPoint>(it->second);
    }
    std::optional<double> scale_factor(const std::string&) const override { return scale; }
    void set_title(const std::string& label, const std::string& title) override { titles[label] = title; }
    void unminimise_and_focus(const std::string& label) override { fronted.push_back(label); }
    void request_close(const std::string& label) override { close_requests.push_back(label); }
    void destroy_window(const std::string& label) override {
        std::erase(labels, label);
        destroyed.push_back(label);
    }
    void emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override {
        record({label, event, payload});
    }
    void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override { record({"*", event, payload}); }

    // The events so far, safe while another thread may still be emitting.
    std::vector<Event> events_now() const {
        std::lock_guard lk(events_mutex);
        return events;
    }
    // Waits until `done(events)` holds, or `limit` passes; the events seen last.
    template <class Pred>
    std::vector<Event> wait_for_events(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lk(events_mutex);
        events_cv.wait_for(lk, limit, [&] { return done(std::as_const(events)); });
        return events;
    }
    void exit(int code) override { exits.push_back(code); }

    // An empty script dismisses the dialog.
    std::optional<std::size_t> ask(const std::string& label, const MessageDialog& dialog) override {
        asked.push_back({label, dialog});
        if (presses.empty()) return std::nullopt;
        auto p = presses.front();
        presses.pop_front();
        return p;
    }
    std::vector<std::string> pick(const std::string& label, const PickRequest& request) override {
        pick_requests.push_back({label, request});
        if (picks.empty()) return {};
        auto p = std::move(picks.front());
        picks.pop_front();
        return p;
    }
    std::optional<std::string> choose_save_path(const std::string& label, const SaveRequest& request) override {
        save_requests.push_back({label, request});
        if (save_answers.empty()) return std::nullopt;
        auto a = std::move(save_answers.front());
        save_answers.pop_front();
        return a;
    }
    std::optional<bool> is_fullscreen(const std::string& label) override {
        if (fullscreen_query_fails) return std::nullopt;
        return fullscreen.contains(label) && fullscreen.at(label);
    }
    void set_fullscreen(const std::string& label, bool on) override { fullscreen[label] = on; }
    void set_zoom(const std::string& label, double factor) override { zooms.push_back({label, factor}); }
    bool open_uri(const std::string& uri) override {
        opened.push_back(uri);
        return true;
    }
    bool reveal(const std::filesystem::path& path) override {
        revealed.push_back(path);
        return true;
    }
    // Held until the test ends the print.
    void print(const std::string& label, std::function<void(Status)> done) override {
        prints.push_back({label, std::move(done)});
    }
    std::vector<std::pair<std::string, std::function<void(Status)>>> prints;

    std::deque<std::function<void()>> queue;
    std::vector<std::string> labels;  // native windows, in creation order
    std::vector<Built> windows;
    std::set<std::string> failing_builds, focused, minimised;
    std::map<std::string, WindowPoint> positions;
    // When set, built windows report their place: a centred one lands here (logical pixels).
    std::optional<WindowPoint> centre;
    std::optional<double> scale = 1.0;
    std::vector<Event> events;  // read it directly only when nothing emits from another thread
    mutable std::mutex events_mutex;
    mutable std::condition_variable events_cv;
    std::vector<std::string> fronted, close_requests;
    std::vector<int> exits;
    std::map<std::string, std::string> titles;
    std::vector<std::string> destroyed;

    struct Asked {
        std::string label;
        MessageDialog dialog;
    };
    struct Picking {
        std::string label;
        PickRequest request;
    };
    struct Saving {
        std::string label;
        SaveRequest request;
    };
    std::deque<std::optional<std::size_t>> presses;
    std::deque<std::vector<std::string>> picks;
    std::vector<Asked> asked;
    std::vector<Picking> pick_requests;
    std::deque<std::optional<std::string>> save_answers;  // none left: cancelled
    std::vector<Saving> save_requests;
    std::map<std::string, bool> fullscreen;
    bool fullscreen_query_fails = false;
    std::vector<std::pair<std::string, double>> zooms;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;

private:
    void record(Event e) {
        {
            std::lock_guard lk(events_mutex);
            events.push_back(std::move(e));
        }
        events_cv.notify_all();
    }
};

}  // namespace nw::test
