// A Secret Service that opens a session and then never answers: it takes the
// service's name on the session bus, answers OpenSession ("plain") and the
// property reads a client makes on connecting, and holds every other call
// unanswered for as long as it runs; with "no-reply" it answers them at once
// with the error a bus sends for a call that timed out. Prints "ready" once
// the name is its own, then the name of each call it did not serve.
// The keyring tests run it on a private bus.
#include <gio/gio.h>

#include <cstdio>

namespace {

bool g_no_reply = false;

const char* const kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "OpenSession") == 0) {
        const gchar* algorithm = nullptr;
        GVariant* input = nullptr;
        g_variant_get(params, "(&sv)", &algorithm, &input);
        g_variant_unref(input);
        if (g_strcmp0(algorithm, "plain") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "only plain");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
        return;
    }
    std::printf("%s\n", method);
    std::fflush(stdout);
    if (g_no_reply) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                                   "Did not receive a reply");
        return;
    }
    // Held: the caller waits until its own limit ends the call.
    g_object_ref(invocation);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
    return g_variant_new_objv(nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    g_no_reply = argc > 1 && g_strcmp0(argv[1], "no-reply") == 0;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "secret-standin: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &error)) {
        std::fprintf(stderr, "secret-standin: %s\n", error->message);
        return 1;
    }
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (owned) g_variant_get(owned, "(u)", &answer);
    if (answer != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "secret-standin: the service name is taken\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
