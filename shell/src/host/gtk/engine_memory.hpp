// The web view settings that decide what a long document costs in memory.
// The desktop program and its benchmark host (src/host/bench) both apply
// them, so the benchmark's figures are the program's.
#pragma once

#include <webkit2/webkit2.h>

namespace nw::gtk {

/** Whether this machine has a GPU the engine could composite with (a DRM render node). */
bool has_render_node();

/**
 * Without a GPU the engine composites its layers in software all the same:
 * for a long document that holds about a hundred megabytes more and paints
 * no faster, so the view then draws without compositing.
 */
void apply_memory_settings(WebKitSettings* settings);

}  // namespace nw::gtk
