#include "state/app_state.hpp"

namespace nw {

void rebase_window_paths(AppState& app, const std::string& label, const std::filesystem::path& old_path,
                         const std::filesystem::path& new_path) {
    std::lock_guard lock(app.windows_mutex);
    auto it = app.windows.find(label);
    // The window may have closed while the rename was in flight.
    if (it == app.windows.end()) return;
    rebase_window_doc(it->second, old_path, new_path);
}

}  // namespace nw
