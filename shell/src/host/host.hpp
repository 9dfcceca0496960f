#pragma once
// What the shell needs from the program that hosts its pages: native windows,
// events into pages, threads, and leaving. Command bodies, AppState and the
// dispatcher only ever see this interface; the desktop host (GTK + WebKit) and
// the browser host (loopback HTTP, tests only) implement it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace nw {

// Command bodies beyond these are refused by both hosts without being read
// whole: raw uploads as large as the export commands take, and JSON.
inline constexpr std::size_t kMaxRawBody = std::size_t{512} << 20;
inline constexpr std::size_t kMaxJsonBody = std::size_t{64} << 20;

struct WindowPoint {
    double x = 0, y = 0;
};

// A warning-style question with buttons of the caller's choosing.
struct MessageDialog {
    std::string title;
    std::string message;               // plain text, never markup
    std::vector<std::string> buttons;  // left to right
};

// One named entry of a picker's type list. Extensions are lower case without
// the dot and match in any letter case.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct PickRequest {
    bool folder = false;    // choose a folder instead of files
    bool multiple = false;  // several files at once
    std::optional<FileFilter> filter;
};

// The save dialog: where to write a new file.
struct SaveRequest {
    FileFilter filter;
    std::optional<std::filesystem::path> start_folder;  // the dialog's own default when absent
    std::string file_name;                              // proposed, editable by the user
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

    // --- dialogs and the desktop (worker threads) -----------------------------
    // Called from async-runtime or blocking-pool threads, never from the main
    // thread: the host shows the dialog or asks the window on its main thread
    // and the caller waits for the answer. Attached (transient and modal) to
    // the window `label` when it exists, shown unattached otherwise.

    // The pressed button's index; nullopt when the dialog was dismissed
    // without one (Escape, its close box, its window going away).
    virtual std::optional<std::size_t> ask(const std::string& label, const MessageDialog& dialog) = 0;
    // The entries chosen, in the picker's order: a local path for an entry on
    // the file system, its URI otherwise. Empty when cancelled.
    virtual std::vector<std::string> pick(const std::string& label, const PickRequest& request) = 0;
    // The location chosen in the save dialog, after the user agreed to replace
    // an existing file there: a local path, or its URI when it is not on the
    // file system. nullopt when cancelled.
    virtual std::optional<std::string> choose_save_path(const std::string& label, const SaveRequest& request) = 0;
    // nullopt when the window cannot be asked.
    virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;

    // Fire and forget (any thread); applied on the main thread, failures ignored.
    virtual void set_fullscreen(const std::string& label, bool fullscreen) = 0;
    virtual void set_zoom(const std::string& label, double factor) = 0;

    // Blocking-pool threads: these wait on other programs. False when it failed.
    // Opens `uri` with the user's default handler for it, never through a shell.
    virtual bool open_uri(const std::string& uri) = 0;
    // Shows an existing path selected in the file manager, or else opens the
    // folder it lies in; never opens the item itself.
    virtual bool reveal(const std::filesystem::path& path) = 0;

    // --- printing (main thread) -----------------------------------------------
    // Prints what the window's page shows through the system print dialog;
    // `done` runs on the main thread once the job has gone to the printer or
    // file, or the user cancelled (ok), or printing failed (its error text).
    virtual void print(const std::string& label, std::function<void(Status)> done) {
        (void)label;
        done(Error{"此窗口不能打印"});
    }

    // --- events (any thread) -----------------------------------------------
    // The page's listener receives `payload` itself, as data.
    virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual void emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;

    // --- the process ----------------------------------------------------------
    virtual void exit(int code) = 0;
};

}  // namespace nw
