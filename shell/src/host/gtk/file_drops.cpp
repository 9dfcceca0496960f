#include "host/gtk/file_drops.hpp"

#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace nw::gtk {

namespace {

enum Sig { Motion, Leave, Drop, DataReceived, SigCount };
constexpr std::array<const char*, SigCount> kSignalNames = {"drag-motion", "drag-leave", "drag-drop",
                                                            "drag-data-received"};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* ctx) {
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

// Dropping here only ever reads the files. Moving is never accepted: a file
// manager deletes the originals after a successful move.
GdkDragAction reading_action(GdkDragContext* ctx) {
    const GdkDragAction offered = gdk_drag_context_get_actions(ctx);
    if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
    if (offered & GDK_ACTION_LINK) return GDK_ACTION_LINK;
    return GdkDragAction(0);
}

class FileDropTarget {
public:
    FileDropTarget(GtkWidget* view, FileDropHandlers handlers) : view_(view), h_(std::move(handlers)) {
        // WebKit connects its drop target when the view is made, and its
        // motion and drop handlers always claim the drag, so ours could never
        // run after them. They are kept blocked and given each drag that is
        // not ours by emitting the signal again with them unblocked.
        for (int s = 0; s < SigCount; ++s) {
            const guint id = g_signal_lookup(kSignalNames[s], GTK_TYPE_WIDGET);
            for (;;) {
                const gulong h = g_signal_handler_find(view_, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                       id, 0, nullptr, nullptr, nullptr);
                if (!h) break;
                g_signal_handler_block(view_, h);
                page_[s].push_back(h);
            }
        }
        if (page_[Motion].empty())
            std::fprintf(stderr, "NoteWisp: the web view has no drag handlers of its own; page drags may misbehave\n");
        ours_[Motion] = g_signal_connect(view_, "drag-motion", G_CALLBACK(&FileDropTarget::on_motion), this);
        ours_[Leave] = g_signal_connect(view_, "drag-leave", G_CALLBACK(&FileDropTarget::on_leave), this);
        ours_[Drop] = g_signal_connect(view_, "drag-drop", G_CALLBACK(&FileDropTarget::on_drop), this);
        ours_[DataReceived] = g_signal_connect(view_, "drag-data-received", G_CALLBACK(&FileDropTarget::on_data), this);
    }

    ~FileDropTarget() {
        if (leave_timer_) g_source_remove(leave_timer_);
        forget();
    }

    FileDropTarget(const FileDropTarget&) = delete;
    FileDropTarget& operator=(const FileDropTarget&) = delete;

private:
    enum class Owner { Deciding, Shell, Page };

    // --- handing a drag on to WebKit -------------------------------------------
    template <class... A>
    void to_page(Sig s, A... args) {
        for (gulong h : page_[s]) g_signal_handler_unblock(view_, h);
        g_signal_handler_block(view_, ours_[s]);
        g_signal_emit_by_name(view_, kSignalNames[s], args...);
        g_signal_handler_unblock(view_, ours_[s]);
        for (gulong h : page_[s]) g_signal_handler_block(view_, h);
    }
    gboolean motion_to_page(GdkDragContext* ctx, gint x, gint y, guint time) {
        gboolean handled = FALSE;
        to_page(Motion, ctx, x, y, time, &handled);
        return handled;
    }
    gboolean drop_to_page(GdkDragContext* ctx, gint x, gint y, guint time) {
        gboolean handled = FALSE;
        to_page(Drop, ctx, x, y, time, &handled);
        return handled;
    }

    // --- the drag being looked at ---------------------------------------------
    void forget() {
        if (ctx_) g_object_unref(ctx_);
        ctx_ = nullptr;
        paths_.clear();
        asked_ = dropped_ = false;
    }

    void begin(GdkDragContext* ctx, gint x, gint y, guint time) {
        forget();
        ctx_ = GDK_DRAG_CONTEXT(g_object_ref(ctx));
        x_ = x, y_ = y, time_ = time;
        // A drag that started in one of our web views is the page's own (its
        // text and block drags), even when it carries URIs.
        GtkWidget* source = gtk_drag_get_source_widget(ctx);
        if ((source && WEBKIT_IS_WEB_VIEW(source)) || !offers_uri_list(ctx)) {
            owner_ = Owner::Page;
            return;
        }
        // The list is needed to tell files from links, and to count them
        // while the drag hovers; until it comes the drag is not accepted.
        owner_ = Owner::Deciding;
        asked_ = true;
        gtk_drag_get_data(view_, ctx, uri_list_atom(), time);
    }

    // Finished before the shell acts, so that the other program is not kept
    // waiting while a large drop is read.
    void finish_drop(guint time) {
        std::vector<std::filesystem::path> paths = std::move(paths_);
        gtk_drag_finish(ctx_, TRUE, FALSE, time);
        forget();
        if (h_.dropped) h_.dropped(paths);
    }

    // GTK reports leaving before a drop, so the shell hears of a leave only
    // when no drop follows in the same turn of the loop.
    void leave_later() {
        if (leave_timer_) g_source_remove(leave_timer_);
        leave_timer_ = g_timeout_add(0, [](gpointer p) -> gboolean {
            auto* self = static_cast<FileDropTarget*>(p);
            self->leave_timer_ = 0;
            const bool told = self->owner_ == Owner::Shell;
            self->forget();
            if (told && self->h_.left) self->h_.left();
            return G_SOURCE_REMOVE;
        }, this);
    }
    void cancel_leave() {
        if (leave_timer_) g_source_remove(leave_timer_);
        leave_timer_ = 0;
    }

    // --- signal handlers -------------------------------------------------------
    static gboolean on_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
        auto* self = static_cast<FileDropTarget*>(p);
        if (ctx == self->ctx_) {
            self->cancel_leave();  // back over the view within the same drag
        } else {
            // A leave still pending belongs to an earlier drag: let it happen first.
            if (self->leave_timer_) {
                const bool told = self->owner_ == Owner::Shell;
                self->cancel_leave();
                self->forget();
                if (told && self->h_.left) self->h_.left();
            }
            self->begin(ctx, x, y, time);
        }
        switch (self->owner_) {
            case Owner::Page:
                return self->motion_to_page(ctx, x, y, time);
            case Owner::Deciding:
                self->x_ = x, self->y_ = y, self->time_ = time;
                gdk_drag_status(ctx, GdkDragAction(0), time);
                return TRUE;
            case Owner::Shell:
                gdk_drag_status(ctx, reading_action(ctx), time);
                return TRUE;
        }
        return TRUE;
    }

    static void on_leave(GtkWidget*, GdkDragContext* ctx, guint time, gpointer p) {
        auto* self = static_cast<FileDropTarget*>(p);
        if (ctx != self->ctx_) return self->to_page(Leave, ctx, time);
        if (self->owner_ == Owner::Page) self->to_page(Leave, ctx, time);
        self->leave_later();
    }

    static gboolean on_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
        auto* self = static_cast<FileDropTarget*>(p);
        if (ctx != self->ctx_) return self->drop_to_page(ctx, x, y, time);
        self->cancel_leave();
        switch (self->owner_) {
            case Owner::Page: {
                const gboolean handled = self->drop_to_page(ctx, x, y, time);
                self->forget();
                return handled;
            }
            case Owner::Deciding:
                // Dropped before the list came: the drop happens when it does.
                self->dropped_ = true;
                self->time_ = time;
                return TRUE;
            case Owner::Shell:
                self->finish_drop(time);
                return TRUE;
        }
        return TRUE;
    }

    static void on_data(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                        guint time, gpointer p) {
        auto* self = static_cast<FileDropTarget*>(p);
        if (ctx != self->ctx_ || !self->asked_) return self->to_page(DataReceived, ctx, x, y, data, info, time);
        self->asked_ = false;

        gchar** uris = gtk_selection_data_get_uris(data);
        self->paths_ = local_paths_of_uris(uris);
        g_strfreev(uris);

        if (self->paths_.empty()) {
            // Links, or files on another machine: not ours to open. A drop
            // already made cannot be replayed to WebKit in one piece, so it
            // is refused; otherwise WebKit takes the drag from here.
            self->owner_ = Owner::Page;
            if (self->dropped_) {
                gtk_drag_finish(ctx, FALSE, FALSE, self->time_);
                self->forget();
            } else {
                self->motion_to_page(ctx, self->x_, self->y_, self->time_);
            }
            return;
        }
        self->owner_ = Owner::Shell;
        if (self->h_.entered) self->h_.entered(self->paths_);
        if (self->dropped_) return self->finish_drop(self->time_);
        gdk_drag_status(ctx, reading_action(ctx), time);
    }

    GtkWidget* view_;
    FileDropHandlers h_;
    std::array<std::vector<gulong>, SigCount> page_;
    std::array<gulong, SigCount> ours_{};

    GdkDragContext* ctx_ = nullptr;  // the drag being looked at (a reference)
    Owner owner_ = Owner::Page;
    bool asked_ = false;    // our request for its URI list is on its way
    bool dropped_ = false;  // dropped while the list was still on its way
    gint x_ = 0, y_ = 0;    // its last position and time, for handing it on
    guint time_ = 0;
    std::vector<std::filesystem::path> paths_;
    guint leave_timer_ = 0;
};

}  // namespace

std::vector<std::filesystem::path> local_paths_of_uris(const char* const* uris) {
    std::vector<std::filesystem::path> out;
    if (!uris) return out;
    const char* own_host = g_get_host_name();
    for (const char* const* u = uris; *u; ++u) {
        gchar* host = nullptr;
        gchar* file = g_filename_from_uri(*u, &host, nullptr);
        // "file://otherhost/x" names a file on another machine, even when a
        // path of that name happens to exist here.
        const bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, own_host) == 0;
        if (file && local) out.emplace_back(file);
        g_free(file);
        g_free(host);
    }
    return out;
}

void intercept_file_drops(GtkWidget* web_view, FileDropHandlers handlers) {
    auto* target = new FileDropTarget(web_view, std::move(handlers));
    g_object_set_data_full(G_OBJECT(web_view), "nw-file-drops", target,
                           [](gpointer p) { delete static_cast<FileDropTarget*>(p); });
}

}  // namespace nw::gtk
