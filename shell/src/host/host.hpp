#pragma once
// What the shell needs from the program that hosts its pages: native windows,
// events into pages, threads, and leaving. Command bodies, AppState and the
// dispatcher only ever see this interface; the desktop host (GTK + WebKit) and
// the browser host (loopback HTTP, tests only) implement it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace nw {

struct WindowPoint {
    double x = 0, y = 0;
};

class Host {
public:
    virtual ~Host() = default;

    // --- threads -----------------------------------------------------------
    // Runs `fn` on the main thread (the event loop's), after what is queued.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // The async runtime: commands that wait on people, networks or big folders.
    virtual void run_async(std::function<void()> fn) = 0;
    // The blocking pool: window builds asked for while running, opening URLs.
    virtual void run_blocking(std::function<void()> fn) = 0;

    // --- windows (main thread only) ---------------------------------------
    // Builds the native window for a prepared label at `position` (logical
    // pixels), or centred when none is given. An error text when it fails.
    virtual Status build_window(const std::string& label, std::optional<WindowPoint> position) = 0;
    // Labels of the native windows, in creation order.
    virtual std::vector<std::string> window_labels() const = 0;
    virtual bool is_focused(const std::string& label) const = 0;
    // nullopt when the query fails.
    virtual std::optional<bool> is_minimised(const std::string& label) const = 0;
    virtual std::optional<WindowPoint> outer_position(const std::string& label) const = 0;  // physical pixels
    virtual std::optional<double> scale_factor(const std::string& label) const = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void unminimise_and_focus(const std::string& label) = 0;
    // A close request: goes through the window's close guard.
    virtual void request_close(const std::string& label) = 0;
    // Destroys the window at once, with no close request.
    virtual void destroy_window(const std::string& label) = 0;

    // --- events (any thread) -----------------------------------------------
    // The page's listener receives `payload` itself, as data.
    virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual void emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;

    // --- the process ----------------------------------------------------------
    virtual void exit(int code) = 0;
};

}  // namespace nw
