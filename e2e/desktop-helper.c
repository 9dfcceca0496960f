/* Plays "another program" for e2e/desktop-drops.sh.
 *
 *   desktop-helper drag-source X Y URI...   a window at (X, Y) whose content
 *                                            drags the URIs as text/uri-list
 *   desktop-helper drag-source X Y --text T  the same, dragging only the text T
 *   desktop-helper close WINDOW-ID           asks a window to close, as a
 *                                            window manager's close button does
 *
 * The drag source prints "ready" once it is on screen, then "drag-end ACTION"
 * after each drag (the action the drop target settled on: copy, move, link or
 * none) and "deleted" if the target ever asks it to delete what was dragged.
 */
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { TARGET_URIS = 1, TARGET_TEXT = 2 };

static char** uris;
static const char* text;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer p) {
    (void)w, (void)c, (void)time, (void)p;
    if (info == TARGET_URIS) gtk_selection_data_set_uris(data, uris);
    else gtk_selection_data_set_text(data, text, -1);
}

static void on_end(GtkWidget* w, GdkDragContext* c, gpointer p) {
    (void)w, (void)p;
    GdkDragAction a = gdk_drag_context_get_selected_action(c);
    printf("drag-end %s\n", a == GDK_ACTION_COPY ? "copy" : a == GDK_ACTION_MOVE ? "move" : a == GDK_ACTION_LINK ? "link" : "none");
    fflush(stdout);
}

static void on_delete(GtkWidget* w, GdkDragContext* c, gpointer p) {
    (void)w, (void)c, (void)p;
    printf("deleted\n");
    fflush(stdout);
}

static gboolean on_shown(gpointer p) {
    (void)p;
    printf("ready\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static int drag_source(int argc, char** argv) {
    if (argc < 5) return 2;
    int x = atoi(argv[2]), y = atoi(argv[3]);
    GtkTargetEntry entries[2];
    int n = 0;
    if (strcmp(argv[4], "--text") == 0 && argc == 6) {
        text = argv[5];
        entries[n++] = (GtkTargetEntry){"text/plain;charset=utf-8", 0, TARGET_TEXT};
        entries[n++] = (GtkTargetEntry){"UTF8_STRING", 0, TARGET_TEXT};
    } else {
        uris = argv + 4;  /* argv ends with NULL */
        entries[n++] = (GtkTargetEntry){"text/uri-list", 0, TARGET_URIS};
    }

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
    gtk_window_move(GTK_WINDOW(win), x, y);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(win), box);
    /* Move is offered as a file manager offers it; a reader must not take it. */
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, entries, n, GDK_ACTION_COPY | GDK_ACTION_MOVE);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(box, "drag-data-delete", G_CALLBACK(on_delete), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    g_timeout_add(300, on_shown, NULL);
    gtk_main();
    return 0;
}

static int close_window(const char* id) {
    Display* d = XOpenDisplay(NULL);
    if (!d) return 1;
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = (Window)strtoul(id, NULL, 0);
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "close") == 0) return close_window(argv[2]);
    if (argc >= 2 && strcmp(argv[1], "drag-source") == 0) {
        gtk_init(&argc, &argv);
        return drag_source(argc, argv);
    }
    fprintf(stderr, "usage: desktop-helper drag-source X Y (URI...|--text TEXT) | close WINDOW-ID\n");
    return 2;
}
