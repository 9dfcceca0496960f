/* Watches what the X server shows in one rectangle of the screen: every
 * damage burst there is captured (XShm, else XGetImage) and reduced to one
 * hash and one "text-likeness" per pixel row, so a run can tell afterwards
 * when the pane first showed a new view's text and when it reached the
 * settled picture. Paint is read from the server, never from the page.
 *
 *   xpaint X Y W H [small]   (root coordinates; with small, damage the
 *                            size of a caret counts too: a few glyphs that
 *                            change, a count beside a field)
 *
 * Commands, one a line on standard input; each is answered with one line:
 *   mark [keep]        clocks start now; the current picture is the old one
 *                      (with keep: the old one stays the last mark's)
 *                      (answers "mark TEXTROWS")
 *   text ROWS MAX      answers "text MS" once a frame since mark shows at
 *                      least ROWS text-like rows and differs from the old
 *                      picture, "text -1" when none did within MAX ms
 *   settle QUIET MAX [ROWS [CHANGED]]
 *                      waits until the rectangle shows text (ROWS text-like
 *                      rows, by default a few lines' worth; with CHANGED 1,
 *                      text that differs from the old picture) and nothing but
 *                      a caret changed there for QUIET ms (at most until MAX ms after
 *                      mark), takes that picture as the settled one and
 *                      answers "settle first=MS back=MS last=MS ...":
 *                        first  the first frame with text (at least 2/5 of
 *                               the settled picture's text rows) that differs
 *                               from the old picture
 *                        back   the first frame from which on every frame
 *                               matches the settled picture
 *                        atblock  the first frame from which on the marker
 *                               band is at the top (0: it never left; -1:
 *                               the settled picture has it elsewhere or not)
 *                        band   where the band is in the settled picture
 *                        last   the last change seen
 *                      (-1 where there was none)
 *   boxdiff X0 Y0 X1 Y1  "boxdiff SHARE": the share of the pixels in that
 *                      box that differ now from the old picture
 *   band               "band Y": the marker band's top row now, -1 when none
 *   frames             one line a frame since mark: "frame t=MS text=ROWS
 *                      old=SHARE settled=SHARE diff=PIXELS step=PIXELS"
 *                      (shares of rows agreeing; grey pixels that differ
 *                      by more than a tint from the old picture and from the
 *                      frame before, as like counts them), then "end"
 *   type DELAY KEYSYM...  sends those keys (press and release, through
 *                      XTest) DELAY ms apart, and marks just before the last,
 *                      so the clocks start at its press; answers "type FIRST
 *                      LAST": when the first and the last were sent, on the
 *                      monotonic clock (no frames are recorded meanwhile)
 *   clock              "clock MARK": when the last mark was, on that clock
 *   like SINCE TOL     (small only) "like MS": the first frame since SINCE ms
 *                      after the mark that differs from the picture now in
 *                      at most TOL grey pixels, by more than a faint tint
 *                      (text; a coloured caret and its glow, sliding to
 *                      their place, are left out), -1 when none does
 *   save PATH          writes what the rectangle shows now as a PPM file
 *   quit
 * Frames are recorded all the time after a mark, whatever command waits.
 * XPAINT_DUMP=DIR keeps each recorded frame there (mMARK-fFRAME-tMS.ppm).
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

/* A row is text-like when its brightness jumps this often: glyph strokes do,
 * blank space, placeholders, borders and a caret do not. */
#define EDGE_STEP 48
#define TEXT_EDGES 8
/* A damage rectangle this small is a caret blinking (an editor repaints a box
 * around its caret), not a paint of the view. */
#define CARET_WIDTH 32
#define CARET_HEIGHT 96
/* Share of the non-blank rows that must agree for two pictures to match, and
 * that must differ for a picture to count as changed. */
#define SAME_SHARE 0.90
#define CHANGED_SHARE 0.30
#define MAX_FRAMES 40000
/* Fewer text rows than this is a line or two (a notice, a loading line), no view. */
#define MIN_TEXT_ROWS 40
/* The marker a run leaves at the top: a line of black squares, the one band of
 * rows in the documents where BAND_DARK pixels a row lie in dark runs of at
 * least DARK_RUN pixels (glyph strokes are thinner), BAND_ROWS rows on end. At
 * the top means its top row within BAND_TOP rows of the rectangle's: the
 * upper half, as the block left may be the one before the band, and a long
 * one (a view that lost the place shows no band at all). */
#define DARK_LUM 96
#define DARK_RUN 9
#define BAND_DARK 180
#define BAND_ROWS 6
#define BAND_TOP 350

