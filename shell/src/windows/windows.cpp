#include "windows/windows.hpp"

namespace nw {

std::string prepare_window(AppState& app, OpenTarget target) {
    std::string label = "doc-" + std::to_string(app.window_counter.fetch_add(1));
    std::lock_guard lk(app.windows_mutex);
    app.windows.insert_or_assign(label, WindowDocState(std::move(target)));
    return label;
}

void forget_window(AppState& app, const std::string& label) {
    std::lock_guard lk(app.windows_mutex);
    app.windows.erase(label);
}

bool has_windows(AppState& app) {
    std::lock_guard lk(app.windows_mutex);
    return !app.windows.empty();
}

}  // namespace nw
