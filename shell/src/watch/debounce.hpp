#pragma once
#include "state/app_state.hpp"

namespace nw {

// Starts the thread that owns the receiving end of the watcher channel. It
// lives for the rest of the process. Returns false when the thread could not
// be started.
bool start_debounce_thread(WatchChannel::Receiver receiver);

}  // namespace nw
