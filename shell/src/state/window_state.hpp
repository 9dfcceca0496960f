#pragma once
// The shell's memory of one document window: the active tab's document inline,
// the other tabs by id, what the window was opened for and what it may touch.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "files/identity.hpp"
#include "state/fingerprint.hpp"

namespace nw {

namespace fs = std::filesystem;

// One inactive tab's document; every field optional.
struct TabState {
    std::optional<ContentFingerprint> saved;
    std::optional<FileIdentity> identity;
    std::optional<fs::path> doc_path;       // display form
    std::optional<fs::path> doc_canonical;  // canonical form
    std::optional<std::string> draft_id;
    bool operator==(const TabState&) const = default;
};

// What a new window is opened for.
struct OpenTarget {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct File {
        fs::path path;                    // display form
        std::optional<std::string> mode;  // only "source" is ever set
        bool operator==(const File&) const = default;
    };
    struct Folder {
        fs::path path;  // display form
        bool operator==(const Folder&) const = default;
    };
    struct Draft {
        std::string id;
        std::string content;
        bool operator==(const Draft&) const = default;
    };
    // A page that ended without being asked to is shown again: the window's
    // tabs as the shell last knew them, for the new page to bring back.
    struct RestoredTab {
        std::string id;                       // the page's own; empty when it never named the tab
        std::optional<fs::path> path;         // display form
        std::optional<std::string> draft_id;
        std::string content;                  // the draft's saved text
        bool operator==(const RestoredTab&) const = default;
    };
    struct Restore {
        std::vector<RestoredTab> tabs;        // in the order they were opened
        std::optional<std::string> active_tab;
        std::optional<fs::path> root;         // the open folder, display form
        bool operator==(const Restore&) const = default;
    };
    // Left behind once the page's first window_init has collected the target.
    struct Taken {
        bool operator==(const Taken&) const = default;
    };
    std::variant<None, File, Folder, Draft, Restore, Taken> v = None{};

    bool operator==(const OpenTarget&) const = default;
    bool is_none() const { return std::holds_alternative<None>(v); }
    bool is_taken() const { return std::holds_alternative<Taken>(v); }
    // The kind window_init reports: "empty", "file", "folder", "draft" or "restore".
    const char* kind() const;
};

// Opaque folder-watcher handle owned by the entry; defined by the watcher.
struct FolderWatcher;

struct WindowDocState {
    std::optional<ContentFingerprint> saved;          // active tab
    std::optional<double> zoom;                       // absent = 1.0
    std::optional<FileIdentity> identity;             // active tab
    std::shared_ptr<FolderWatcher> watcher;
    std::vector<fs::path> queued_paths;
    std::vector<fs::path> granted_folders;            // canonical
    std::vector<fs::path> granted_files;              // canonical
    std::optional<fs::path> doc_path;                 // active tab, display
    std::optional<fs::path> doc_canonical;            // active tab, canonical
    std::optional<fs::path> root_display;
    std::optional<fs::path> root_canonical;
    std::optional<std::string> draft_id;              // active tab
    std::optional<std::string> active_tab;
    std::optional<fs::path> picked_image;             // canonical
    OpenTarget pending;
    std::unordered_map<std::string, TabState> tabs;
    bool close_guard = false;
    // window_init calls so far: work started for an earlier page has nobody
    // to answer once this moves on.
    std::uint64_t page_starts = 0;

    WindowDocState() = default;
    explicit WindowDocState(OpenTarget target) : pending(std::move(target)) {}
};

// All of these expect the caller to hold the window-map lock.
TabState pack_active_tab(const WindowDocState& w);
void load_tab_state(WindowDocState& w, const TabState& t);
void save_active_tab(WindowDocState& w);
void switch_tab(WindowDocState& w, const std::string& tab_id);
// Moves one document's (display, canonical) pair after a rename on disk.
void rebase_path_pair(const fs::path& old_path, const fs::path& new_path,
                      std::optional<fs::path>& display, std::optional<fs::path>& canonical);
// The active document and every tab of one window; the open folder and grants stay.
void rebase_window_doc(WindowDocState& w, const fs::path& old_path, const fs::path& new_path);

}  // namespace nw
