/*
 * Turns a pasted link into a document in the library. classify_link sorts the URL into a single
 * file (a GitHub raw or blob link, or the last path segment on any other host), a GitHub
 * repository or Pages book, or a post on x.com or twitter.com. open_from_url finds the library
 * folder, runs import_file, import_book or import_post, and on success grants the window the
 * resulting root. import_file downloads and checks the text, picks a host folder or a marked
 * repository folder, turns each URL segment into a checked file name, stores the images beside the
 * document and writes it, keeping its Rollback only once the write succeeded.
 */
#include "import/link.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/text.hpp"
#include "files/atomic.hpp"
#include "files/grants.hpp"
#include "files/paths.hpp"
#include "import/book.hpp"
#include "import/images.hpp"
#include "import/post.hpp"
#include "import/rollback.hpp"
#include "import/staging.hpp"
#include "main/startup.hpp"
#include "net/url.hpp"

namespace nw::import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRawHost = "raw.githubusercontent.com";
constexpr std::string_view kPagesSuffix = ".github.io";
constexpr const char* kNoFile = "这个链接没有指向具体的文件";

bool is_post_host(std::string_view h) {
    for (std::string_view base : {"x.com", "twitter.com"})
        for (std::string_view prefix : {"", "www.", "mobile."})
            if (h.size() == prefix.size() + base.size() && h.substr(0, prefix.size()) == prefix &&
                h.substr(prefix.size()) == base)
                return true;
    return false;
}

// Empty segments are dropped, so "/a//b/" gives ["a", "b"]; segments stay percent-encoded.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Folder name for a plain host: an IPv6 literal's ":" cannot be stored.
std::string host_folder(const std::string& host) {
    std::string k = host_key(host);
    std::replace(k.begin(), k.end(), ':', '_');
    return k;
}

// Only the first line that starts with the documents key counts. Its value runs to the last quote:
// "$HOME/Docs" resolves under `home`, an absolute value is used as written, and anything else
// gives nullopt. A missing file gives nullopt.
std::optional<fs::path> documents_from_user_dirs(const fs::path& home, const fs::path& config) {
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        const auto q = v.rfind('"');
        if (q == std::string::npos) return std::nullopt;
        v.resize(q);
        // relative_path drops the leading '/', so "$HOME/Documents" becomes home/"Documents"
        // rather than "/Documents" replacing home.
        if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
        if (fs::path(v).is_absolute()) return fs::path(v);
        return std::nullopt;
    }
    return std::nullopt;
}

std::string mkdir_error(const std::error_code& ec) { return "无法创建目录：" + ec.message(); }

std::mutex hosts_mutex;
// Shared by all threads; read and replaced only under hosts_mutex.
ServiceHosts hosts;

// Holds "owner/repo" and a newline, naming the repository a library folder belongs to.
constexpr const char* kRepoMark = ".notewisp-repo";

std::string lower_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool usable_absolute(const std::optional<std::string>& v) { return v && !v->empty() && fs::path(*v).is_absolute(); }

}  // namespace

ServiceHosts service_hosts() {
    std::lock_guard lock(hosts_mutex);
    // A copy is returned so the caller holds no lock while using it.
    return hosts;
}

void set_service_hosts_for_tests(ServiceHosts h) {
    std::lock_guard lock(hosts_mutex);
    hosts = std::move(h);
}

// Refuses a name longer than 255 bytes, ending in a space or dot, holding a C0 or C1 control or
// one of "*:<>?|, or whose part before the first dot is a reserved device name in any case:
// "con.txt" and "Com1.md" fail, while "COM0" and "console" pass. Slashes are not checked here;
// url_segment_file_name refuses them first.
bool is_valid_windows_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    for (std::size_t i = 0; i < name.size();) {
        auto [cp, len] = code_point_at(name, i);
        i += len;
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
        if (cp == '"' || cp == '*' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '|') return false;
    }
    const std::string stem = upper(std::string(name.substr(0, name.find('.'))));
    static const char* reserved[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* r : reserved)
        if (stem == r) return false;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
        stem[3] <= '9')
        return false;
    return true;
}

// Up to 100 characters, not starting with '.', and made only of letters, digits, '-', '.' and '_'.
bool is_valid_repo_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