typedef struct {
    double t;         /* ms since mark */
    int text_rows;
    int band;         /* top row of the marker band, -1 when none shows */
    uint64_t* hashes; /* one per row; 0 for a blank row */
    long diff;        /* grey pixels that differ from the old picture by more than a tint */
    long step;        /* the same against the frame recorded before */
    char* pixels;     /* the picture itself, kept for small rectangles only */
} Frame;

static Display* dpy;
static Window root;
static int rx, ry, rw, rh;
static XImage* img;
static XShmSegmentInfo shm;
static int use_shm;
static double t0;
static Frame old_frame, settled_frame;
static Frame* frames;
static int nframes;
static double last_change = -1;
static char* old_pixels; /* the old picture itself, for boxdiff */
static char* last_pixels; /* the last recorded frame's picture */
static int small_damage; /* damage the size of a caret counts too */
static KeyCode last_code;
static const char* dump_dir; /* XPAINT_DUMP=DIR: every recorded frame as a PPM file there */
static int marks;
static void save(const char* path);

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void capture(void) {
    if (use_shm) {
        if (!XShmGetImage(dpy, root, img, rx, ry, AllPlanes)) use_shm = 0;
    }
    if (!use_shm) {
        if (img) XDestroyImage(img);
        img = XGetImage(dpy, root, rx, ry, rw, rh, AllPlanes, ZPixmap);
    }
}

static inline int lum(const uint8_t* p) { return (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8; }

/* Reduces the captured picture: per row an FNV hash (0 when the row is one
 * colour) and whether it looks like text. */
static int reduce(uint64_t* hashes, int* band) {
    int text_rows = 0, run = 0;
    *band = -1;
    for (int y = 0; y < rh; y++) {
        const uint8_t* row = (const uint8_t*)img->data + (size_t)y * img->bytes_per_line;
        uint64_t h = 1469598103934665603ULL;
        int edges = 0, dark = 0, dark_run = 0, uniform = 1, prev = lum(row);
        uint32_t first = *(const uint32_t*)row & 0xffffff;
        for (int x = 0; x < rw; x++) {
            uint32_t px = *(const uint32_t*)(row + 4 * x) & 0xffffff;
            h = (h ^ px) * 1099511628211ULL;
            if (px != first) uniform = 0;
            int l = lum(row + 4 * x);
            if (abs(l - prev) >= EDGE_STEP) edges++;
            if (l < DARK_LUM) {
                if (++dark_run == DARK_RUN) dark += DARK_RUN;
                else if (dark_run > DARK_RUN) dark++;
            } else {
                dark_run = 0;
            }
            prev = l;
        }
        run = dark >= BAND_DARK ? run + 1 : 0;
        if (run == BAND_ROWS && *band < 0) *band = y - BAND_ROWS + 1;
        hashes[y] = uniform ? 0 : (h | 1);
        if (edges >= TEXT_EDGES) text_rows++;
    }
    return text_rows;
}

static void take(Frame* f, double t) {
    capture();
    f->t = t;
    if (!f->hashes) f->hashes = malloc(sizeof(uint64_t) * rh);
    f->text_rows = reduce(f->hashes, &f->band);
}

/* Share of the rows non-blank in either picture that agree. */
static double same_share(const Frame* a, const Frame* b) {
    int counted = 0, same = 0;
    for (int y = 0; y < rh; y++) {
        if (!a->hashes[y] && !b->hashes[y]) continue;
        counted++;
        if (a->hashes[y] == b->hashes[y]) same++;
    }
    return counted ? (double)same / counted : 1.0;
}

static int at_top(const Frame* f) { return f->band >= 0 && f->band <= BAND_TOP; }

static inline int coloured(uint32_t px) {
    int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    int hi = r > g ? (r > b ? r : b) : (g > b ? g : b), lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    return hi - lo > 24;
}

/* Grey pixels of the picture captured now that differ from `pixels` by more than a tint. */
static long grey_pixels_differ(const char* pixels) {
    long n = 0;
    for (int y = 0; y < rh; y++)
        for (int x = 0; x < rw; x++) {
            size_t at = (size_t)y * img->bytes_per_line + 4 * (size_t)x;
            uint32_t a = *(const uint32_t*)(img->data + at) & 0xffffff, b = *(const uint32_t*)(pixels + at) & 0xffffff;
            n += a != b && !coloured(a) && !coloured(b) && abs(lum((const uint8_t*)&a) - lum((const uint8_t*)&b)) > 40;
        }
    return n;
}

static void record(double t) {
    if (nframes == MAX_FRAMES) return;
    Frame* f = &frames[nframes];
    take(f, t);
    /* Identical pictures in a row are one frame: the first is when it showed. */
    if (nframes > 0 && frames[nframes - 1].text_rows == f->text_rows && frames[nframes - 1].band == f->band &&
        memcmp(frames[nframes - 1].hashes, f->hashes, sizeof(uint64_t) * rh) == 0)
        return;
    f->diff = grey_pixels_differ(old_pixels);
    f->step = grey_pixels_differ(nframes > 0 ? last_pixels : old_pixels);
    memcpy(last_pixels, img->data, (size_t)img->bytes_per_line * rh);
    if (small_damage) {
        if (!f->pixels) f->pixels = malloc((size_t)img->bytes_per_line * rh);
        memcpy(f->pixels, img->data, (size_t)img->bytes_per_line * rh);
    }
    nframes++;
    last_change = t;
    if (dump_dir) {
        char path[4096];
        snprintf(path, sizeof path, "%s/m%03d-f%03d-t%05.0f.ppm", dump_dir, marks, nframes - 1, t);
        save(path);
    }
}

static int damage_event, stdin_open = 1;
static int trace; /* XPAINT_TRACE=1: every damage rectangle on stderr */
static Damage damage;

/* Handles the X events waiting; answers whether any damage outside a caret
 * touched the rectangle. */
static int drain(void) {
    int relevant = 0;
    while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != damage_event + XDamageNotify) continue;
        XserverRegion parts = XFixesCreateRegion(dpy, NULL, 0);
        XDamageSubtract(dpy, damage, None, parts);
        int n = 0;
        XRectangle* r = XFixesFetchRegion(dpy, parts, &n);
        for (int i = 0; i < n; i++) {
            if (trace) fprintf(stderr, "xpaint %.0f damage %d,%d %dx%d\n", now_ms() - t0, r[i].x, r[i].y, r[i].width, r[i].height);
            if (!small_damage && r[i].width <= CARET_WIDTH && r[i].height <= CARET_HEIGHT) continue;
            if (r[i].x + r[i].width <= rx || r[i].x >= rx + rw || r[i].y + r[i].height <= ry || r[i].y >= ry + rh) continue;
            relevant = 1;
        }
        if (r) XFree(r);
        XFixesDestroyRegion(dpy, parts);
    }
    return relevant;
}

