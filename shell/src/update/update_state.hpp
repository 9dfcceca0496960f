#pragma once
// Process-wide update bookkeeping. The feed check, download and install fill
// the slots; start-up and the exit handler only look at the flags and take the
// downloaded package. The two slots have a mutex each, held only to read,
// take or replace the slot, never together and never with the store lock.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nw {

// A release offered by the feed for this platform.
struct Release {
    std::string version;          // the parsed version's own text
    std::string current_version;  // the running version it was compared with
    std::optional<std::string> notes;
    std::string url;        // the package's address
    std::string signature;  // the feed's field: Base64 of the .minisig text
};

// A verified package waiting for the program to exit.
struct PendingUpdate {
    Release release;
    std::optional<std::filesystem::path> staged_file;  // else kept in `bytes`
    std::string bytes;
};

// Where the feed is and which key signs its packages. Release builds take
// these from their build settings; only test programs may point them at a
// loopback feed, which is also the one case where plain http is spoken.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public key file
    bool loopback_http = false;
    // A download that receives nothing for this long fails.
    long download_stall_ms = 30'000;
};

struct UpdateState {
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> check_in_progress{false};
    std::atomic<bool> first_check_done{false};
    // Set by update_cancel while a download runs; ends that download. A
    // cancel with no download running changes nothing, so a press that comes
    // just after a download ended never stops the next one.
    std::atomic<bool> download_cancel{false};
    std::mutex download_mutex;  // guards download_running and the setting of download_cancel
    bool download_running = false;

    std::mutex offered_mutex;
    std::optional<Release> offered;

    std::mutex downloaded_mutex;
    std::optional<PendingUpdate> downloaded;

    // Set by the main routine before start-up; read-only afterwards.
    UpdaterConfig config;
    // Run just before an installed update is started, so the new program does
    // not hand its launch over to this one (the single-instance channel).
    std::function<void()> before_relaunch;
};

}  // namespace nw
