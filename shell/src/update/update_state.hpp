#pragma once
// Process-wide update bookkeeping. The feed check, download and install fill
// the slots; start-up and the exit handler only look at the flags and take the
// downloaded package.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace nw {

// A verified package waiting for the program to exit.
struct PendingUpdate {
    std::string version;
    std::optional<std::filesystem::path> staged_file;  // else kept in `bytes`
    std::string bytes;
};

struct UpdateState {
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> check_in_progress{false};
    std::atomic<bool> first_check_done{false};

    std::mutex downloaded_mutex;
    std::optional<PendingUpdate> downloaded;
};

}  // namespace nw