static int first_text(int min_rows) {
    for (int i = 0; i < nframes; i++) {
        if (frames[i].text_rows < min_rows) continue;
        if (same_share(&frames[i], &old_frame) <= 1.0 - CHANGED_SHARE) return i;
    }
    return -1;
}

static void save(const char* path) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fprintf(f, "P6\n%d %d\n255\n", rw, rh);
    for (int y = 0; y < rh; y++)
        for (int x = 0; x < rw; x++) {
            const uint8_t* p = (const uint8_t*)img->data + (size_t)y * img->bytes_per_line + 4 * x;
            uint8_t rgb[3] = {p[2], p[1], p[0]};
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
}

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "small") == 0)) {
        fprintf(stderr, "usage: xpaint X Y W H [small]\n");
        return 2;
    }
    trace = getenv("XPAINT_TRACE") && strcmp(getenv("XPAINT_TRACE"), "1") == 0;
    dump_dir = getenv("XPAINT_DUMP");
    rx = atoi(argv[1]), ry = atoi(argv[2]), rw = atoi(argv[3]), rh = atoi(argv[4]);
    small_damage = argc == 6;
    dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "xpaint: no display\n");
        return 1;
    }
    int err;
    if (!XDamageQueryExtension(dpy, &damage_event, &err)) {
        fprintf(stderr, "xpaint: no DAMAGE extension\n");
        return 1;
    }
    int fmaj = 0, fmin = 0;
    XFixesQueryVersion(dpy, &fmaj, &fmin);
    root = DefaultRootWindow(dpy);
    if (DefaultDepth(dpy, DefaultScreen(dpy)) < 24) {
        fprintf(stderr, "xpaint: needs a 24-bit screen\n");
        return 1;
    }
    /* Drawing into any window shows as damage on the root when nothing composites. */
    damage = XDamageCreate(dpy, root, XDamageReportBoundingBox);
    if (XShmQueryExtension(dpy)) {
        img = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultDepth(dpy, DefaultScreen(dpy)), ZPixmap, NULL, &shm, rw, rh);
        shm.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
        shm.shmaddr = img->data = shmat(shm.shmid, NULL, 0);
        shm.readOnly = False;
        use_shm = shm.shmid >= 0 && XShmAttach(dpy, &shm);
        XSync(dpy, False);
        shmctl(shm.shmid, IPC_RMID, NULL);
        if (!use_shm) img = NULL;
    }
    frames = calloc(MAX_FRAMES, sizeof(Frame));
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");

    /* One loop for both: frames are recorded all the time after a mark,
     * whatever command is waiting. */
    char buf[8192];
    size_t have = 0;
    int xfd = ConnectionNumber(dpy);
    enum { NONE, TEXT, SETTLE } waiting = NONE;
    int min_rows = 0, settle_rows = MIN_TEXT_ROWS, settle_changed = 0, box[4];
    double quiet = 0, deadline = 0;
    int marked = 0, quit = 0;
    double like_since;
    long like_tol;
    while (!quit) {
        if (drain() && marked) {
            double t = now_ms() - t0;
            /* The burst goes on while the engine copies its tiles: catch its end. */
            usleep(2000);
            drain();
            record(t);
            continue;
        }
        if (waiting == TEXT) {
            int i = first_text(min_rows);
            if (i >= 0 || now_ms() >= deadline) {
                printf("text %.0f\n", i < 0 ? -1.0 : frames[i].t);
                waiting = NONE;
            }
        } else if (waiting == SETTLE) {
            double since = now_ms() - t0 - (last_change < 0 ? 0 : last_change);
            /* A blank pane is no settled view, however long it stays blank. */
            const Frame* now = nframes ? &frames[nframes - 1] : &old_frame;
            int shows_text = now->text_rows >= settle_rows &&
                             (!settle_changed || same_share(now, &old_frame) <= 1.0 - CHANGED_SHARE);
            if ((since >= quiet && shows_text) || now_ms() >= deadline) {
                int timedout = !(since >= quiet && shows_text);
                take(&settled_frame, now_ms() - t0);
                int changed = same_share(&settled_frame, &old_frame) <= 1.0 - CHANGED_SHARE;
                int rows = settled_frame.text_rows * 2 / 5;
                if (rows < MIN_TEXT_ROWS) rows = MIN_TEXT_ROWS;
                int first = changed ? first_text(rows) : -1;
                int back = -1;
                for (int i = nframes - 1; i >= 0 && same_share(&frames[i], &settled_frame) >= SAME_SHARE; i--) back = i;
                /* A view that looks like the old one shows no change of its own
                 * before it reaches its settled place. */
                if (first < 0 || (back >= 0 && frames[back].t < frames[first].t)) first = back;
                int atblock = -1;
                if (at_top(&settled_frame))
                    for (int i = nframes - 1; i >= 0 && at_top(&frames[i]); i--) atblock = i;
                double atblock_t = atblock >= 0 ? frames[atblock].t : at_top(&settled_frame) ? 0 : -1;
                printf("settle first=%.0f back=%.0f atblock=%.0f band=%d last=%.0f frames=%d rows=%d settled=%d old=%d changed=%d timedout=%d\n",
                       first < 0 ? -1.0 : frames[first].t, back < 0 ? -1.0 : frames[back].t, atblock_t, settled_frame.band,
                       last_change, nframes, rh, settled_frame.text_rows, old_frame.text_rows, changed, timedout);
                waiting = NONE;
            }
        }
        char* nl;
        while (waiting == NONE && (nl = memchr(buf, '\n', have))) {
            *nl = 0;
            char* line = buf;
            settle_rows = MIN_TEXT_ROWS;
            settle_changed = 0;
            int typing = strncmp(line, "type ", 5) == 0;
            double typed_first = 0;
            if (typing) {
                int delay = 0, off = 0, n = 0;
                KeyCode codes[256];
                sscanf(line, "type %d %n", &delay, &off);
                for (char* k = strtok(line + off, " "); k && n < 256; k = strtok(NULL, " ")) {
                    KeySym sym = XStringToKeysym(k);
                    codes[n] = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
                    if (!codes[n]) fprintf(stderr, "xpaint: no key %s\n", k);
                    else n++;
                }
                for (int i = 0; i < n - 1; i++) {
                    double at = now_ms();
                    if (i == 0) typed_first = at;
                    XTestFakeKeyEvent(dpy, codes[i], True, CurrentTime);
                    XTestFakeKeyEvent(dpy, codes[i], False, CurrentTime);
                    XFlush(dpy);
                    double wait = at + delay - now_ms();
                    if (wait > 0) usleep((useconds_t)(wait * 1000));
                }
                typing = n;
                last_code = n > 0 ? codes[n - 1] : 0;
            }
            if (typing > 0 || strncmp(line, "mark", 4) == 0) {
                for (int i = 0; i < nframes; i++) free(frames[i].hashes), frames[i].hashes = NULL;
                nframes = 0;
                last_change = -1;
                t0 = now_ms();
                marks++;
                /* "mark keep": the old picture stays the one of the mark before
                 * (a dialog opened since is no view). */
                if (strncmp(line, "mark keep", 9) != 0 || !old_frame.hashes) {
                    take(&old_frame, 0);
                    if (!old_pixels) old_pixels = malloc((size_t)img->bytes_per_line * rh);
                    if (!last_pixels) last_pixels = malloc((size_t)img->bytes_per_line * rh);
                    memcpy(old_pixels, img->data, (size_t)img->bytes_per_line * rh);
                }
                marked = 1;
                if (typing) {
                    /* The last key's clocks start at its press, after the old picture is taken. */
                    t0 = now_ms();
                    XTestFakeKeyEvent(dpy, last_code, True, CurrentTime);
                    XTestFakeKeyEvent(dpy, last_code, False, CurrentTime);
                    XFlush(dpy);
                    printf("type %.1f %.1f\n", typing > 1 ? typed_first : t0, t0);
                } else {
                    printf("mark %d\n", old_frame.text_rows);
                }
            } else if (strncmp(line, "type ", 5) == 0) {
                printf("error no keys\n");
            } else if (strncmp(line, "clock", 5) == 0) {
                printf("clock %.1f\n", t0);
            } else if (sscanf(line, "like %lf %ld", &like_since, &like_tol) == 2) {
                capture();
                int found = -1;
                for (int i = 0; i < nframes && found < 0; i++)
                    if (frames[i].pixels && frames[i].t >= like_since && grey_pixels_differ(frames[i].pixels) <= like_tol) found = i;
                printf("like %.0f\n", found < 0 ? -1.0 : frames[found].t);
            } else if (sscanf(line, "text %d %lf", &min_rows, &deadline) == 2) {
                deadline += t0;
                waiting = TEXT;
            } else if (sscanf(line, "settle %lf %lf %d %d", &quiet, &deadline, &settle_rows, &settle_changed) >= 2) {
                deadline += t0;
                waiting = SETTLE;
            } else if (sscanf(line, "boxdiff %d %d %d %d", &box[0], &box[1], &box[2], &box[3]) == 4) {
                capture();
                long differ = 0, n = 0;
                for (int y = box[1] < 0 ? 0 : box[1]; y < box[3] && y < rh; y++)
                    for (int x = box[0] < 0 ? 0 : box[0]; x < box[2] && x < rw; x++, n++) {
                        size_t at = (size_t)y * img->bytes_per_line + 4 * (size_t)x;
                        differ += (*(const uint32_t*)(img->data + at) & 0xffffff) != (*(const uint32_t*)(old_pixels + at) & 0xffffff);
                    }
                printf("boxdiff %.2f\n", n ? (double)differ / n : 0.0);
            } else if (strncmp(line, "band", 4) == 0) {
                Frame f = {0};
                take(&f, 0);
                printf("band %d\n", f.band);
                free(f.hashes);
            } else if (strncmp(line, "frames", 6) == 0) {
                for (int i = 0; i < nframes; i++)
                    printf("frame t=%.0f text=%d band=%d old=%.2f settled=%.2f diff=%ld step=%ld\n", frames[i].t, frames[i].text_rows, frames[i].band,
                           same_share(&frames[i], &old_frame), settled_frame.hashes ? same_share(&frames[i], &settled_frame) : -1.0,
                           frames[i].diff, frames[i].step);
                printf("end\n");
            } else if (strncmp(line, "save ", 5) == 0) {
                capture();
                save(line + 5);
                printf("saved\n");
            } else if (strncmp(line, "quit", 4) == 0) {
                quit = 1;
            } else {
                printf("error unknown command\n");
            }
            size_t used = (size_t)(nl - buf) + 1;
            memmove(buf, buf + used, have - used);
            have -= used;
        }
        if (quit) break;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(xfd, &fds);
        if (stdin_open) FD_SET(0, &fds);
        struct timeval tv = {0, 10000};
        XFlush(dpy);
        if (select(xfd + 1, &fds, NULL, NULL, &tv) > 0 && stdin_open && FD_ISSET(0, &fds)) {
            ssize_t n = read(0, buf + have, sizeof buf - 1 - have);
            if (n <= 0) stdin_open = 0, quit = waiting == NONE;
            else have += (size_t)n;
        }
        if (!stdin_open && waiting == NONE) break;
    }
    if (use_shm) XShmDetach(dpy, &shm), shmdt(shm.shmaddr);
    XCloseDisplay(dpy);
    return 0;
}
