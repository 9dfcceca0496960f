#pragma once
// Window-addressed events on their way to server-sent-event streams.
//
// A window's events wait in its backlog while nobody listens, so a page that
// subscribes late (it always does: it loads after the shell built its window)
// still gets everything, in emission order. While streams are open, each of
// them gets every event; a test may listen beside the page.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nw::browser {

// One SSE message: "event: NAME\ndata: JSON\n\n" (the JSON on one line).
std::string sse_message(const std::string& event, const nlohmann::ordered_json& payload);

class EventStreams {
public:
    struct Subscriber;

    // The window exists from now on; events for it are kept.
    void open(const std::string& label);
    // The window is gone: its streams end and its backlog is dropped.
    void close(const std::string& label);

    // False when the window is not open (the event is dropped, as a native
    // host drops events for a window that does not exist).
    bool emit(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload);
    void emit_all(const std::string& event, const nlohmann::ordered_json& payload);

    // A new stream for an open window; it starts with the window's backlog.
    // nullptr when the window is not open.
    std::shared_ptr<Subscriber> subscribe(const std::string& label);
    // The stream ended. What it had not yet sent goes back to the backlog when
    // it was the window's last stream, so a page that reconnects still gets it.
    void unsubscribe(const std::shared_ptr<Subscriber>& sub);

    enum class Next { Messages, Idle, Ended };
    // Waits up to `wait` for messages for `sub`; on Messages, `out` holds them
    // concatenated and they count as taken.
    Next next(const std::shared_ptr<Subscriber>& sub, std::chrono::milliseconds wait, std::string& out);
    // A write failed: the taken text goes back to the front of the stream's queue.
    void give_back(const std::shared_ptr<Subscriber>& sub, std::string text);

    // Ends every stream (the process is leaving).
    void close_all();

private:
    struct Window {
        std::deque<std::string> backlog;
        std::vector<std::shared_ptr<Subscriber>> subscribers;
    };

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Window> windows_;
};

struct EventStreams::Subscriber {
    std::string label;
    std::deque<std::string> queue;
    bool ended = false;
};

}  // namespace nw::browser
