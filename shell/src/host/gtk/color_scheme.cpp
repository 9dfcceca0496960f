#include "host/gtk/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace nw::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// Long enough for a running portal, short enough not to hold the first window.
constexpr int kFirstReadTimeoutMs = 300;

// What GTK had before the portal spoke: "no preference" goes back to it.
gboolean initial_prefer_dark = FALSE;

void apply(GVariant* value) {
    // Read wraps the value in one more variant than ReadOne and the change signal.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(value);  // 0 none, 1 prefer dark, 2 prefer light
        gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : initial_prefer_dark;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    g_variant_unref(value);
}

GVariant* read_scheme(GDBusConnection* bus, const char* method) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kSettings, method,
                                                  g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kFirstReadTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                        gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
        apply(value);
    } else if (value) {
        g_variant_unref(value);
    }
}

}  // namespace

void follow_desktop_color_scheme() {
    // No session bus named: do not let GLib start one of its own.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &initial_prefer_dark, nullptr);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_signal_subscribe(bus, kPortalName, kSettings, "SettingChanged", kPortalPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &on_setting_changed, nullptr, nullptr);
    GVariant* value = read_scheme(bus, "ReadOne");
    if (!value) value = read_scheme(bus, "Read");
    apply(value);
    // The reference is kept on purpose: the subscription needs the connection for the life of the process.
}

}  // namespace nw::gtk
