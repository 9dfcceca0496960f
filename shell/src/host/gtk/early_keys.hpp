#pragma once
// Keys pressed before a window's page listens for them.
//
// From the window's first frame until its page runs (the web process
// starting, the page's scripts arriving and starting), a key pressed in it
// reaches no script and is lost: the user who starts typing at once loses
// the first second of it. Until the page asks what its window is for
// (window_init, asked once the page holds keys itself), typing keys pressed
// in the window are kept here; then they are handed to the web view in
// order, where the page holds them for its editor like any key typed before
// the editor shows. The page's load event is too early a sign: its scripts
// may still be starting then, and the first key was lost. So is any request
// from the page: a script run in it from outside (the development command
// hook) calls the shell before the page's own scripts have started.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace nw::gtk {

// Call once the view is in the window, before its first load starts. Lives
// as long as the window; a page loaded again (after its process ended) holds
// the keys again until it asks window_init again.
void hold_early_keys(GtkWindow* window, WebKitWebView* view);

// The window's page has asked window_init: it listens for keys from now on.
void page_listens(GtkWindow* window);

}  // namespace nw::gtk
