#include "host/gtk/early_keys.hpp"

#include <vector>

namespace nw::gtk {

namespace {

// More than anyone types in the seconds a page takes to load; past it, keys
// are dropped rather than kept without bound.
constexpr std::size_t kMostHeld = 512;
constexpr const char* kKey = "nw-early-keys";

struct EarlyKeys {
    WebKitWebView* view = nullptr;
    bool listening = false;
    std::vector<GdkEvent*> held;

    ~EarlyKeys() {
        for (GdkEvent* e : held) gdk_event_free(e);
        if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
};

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* keys = static_cast<EarlyKeys*>(data);
    // A window whose view is gone (replaced by a notice) has no page to keep keys for.
    if (keys->listening || !keys->view || !is_typing_key(*event)) return FALSE;
    if (keys->held.size() < kMostHeld) keys->held.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    return TRUE;
}

void replay(EarlyKeys* keys) {
    std::vector<GdkEvent*> held;
    held.swap(keys->held);
    for (GdkEvent* press : held) {
        if (keys->view) {
            gtk_widget_event(GTK_WIDGET(keys->view), press);
            // Its own release went to the page while it was held; the page hears one after the press.
            GdkEvent* release = gdk_event_copy(press);
            release->type = GDK_KEY_RELEASE;
            gtk_widget_event(GTK_WIDGET(keys->view), release);
            gdk_event_free(release);
        }
        gdk_event_free(press);
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
    if (load == WEBKIT_LOAD_STARTED) static_cast<EarlyKeys*>(data)->listening = false;
}

}  // namespace

bool is_typing_key(const GdkEventKey& key) {
    if (key.state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) return false;
    switch (key.keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_BackSpace:
        case GDK_KEY_Delete:
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab:
            return true;
        default:
            return gdk_keyval_to_unicode(key.keyval) >= 0x20;
    }
}

void page_listens(GtkWindow* window) {
    auto* keys = static_cast<EarlyKeys*>(g_object_get_data(G_OBJECT(window), kKey));
    if (!keys || keys->listening) return;
    keys->listening = true;
    replay(keys);
}

void hold_early_keys(GtkWindow* window, WebKitWebView* view) {
    auto* keys = new EarlyKeys{};
    keys->view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&keys->view));
    g_object_set_data_full(G_OBJECT(window), kKey, keys, [](gpointer p) { delete static_cast<EarlyKeys*>(p); });
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), keys);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), keys);
}

}  // namespace nw::gtk
