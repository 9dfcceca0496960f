#pragma once
// A window whose page ended without being asked to (the engine's process
// crashed or was killed): what becomes of its record, so that the window can
// show its tabs again, or at least close.
#include <string>

#include "dispatch/dispatch.hpp"
#include "state/window_state.hpp"

namespace nw {

// The window's tabs as its record holds them, in the order the page opened
// them; tabs holding neither a document nor a draft are left out, and draft
// texts are not read yet. Caller holds the window-map lock.
OpenTarget::Restore restore_plan(const WindowDocState& w);

// When a window's page has ended unasked: whether to show it again. Not when
// it ended within `settle` of the last time it was shown again, nor once it
// has been shown again `max_restarts` times within `span`; times are a
// monotonic clock's, any unit.
struct PageRestarts {
    long long last = 0;   // when it was last shown again; 0 never
    long long since = 0;  // start of the span `count` covers; 0 none yet
    int count = 0;
};
inline constexpr int kMaxPageRestarts = 3;
bool restart_page(PageRestarts& r, long long now, long long settle, long long span, int max_restarts = kMaxPageRestarts);

// The page of `label` has ended. Its close guard goes, since no page is left
// to answer a close request. With `reload`, the page that replaces it gets
// the window's tabs (documents, and drafts with their saved text) as its
// start-up target; a page that never collected its own target gets that one.
void on_page_gone(Shell& shell, const std::string& label, bool reload);

}  // namespace nw
