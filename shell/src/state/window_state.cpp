#include "state/window_state.hpp"

#include <type_traits>
#include <utility>

#include "files/paths.hpp"

namespace nw {

const char* OpenTarget::kind() const {
    return std::visit(
        [](const auto& t) -> const char* {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, File>) return "file";
            else if constexpr (std::is_same_v<T, Folder>) return "folder";
            else if constexpr (std::is_same_v<T, Draft>) return "draft";
            else if constexpr (std::is_same_v<T, Restore>) return "restore";
            // A target already collected reads as "nothing to open" if asked again.
            else return "empty";
        },
        v);
}

TabState pack_active_tab(const WindowDocState& w) {
    return TabState{w.saved, w.identity, w.doc_path, w.doc_canonical, w.draft_id};
}

void load_tab_state(WindowDocState& w, const TabState& t) {
    w.saved = t.saved;
    w.identity = t.identity;
    w.doc_path = t.doc_path;
    w.doc_canonical = t.doc_canonical;
    w.draft_id = t.draft_id;
}

void save_active_tab(WindowDocState& w) {
    if (!w.active_tab) return;
    w.tabs.insert_or_assign(*w.active_tab, pack_active_tab(w));
}

void switch_tab(WindowDocState& w, const std::string& tab_id) {
    if (!w.active_tab) {
        // The page may have shown a document before it told us about tabs; the
        // first tab it activates is that document, not a blank one.
        if (!w.tabs.contains(tab_id)) {
            w.tabs.insert_or_assign(tab_id, pack_active_tab(w));
            w.active_tab = tab_id;
            return;
        }
    } else if (*w.active_tab == tab_id) {
        save_active_tab(w);
        return;
    }

    save_active_tab(w);
    w.active_tab = tab_id;
    // Copy, not reference: the map entry is only a snapshot; the inline fields
    // become the live document until the next switch stores them back.
    const TabState next = w.tabs.try_emplace(tab_id).first->second;
    load_tab_state(w, next);
}

void rebase_path_pair(const fs::path& old_path, const fs::path& new_path, std::optional<fs::path>& display,
                      std::optional<fs::path>& canonical) {
    if (!display && !canonical) return;
    const fs::path& p = canonical ? *canonical : *display;
    std::optional<fs::path> r = rebase_prefix(p, old_path, new_path);
    if (!r) return;
    // Document paths always name files; one that no longer resolves to a file
    // keeps only its display form.
    canonical = canonical_file(*r);
    display = display_path(*r);
}

void rebase_window_doc(WindowDocState& w, const fs::path& old_path, const fs::path& new_path) {
    rebase_path_pair(old_path, new_path, w.doc_path, w.doc_canonical);
    for (auto& [id, tab] : w.tabs) rebase_path_pair(old_path, new_path, tab.doc_path, tab.doc_canonical);
    // The active tab's map copy may predate the rename; refresh it from the
    // inline fields just moved.
    save_active_tab(w);
}

}  // namespace nw
