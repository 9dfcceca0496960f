/*
 * Turns off the web view's hardware acceleration when /dev/dri holds no DRM render node; otherwise
 * the engine's own policy stands.
 */
#include "host/gtk/engine_memory.hpp"

#include <glib.h>

#include <cstring>

namespace nw::gtk {

bool has_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const gchar* name = g_dir_read_name(dir)) {
        // Seven is the length of "renderD", so any entry whose name starts with it counts.
        if (std::strncmp(name, "renderD", 7) == 0) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

void apply_memory_settings(WebKitSettings* settings) {
    if (!has_render_node()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace nw::gtk
