#include "watch/debounce.hpp"

#include <system_error>
#include <thread>

namespace nw {

bool start_debounce_thread(WatchChannel::Receiver receiver) {
    try {
        std::thread([rx = std::move(receiver)]() mutable {
            // Reports are drained until the folder watcher grows its own
            // debouncing; the loop ends when every sender is gone.
            while (rx.recv()) {
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace nw
