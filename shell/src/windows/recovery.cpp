#include "windows/recovery.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "files/documents.hpp"
#include "files/drafts.hpp"
#include "windows/windows.hpp"

namespace nw {

OpenTarget::Restore restore_plan(const WindowDocState& w) {
    OpenTarget::Restore plan;
    plan.root = w.root_display;
    plan.active_tab = w.active_tab;
    auto add = [&](const std::string& id, const TabState& tab) {
        if (tab.doc_path || tab.draft_id) plan.tabs.push_back({id, tab.doc_path, tab.draft_id, {}});
    };
    for (const auto& [id, tab] : w.tabs) {
        // The map's copy of the active tab may be stale; the inline fields are current.
        if (id != w.active_tab) add(id, tab);
    }
    add(w.active_tab.value_or(std::string()), pack_active_tab(w));
    // The page numbers its tabs as it opens them; a tab it never named came last.
    std::stable_sort(plan.tabs.begin(), plan.tabs.end(), [](const auto& a, const auto& b) {
        if (a.id.empty() != b.id.empty()) return b.id.empty();
        const auto na = counted_number("tab-", a.id), nb = counted_number("tab-", b.id);
        return na != nb ? na < nb : a.id < b.id;
    });
    return plan;
}

void on_page_gone(Shell& shell, const std::string& label, bool reload) {
    AppState& app = *shell.app;
    std::optional<OpenTarget::Restore> plan;
    {
        std::lock_guard lk(app.windows_mutex);
        auto it = app.windows.find(label);
        if (it == app.windows.end()) return;
        it->second.close_guard = false;
        if (reload && it->second.pending.is_taken()) plan = restore_plan(it->second);
    }
    if (!plan) return;
    // The drafts as last saved: whatever was typed after that died with the page.
    std::erase_if(plan->tabs, [&](OpenTarget::RestoredTab& tab) {
        if (!tab.draft_id) return false;
        TextRead read = read_text_file(draft_file_path(app.drafts_dir, *tab.draft_id), false);
        if (!read.error) {
            tab.content = std::move(read.text);
            return false;
        }
        tab.draft_id.reset();
        return !tab.path;
    });
    std::lock_guard lk(app.windows_mutex);
    auto it = app.windows.find(label);
    if (it != app.windows.end() && it->second.pending.is_taken()) it->second.pending = OpenTarget{std::move(*plan)};
}

bool restart_page(PageRestarts& r, long long now, long long settle, long long span, int max_restarts) {
    if (r.last != 0 && now - r.last < settle) return false;
    if (r.since == 0 || now - r.since > span) {
        r.since = now;
        r.count = 0;
    }
    if (r.count >= max_restarts) return false;
    r.last = now;
    ++r.count;
    return true;
}

}  // namespace nw
