#pragma once

namespace nw::gtk {

// Mirrors the desktop's light or dark preference (the settings portal's
// org.freedesktop.appearance color-scheme) into GTK's
// gtk-application-prefer-dark-theme, which WebKitGTK reports to pages as
// prefers-color-scheme, and keeps following it while the program runs.
// Without a session bus or a portal GTK's own setting stays as it is.
void follow_desktop_color_scheme();

}  // namespace nw::gtk