Result<std::string> url_segment_file_name(std::string_view segment) {
    // Decoded first, then checked: "%2F" and "%2e%2e" are what they decode to.
    const std::string decoded = percent_decode(segment);
    if (!is_valid_utf8(decoded)) return Error{"链接里有无法识别的内容"};
    if (decoded.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return Error{"链接里有不正常的文件名"};
    // A control inside the name refuses it; the other characters a name never
    // shows (bidirectional and zero-width marks, fillers, tags) are dropped.
    const std::string_view trimmed = trim_white(decoded);
    // Controls are checked on the decoded, trimmed text before hidden characters are dropped, so
    // an encoded control refuses the whole name.
    for (std::size_t i = 0; i < trimmed.size();) {
        auto [cp, len] = code_point_at(trimmed, i);
        i += len;
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return Error{"链接里的文件名不能用来保存"};
    }
    const std::string name(trim_white(without_hidden_name_chars(trimmed)));
    // Checked after dropping and trimming, so "%2e%2e" and a name made only of hidden marks are
    // both refused here.
    if (name.empty() || name == "." || name == "..") return Error{"链接里有不正常的文件名"};
    // The limit counts code points, not bytes.
    if (scalar_count(name) > 120) return Error{"链接里的文件名太长了"};
    if (!is_valid_windows_name(name)) return Error{"链接里的文件名不能用来保存"};
    return name;
}

// Every segment must pass on its own; the first bad one fails the whole path, and no segments give
// an empty path.
Result<fs::path> url_relative_path(const std::vector<std::string>& segments) {
    fs::path out;
    for (const std::string& s : segments) {
        auto name = url_segment_file_name(s);
        if (!name) return Error{name.error()};
        out /= *name;
    }
    return out;
}

// replace_extension swaps only the last extension: "notes" becomes "notes.md", "a.tar.gz" becomes
// "a.tar.md".
fs::path with_markdown_extension(const fs::path& relative) {
    if (is_document_ext(relative)) return relative;
    fs::path p = relative;
    return p.replace_extension("md");
}

Result<LinkTarget> classify_link(std::string_view text) {
    const std::string trimmed(trim_white(text));
    if (trimmed.empty()) return Error{"请先粘贴一个链接"};
    auto url = net::parse_url(trimmed);
    if (!url) return Error{"这不是一个有效的链接"};
    if (url->scheme != "http" && url->scheme != "https") return Error{"只支持 http 和 https 链接"};
    const std::string& host = url->host;
    const std::vector<std::string> seg = split_segments(url->path);

    if (host == kRawHost) {
        // The raw path is owner/repo/branch/file…, so at least four segments are needed; the
        // download URL is rebuilt over https from the segments alone.
        if (seg.size() < 4) return Error{kNoFile};
        std::vector<std::string> rest(seg.begin() + 3, seg.end());
        std::string download = "https://" + std::string(kRawHost);
        for (const std::string& s : seg) download += "/" + s;
        return LinkTarget{FileTarget{download, seg[1], seg[0], rest}};
    }
    if (host == "github.com" || host == "www.github.com") {
        if (seg.size() < 2) return Error{"这个 GitHub 链接不完整，需要 owner/repo 两段"};
        if (!is_valid_repo_name(seg[0]) || !is_valid_repo_name(seg[1])) return Error{"链接里的仓库名不合法"};
        if (seg.size() == 2) return LinkTarget{BookTarget{seg[0], seg[1], std::nullopt}};
        if (seg[2] == "blob" || seg[2] == "raw") {
            if (seg.size() < 5) return Error{kNoFile};
            std::vector<std::string> rest(seg.begin() + 4, seg.end());
            std::string download = "https://" + std::string(kRawHost) + "/" + seg[0] + "/" + seg[1] + "/" + seg[3];
            for (const std::string& s : rest) download += "/" + s;
            return LinkTarget{FileTarget{download, seg[1], seg[0], rest}};
        }
        if (seg[2] == "tree") {
            std::optional<std::string> branch;
            if (seg.size() >= 4 && !seg[3].empty()) branch = seg[3];
            return LinkTarget{BookTarget{seg[0], seg[1], branch}};
        }
        return Error{"还不支持 GitHub 的「" + seg[2] + "」页面，请用仓库首页或单个文件的链接"};
    }
    if (host.size() >= kPagesSuffix.size() && host.compare(host.size() - kPagesSuffix.size(), kPagesSuffix.size(), kPagesSuffix) == 0) {
        const std::string owner = host.substr(0, host.size() - kPagesSuffix.size());
        if (owner.empty() || !is_valid_repo_name(owner)) return Error{"这个 GitHub Pages 链接里的账号名不合法"};
        // A root Pages address names the repository after the host itself; otherwise the first
        // path segment is the repository.
        const std::string repo = seg.empty() ? host : seg[0];
        if (!is_valid_repo_name(repo)) return Error{"链接里的仓库名不合法"};
        return LinkTarget{BookTarget{owner, repo, std::nullopt}};
    }
    if (is_post_host(host)) {
        auto post = parse_post_url(seg);
        if (!post) return Error{post.error()};
        return LinkTarget{*post};
    }
    // Any other host: the last segment becomes the file name, checked here so a bad name fails
    // before anything downloads; the folder comes from the host and `owner` stays empty.
    if (seg.empty()) return Error{kNoFile};
    auto name = url_segment_file_name(seg.back());
    if (!name) return Error{name.error()};
    return LinkTarget{FileTarget{url->normalised, host_folder(host), "", {seg.back()}}};
}

// Reads the environment once; the data folder and the passwd home come from the process
// Environment.
LibraryPlaces LibraryPlaces::from_process() {
    LibraryPlaces p;
    auto env = [](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    };
    p.library_dir = env("TOLVA_LIBRARY_DIR");
    p.home = env("HOME");
    p.config_home = env("XDG_CONFIG_HOME");
    const Environment process = Environment::from_process();
    p.data = choose_data_folder(process);
    p.passwd_home = process.passwd_home;
    return p;
}

// Tried in order: the library directory variable, then the documents folder under HOME (from
// user-dirs.dirs in XDG_CONFIG_HOME or ~/.config, else ~/Documents), then the data folder, then
// the passwd home. Each must be absolute.
std::optional<fs::path> library_folder(const LibraryPlaces& places) {
    // An empty or relative value would write under whatever folder the
    // program was started in: it counts as unset.
    if (usable_absolute(places.library_dir)) return fs::path(*places.library_dir);
    if (usable_absolute(places.home)) {
        const fs::path home(*places.home);
        const fs::path config = usable_absolute(places.config_home) ? fs::path(*places.config_home) : home / ".config";
        if (auto docs = documents_from_user_dirs(home, config)) return *docs / "TOLva";
        return home / "Documents" / "TOLva";
    }
    if (places.data && places.data->is_absolute()) return *places.data / "TOLva";
    if (usable_absolute(places.passwd_home)) return fs::path(*places.passwd_home) / ".tolva" / "library";
    return std::nullopt;
}

std::optional<fs::path> library_folder() { return library_folder(LibraryPlaces::from_process()); }

// Tries the repository name, then "name (owner)". A candidate is taken when it is missing, not a
// folder or empty, when its mark is absent or unreadable, or when the mark equals owner/repo
// ignoring ASCII case. Example: "notes" marked "alice/notes" sends bob/notes to "notes (bob)".
// held_entries tells whether the chosen folder already had contents.
Result<fs::path> repository_folder(const fs::path& library, std::string_view owner, std::string_view repo,
                                   bool& held_entries) {
    auto name = url_segment_file_name(repo);
    if (!name) return Error{name.error()};
    const std::string wanted = lower_ascii(std::string(owner) + "/" + std::string(repo));
    for (const std::string& candidate : {*name, *name + " (" + std::string(owner) + ")"}) {
        const fs::path dir = library / candidate;
        std::error_code ec;
        held_entries = fs::is_directory(dir, ec) && !fs::is_empty(dir, ec) && !ec;
        if (!held_entries) return dir;
        std::ifstream in(dir / kRepoMark);
        std::string mark;
        // A folder without the mark was filled before marks existed, or by
        // hand: it stays this repository's, as it always was.
        if (!in || !std::getline(in, mark) || lower_ascii(mark) == wanted) return dir;
    }
    return Error{"书库里的「" + *name + "」文件夹已经属于另一个同名仓库，无法导入"};
}

void claim_repository_folder(const fs::path& folder, std::string_view owner, std::string_view repo) {
    std::error_code ec;
    // An existing mark, even a link, is left as it is; a failed write is ignored.
    if (fs::exists(fs::symlink_status(folder / kRepoMark, ec))) return;
    write_atomic(folder / kRepoMark, std::string(owner) + "/" + std::string(repo) + "\n");
}

namespace {

// Downloads at most 32 MiB within 90 seconds; the text must be UTF-8, not an HTML page and not
// blank.
Result<ImportResult> import_file(const FileTarget& t, const AllowSet& allow, const fs::path& library) {
    auto got = fetch_capped(t.download_url, std::chrono::seconds(90), 32ull << 20, allow);
    if (auto* e = std::get_if<FetchError>(&got)) return Error{fetch_error_text(*e)};
    std::string text = std::move(std::get<Fetched>(got).body);
    // A UTF-8 byte order mark is dropped before the checks and is not written back.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!is_valid_utf8(text)) return Error{"这个文件不是 UTF-8 编码的文本，暂时打不开"};
    std::size_t b = 0;
    while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    std::string head = text.substr(b, 64);
    // A cut inside a character leaves the whole rest to compare; only ASCII prefixes matter.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0)
        return Error{"这个链接返回的是网页而不是文本文件——如果它是 GitHub 上的书，请改用它的仓库地址"};
    if (trim_white(text).empty()) return Error{"这个文件是空的"};

    fs::path root;
    if (t.owner.empty()) {
        auto folder = url_segment_file_name(t.folder_name);
        if (!folder) return Error{folder.error()};
        root = library / *folder;
    } else {
        bool held = false;
        auto folder = repository_folder(library, t.owner, t.folder_name, held);
        if (!folder) return Error{folder.error()};
        root = *folder;
    }
    auto relative = url_relative_path(t.segments);
    if (!relative) return Error{relative.error()};
    const fs::path doc = root / with_markdown_extension(*relative);
    Rollback undo;
    // Folders, images and the document are made in this order and recorded in `undo`; keep() is
    // reached only after the document and mark are written, and every earlier return leaves `undo`
    // without it.
    if (auto ec = undo.make_folders(doc.parent_path())) return Error{mkdir_error(ec)};
    // Images go beside the document, so its "assets/…" links resolve from its own folder; relative
    // sources resolve against the download URL.
    auto localized = localize_images(text, t.download_url, doc.parent_path(), true, allow, {});
    for (const fs::path& p : localized.created) undo.made(p);
    if (auto err = write_atomic(doc, localized.text)) return Error{*err};
    // The folder is marked only after the document was written.
    if (!t.owner.empty()) claim_repository_folder(root, t.owner, t.folder_name);
    undo.keep();

    ImportResult r;
    r.path = doc;
    r.root = root;
    r.kind = "file";
    r.title = doc.filename().string();
    r.files = 1;
    r.skipped = localized.skipped;
    return r;
}

// The window may list and read what was imported: the root is granted unless
// it is a link.
void grant_root(AppState& app, const std::string& window, const fs::path& root) {
    struct stat st {};
    // lstat does not follow links, so a root that is a link or not a folder is not granted.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    grant_folder(app, window, root);
}

}  // namespace

// Records the window's page_starts now; the returned check reports stopped once the window is gone
// or its page_starts differs. `app` must outlive the returned callable, which holds it by
// reference.
Stopped window_import_stopped(AppState& app, const std::string& window) {
    std::optional<std::uint64_t> starts;
    {
        std::lock_guard lk(app.windows_mutex);
        if (auto it = app.windows.find(window); it != app.windows.end()) starts = it->second.page_starts;
    }
    return [&app, window, starts] {
        std::lock_guard lk(app.windows_mutex);
        auto it = app.windows.find(window);
        return it == app.windows.end() || it->second.page_starts != starts;
    };
}

Result<ImportResult> open_from_url(AppState& app, const std::string& window, std::string_view url,
                                   const std::vector<std::string>& allow_hosts) {
    auto target = classify_link(url);
    if (!target) return Error{target.error()};
    AllowSet allow;
    // Allowed hosts are reduced with host_key, the same form the fetcher checks against.
    for (const std::string& h : allow_hosts) allow.insert(host_key(h));
    auto library = library_folder();
    if (!library) return Error{"找不到可以存放书库的位置"};
    // Every branch below replaces this placeholder.
    Result<ImportResult> result = Error{std::string()};
    if (auto* file = std::get_if<FileTarget>(&*target)) result = import_file(*file, allow, *library);
    // The drafts folder lies directly in the data folder.
    else if (auto* book = std::get_if<BookTarget>(&*target))
        result = import_book(*book, allow, *library, staging_records_folder(app.drafts_dir.parent_path()));
    else result = import_post(std::get<PostTarget>(*target), allow, *library, window_import_stopped(app, window));
    // The root is granted only on success.
    if (!result) return result;
    grant_root(app, window, result->root);
    return result;
}

}  // namespace nw::import
