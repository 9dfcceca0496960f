#pragma once
// Files dragged onto a web view from other programs.
//
// WebKit is a drop target of its own: handed a list of file URIs it lets the
// page see them and, on a drop outside an editable area, loads the first one.
// Here a drag that comes from outside this process and offers text/uri-list is
// taken away from WebKit before it sees it; once the list is read, a drag that
// holds local files goes to the shell (enter, drop, leave), and any other drag
// (text, links, the page's own block and selection drags) goes on to WebKit
// unchanged.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace nw::gtk {

struct FileDropHandlers {
    std::function<void(const std::vector<std::filesystem::path>&)> entered;
    std::function<void()> left;
    std::function<void(const std::vector<std::filesystem::path>&)> dropped;
};

// Call right after the web view is made, before anything else connects to its
// drag signals. Lives as long as the view.
void intercept_file_drops(GtkWidget* web_view, FileDropHandlers handlers);

// Local paths of a text/uri-list: file URIs on this machine only, in order.
std::vector<std::filesystem::path> local_paths_of_uris(const char* const* uris);

}  // namespace nw::gtk
