#include "windows/drops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "files/fd_io.hpp"
#include "files/grants.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "windows/windows.hpp"

namespace nw {

namespace {

// Event payloads keep their keys in the order they are written.
using Payload = nlohmann::ordered_json;

// Drops from a desktop are absolute already; anything else (a test, a relative
// path handed over by some tool) is taken against our own folder, so that the
// page is only ever told absolute paths.
std::vector<fs::path> absolute_all(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(display_path(absolute_path(p.native())));
    return out;
}

bool is_existing_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Appends in small blocks to a string reserved up front: a dropped image may
// be 50 MiB, this runs on the main thread, and every pass over the text or
// extra copy of it shows.
void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char block[4096];
    std::size_t used = 0, i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        block[used++] = kAlphabet[v >> 18];
        block[used++] = kAlphabet[(v >> 12) & 63];
        block[used++] = kAlphabet[(v >> 6) & 63];
        block[used++] = kAlphabet[v & 63];
        if (used == sizeof block) {
            out.append(block, used);
            used = 0;
        }
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        block[used++] = kAlphabet[v >> 18];
        block[used++] = kAlphabet[(v >> 12) & 63];
        block[used++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        block[used++] = '=';
    }
    out.append(block, used);
}

}  // namespace

Result<std::string> read_image_bytes(const fs::path& canonical) {
    // The path was resolved and checked; a link standing on it now was put
    // there since and is not followed.
    const OpenedFile file = open_resolved_read(canonical);
    if (file.error) return Error{io_error_text_errno(file.error)};
    if (!file.fd) return Error{std::string(kNotAnImageText)};
    const int fd = file.fd.get();
    const struct stat& st = file.st;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageDataBytes) return Error{std::string(kImageTooLargeText)};

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{io_error_text_errno(errno)};
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxImageDataBytes) return Error{std::string(kImageTooLargeText)};
    }
    return bytes;
}

DropCounts count_dropped(const std::vector<fs::path>& given) {
    const std::vector<fs::path> paths = absolute_all(given);
    DropCounts c;
    for (const auto& p : paths) {
        if (is_existing_dir(p)) ++c.folders;
        else if (is_droppable(p)) ++c.files;
    }
    // Documents and folders are what a drop would act on; images only count
    // when the drop would paste them.
    if (c.files + c.folders == 0) {
        for (const auto& p : paths)
            if (canonical_image_file(p)) ++c.images;
    }
    return c;
}

std::string image_mime_type(const fs::path& p) {
    const std::string ext = lower_extension(p).value_or("");
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    return "image/" + ext;
}

Result<std::string> image_data_url(AppState& app, const std::string& label, const fs::path& path) {
    const std::optional<fs::path> c = canonical_image_file(path);
    // Beyond the window's reach every path gets the same refusal, so the
    // answer never tells whether something is there.
    if (!c) return Error{std::string(window_may_know(app, label, path) ? kNotAnImageText : kNoImageAccessText)};
    if (!window_may_show_image(app, label, *c).value_or(false)) return Error{std::string(kNoImageAccessText)};
    Result<std::string> bytes = read_image_bytes(*c);
    if (!bytes) return Error{bytes.error()};
    std::string url = "data:" + image_mime_type(*c) + ";base64,";
    append_base64(url, *bytes);
    return url;
}

std::vector<DroppedImage> collect_dropped_images(Shell& shell, const std::string& label,
                                                 const std::vector<fs::path>& paths) {
    AppState& app = *shell.app;
    std::vector<DroppedImage> out;
    for (const auto& path : paths) {
        const std::optional<fs::path> c = canonical_image_file(path);
        if (!c) continue;

        // Lend the window the picked-image slot for this one read. The lock is
        // not held while the file is read: other windows keep working.
        bool lent = false;
        std::optional<fs::path> kept;
        {
            std::lock_guard lk(app.windows_mutex);
            if (auto it = app.windows.find(label); it != app.windows.end()) {
                kept = std::exchange(it->second.picked_image, *c);
                lent = true;
            }
        }
        Result<std::string> url = image_data_url(app, label, path);
        if (lent) {
            std::lock_guard lk(app.windows_mutex);
            if (auto it = app.windows.find(label); it != app.windows.end()) it->second.picked_image = std::move(kept);
        }
        if (!url) continue;

        std::optional<std::string> name;
        if (const fs::path file = path.filename(); !file.empty()) name = file.native();
        out.push_back({std::move(*url), std::move(name)});
    }
    return out;
}

namespace {

bool is_live(const Host& host, const std::string& label) {
    const std::vector<std::string> live = host.window_labels();
    return std::find(live.begin(), live.end(), label) != live.end();
}

}  // namespace

void clear_drop_hover(Shell& shell, const std::string& label) { shell.host.emit_to(label, "file-drop-hover", nullptr); }

void on_drag_entered(Shell& shell, const std::string& label, const std::vector<fs::path>& paths) {
    const DropCounts c = count_dropped(paths);
    shell.host.emit_to(label, "file-drop-hover",
                       Payload{{"files", c.files}, {"folders", c.folders}, {"images", c.images}});
}

void on_drag_left(Shell& shell, const std::string& label) { clear_drop_hover(shell, label); }

void on_dropped(Shell& shell, const std::string& label, const std::vector<fs::path>& given) {
    clear_drop_hover(shell, label);
    const std::vector<fs::path> paths = absolute_all(given);

    std::vector<fs::path> documents, folders;
    for (const auto& p : paths) {
        if (!is_droppable(p)) continue;
        (is_existing_dir(p) ? folders : documents).push_back(p);
    }

    if (!documents.empty() || !folders.empty()) {
        if (!documents.empty()) {
            Payload list = Payload::array();
            for (const auto& d : documents) {
                grant_document(*shell.app, label, d);
                list.push_back(d.native());
            }
            shell.host.emit_to(label, "open-paths", Payload{{"paths", std::move(list)}, {"dropped", true}});
        }
        if (documents.empty() && folders.size() == 1) {
            grant_folder(*shell.app, label, folders.front());
            shell.host.emit_to(label, "open-path",
                               Payload{{"path", folders.front().native()}, {"isDir", true}, {"dropped", true}});
            return;
        }
        // A folder replaces what a window shows; next to documents, or next
        // to another folder, each gets a window of its own.
        for (const auto& f : folders) spawn_window(shell, OpenTarget{OpenTarget::Folder{f}});
        return;
    }

    if (!is_live(shell.host, label)) return;
    // Reading and encoding the images (up to 50 MiB each) is work for the
    // blocking pool, not the event loop; the window hears of them on the main
    // thread, if it is still there.
    shell.host.run_blocking([pool = shell, label, paths]() mutable {
        std::vector<DroppedImage> images = collect_dropped_images(pool, label, paths);
        Host* host = &pool.host;
        host->run_on_main([host, label, images = std::move(images)]() mutable {
            if (!is_live(*host, label)) return;
            if (images.empty()) {
                host->emit_to(label, "file-drop-unsupported", Payload::array());
                return;
            }
            Payload list = Payload::array();
            for (auto& img : images) {
                Payload name = img.name ? Payload(std::move(*img.name)) : Payload(nullptr);
                list.push_back(Payload{{"data", std::move(img.data)}, {"name", std::move(name)}});
            }
            host->emit_to(label, "file-drop-images", std::move(list));
        });
    });
}

}  // namespace nw
