// Link import: classification, names, the library folder, and the text-file
// flow through the dispatcher against the web fake on 127.0.0.1 (a LAN host
// for the guard, so the first call asks and the retry carries consent).
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import/images.hpp"
#include "import/link.hpp"
#include "import_fixture.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

using namespace import;
using nlohmann::json;
namespace fs = std::filesystem;

// Flattens a classification result into one string so a single comparison checks every field: an
// error keeps its message, a book shows owner/repo@branch with "-" when no branch was given, a
// post carries nothing else, and a file lists its download URL, its folder name and each path
// segment prefixed by "/".
std::string describe(const Result<LinkTarget>& r) {
    if (!r) return "error:" + r.error();
    if (auto* b = std::get_if<BookTarget>(&*r)) return "book:" + b->owner + "/" + b->repo + "@" + b->branch.value_or("-");
    if (std::holds_alternative<PostTarget>(*r)) return "post";
    const auto& f = std::get<FileTarget>(*r);
    std::string segs;
    for (const auto& s : f.segments) segs += "/" + s;
    return "file:" + f.download_url + " in " + f.folder_name + " as " + segs;
}

// The rows show that surrounding whitespace is trimmed, that the scheme is lowercased while the
// rest of the URL keeps its case and doubled slashes, that the folder is the lowercased host (an
// IPv6 host like [::1] becomes "__1"), that a code-host blob link is turned into a raw-content
// URL, and that a raw-content link keeps the segments below the branch under a folder named after
// the repository.
TEST(ImportLink, ClassificationTable) {
    const std::pair<const char*, const char*> rows[] = {
        {"  \n", "error:请先粘贴一个链接"},
        {"not a link", "error:这不是一个有效的链接"},
        {"ftp://example.com/a.md", "error:只支持 http 和 https 链接"},
        {"  HTTPS://Example.COM//docs//notes.rst  ", "file:https://Example.COM//docs//notes.rst in example.com as /notes.rst"},
        {"https://example.com/", "error:这个链接没有指向具体的文件"},
        {"https://example.com/a%2Fb", "error:链接里有不正常的文件名"},
        {"https://example.com/%2e%2e", "error:链接里有不正常的文件名"},
        {"https://example.com/%ff.md", "error:链接里有无法识别的内容"},
        {"https://example.com/con.md", "error:链接里的文件名不能用来保存"},
        {"https://example.com/a%3Ab.md", "error:链接里的文件名不能用来保存"},
        {"http://[::1]:8080/notes.md", "file:http://[::1]:8080/notes.md in __1 as /notes.md"},
        {"https://raw.githubusercontent.com/alice/notes/main/docs/a%20b.md",
         "file:https://raw.githubusercontent.com/alice/notes/main/docs/a%20b.md in notes as /docs/a%20b.md"},
        {"https://raw.githubusercontent.com/alice/notes/main", "error:这个链接没有指向具体的文件"},
        {"https://github.com/alice", "error:这个 GitHub 链接不完整，需要 owner/repo 两段"},
        {"https://github.com/alice/notes/issues", "error:还不支持 GitHub 的「issues」页面，请用仓库首页或单个文件的链接"},
        {"https://github.com/alice/notes/blob/main", "error:这个链接没有指向具体的文件"},
        {"https://www.github.com/alice/notes/blob/dev/README",
         "file:https://raw.githubusercontent.com/alice/notes/dev/README in notes as /README"},
        {"https://github.com/alice/.notes", "error:链接里的仓库名不合法"},
        {"https://github.com/alice/notes", "book:alice/notes@-"},
        {"https://github.com/alice/notes/tree/dev", "book:alice/notes@dev"},
        {"https://alice.github.io/", "book:alice/alice.github.io@-"},
        {"https://alice.github.io/notes/intro", "book:alice/notes@-"},
        {"https://.github.io/", "error:这个 GitHub Pages 链接里的账号名不合法"},
        {"https://mobile.x.com/u/status/1", "post"},
    };
    // Streaming the link after the check makes a failing row name its own input.
    for (const auto& [link, want] : rows) EXPECT_EQ(describe(classify_link(link)), want) << link;
}

// Reserved device names are refused only as a whole base name (aux, Nul.txt, COM1.md, lpt9), so
// CONSOLE, com0 and lpt10 pass; a trailing dot or space, a control character (including the
// two-byte C1 one) and the listed punctuation all fail.
TEST(ImportLink, NamesAndExtensions) {
    for (const char* ok : {"notes.md", "a b.txt", "笔记.md", "CONSOLE.md", "com0.md", "lpt10"}) EXPECT_TRUE(is_valid_windows_name(ok)) << ok;
    for (const char* bad : {"", "a.", "a ", "a\x01", "a\xc2\x85", "a*b", "a?b", "a|b", "a<b", "a>b", "a\"b", "aux", "Nul.txt",
                            "COM1.md", "lpt9"})
        EXPECT_FALSE(is_valid_windows_name(bad)) << bad;
    // A 256-character name is refused.
    EXPECT_FALSE(is_valid_windows_name(std::string(256, 'a')));
    // The segment is percent-decoded and then trimmed, so the encoded spaces at both ends
    // disappear along with the plain one.
    EXPECT_EQ(*url_segment_file_name(" %20notes.md%20"), "notes.md");
    // 121 characters is too long while 40 + 80 = 120 still passes, so the limit sits at 120.
    EXPECT_EQ(url_segment_file_name(std::string(121, 'a')).error(), "链接里的文件名太长了");
    EXPECT_TRUE(url_segment_file_name(std::string(40, 'a') + std::string(80, 'b')).ok());
    // An encoded backslash or NUL is refused after decoding.
    EXPECT_EQ(url_segment_file_name("a%5Cb").error(), "链接里有不正常的文件名");
    EXPECT_EQ(url_segment_file_name("a%00b").error(), "链接里有不正常的文件名");
    // Only the last extension is replaced ("a.tar.gz" becomes "a.tar.md"), ".md" is appended when
    // there is none, and an upper-case ".TXT" name is kept unchanged.
    EXPECT_EQ(with_markdown_extension("notes.rst"), "notes.md");
    EXPECT_EQ(with_markdown_extension("README"), "README.md");
    EXPECT_EQ(with_markdown_extension("a.tar.gz"), "a.tar.md");
    EXPECT_EQ(with_markdown_extension("Notes.TXT"), "Notes.TXT");
    // Letters, hyphen, dot and underscore are accepted; 101 characters is refused.
    EXPECT_TRUE(is_valid_repo_name("a-b.c_d"));
    EXPECT_FALSE(is_valid_repo_name(std::string(101, 'a')));
}

// The rows show that an absolute explicit folder wins, that an empty one falls back to
// Documents/TOLva under the second place, that a relative explicit folder or a relative second
// place falls through to TOLva under the data folder, that the last place alone gives
// .tolva/library under it, and that with every place empty there is no folder.
TEST(ImportLink, LibraryFolderFallbacks) {
    const fs::path data = "/data/local.tolva";
    struct Row {
        LibraryPlaces places;
        std::optional<fs::path> want;
    } rows[] = {
        {{"/lib", "/home/u", std::nullopt, data, "/pw"}, fs::path("/lib")},
        {{"", "/home/u", std::nullopt, data, "/pw"}, fs::path("/home/u/Documents/TOLva")},
        {{"rel", std::nullopt, std::nullopt, data, "/pw"}, fs::path("/data/local.tolva/TOLva")},
        {{std::nullopt, "relative", std::nullopt, data, "/pw"}, fs::path("/data/local.tolva/TOLva")},
        {{std::nullopt, std::nullopt, "/cfg", std::nullopt, "/pw"}, fs::path("/pw/.tolva/library")},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    // value_or labels the row by its expected path, or "none" for the last row.
    for (const Row& r : rows) EXPECT_EQ(library_folder(r.places), r.want) << r.want.value_or("none");
}

using ImportLinkTest = test::ImportPeerTest;

// The first call carries no consent, so the guard answers NEED_PRIVATE, a tab and the host before
// any request reaches the fake and before the library folder exists.
TEST_F(ImportLinkTest, ATextFileAsksForConsentThenLandsWithoutItsBom) {
    // "repeat" keeps the reply available for the consenting retry.
    peer_->script("GET /docs/notes", json::array({{{"body", "\xEF\xBB\xBF# 标题\n\n正文\n"}, {"repeat", true}}}));
    const std::string link = " " + peer_->url() + "/docs/notes ";
    auto first = f.call("open_from_url", {{"url", link}});
    EXPECT_EQ(first.error(), "NEED_PRIVATE\t127.0.0.1");
    EXPECT_EQ(peer_->requests().size(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "lib"));

    // The bracketed form of the address still counts as consent for 127.0.0.1.
    auto r = f.call("open_from_url", {{"url", link}, {"allowHosts", {"[127.0.0.1]"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path root = dir_ / "lib" / "127.0.0.1";
    const fs::path doc = root / "notes.md";
    // The keys in their fixed order.
    EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"path", doc.string()}, {"root", root.string()}, {"kind", "file"},
                                                 {"title", "notes.md"}, {"files", 1}, {"skipped", 0},
                                                 {"replaced", false}})
                             .dump());
    // The leading BOM is stripped and the rest is stored byte for byte.
    EXPECT_EQ(get(doc), "# 标题\n\n正文\n");
    // The opened document's entry must have been granted the import's folder, compared in
    // canonical form.
    const auto granted = f.entry("doc-0").granted_folders;
    EXPECT_NE(std::find(granted.begin(), granted.end(), fs::canonical(root)), granted.end());

    // A second import writes over the first and answers the same path.
    peer_->script("GET /docs/notes", json::array({{{"body", "second"}}}));
    auto again = f.call("open_from_url", {{"url", link}, {"allowHosts", {"127.0.0.1"}}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)["path"], doc.string());
}

// Each row rescripts the same route: HTML is recognised after leading whitespace and whatever the
// case of its doctype, whitespace-only content counts as empty, non-UTF-8 bytes are refused, and a
// 404 status is reported as its own message.
TEST_F(ImportLinkTest, ContentChecks) {
    const std::pair<json, std::string> rows[] = {
        {{{"body", "  \r\n<!DocType HTML><html></html>"}},
         "这个链接返回的是网页而不是文本文件——如果它是 GitHub 上的书，请改用它的仓库地址"},
        {{{"body", "\n\t \n"}}, "这个文件是空的"},
        {{{"base64", "/v8AAA=="}}, "这个文件不是 UTF-8 编码的文本，暂时打不开"},
        {{{"status", 404}, {"body", "no"}}, "这个链接指向的内容不存在（404）"},
    };
    for (const auto& [reply, text] : rows) {
        peer_->script("GET /f.txt", json::array({reply}));
        auto r = f.call("open_from_url", {{"url", peer_->url() + "/f.txt"}, {"allowHosts", {"127.0.0.1"}}});
        // "ok" stands in for success, so a row that was wrongly accepted still shows up in the
        // comparison.
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), text) << reply.dump();
    }
    // A doctype that is not html is a text like any other.
    peer_->script("GET /f.txt", json::array({{{"body", "<!doctype svg>\n"}}}));
    auto r = f.call("open_from_url", {{"url", peer_->url() + "/f.txt"}, {"allowHosts", {"127.0.0.1"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(get(dir_ / "lib" / "127.0.0.1" / "f.txt"), "<!doctype svg>\n");
}

// A page's pictures: inside HTML only the source changes, a repeated import
// uses the copies it stored, and a failed one takes its copies back.
TEST_F(ImportLinkTest, PicturesOfAPage) {
    // Two nine-byte payloads that start with the PNG signature and differ only in their last byte,
    // so the two stored copies can be told apart.
    const std::string png("\x89PNG\r\n\x1a\n\x01", 9), shot("\x89PNG\r\n\x1a\n\x02", 9);
    peer_->script("GET /docs/logo.png", json::array({{{"base64", base64(png)}, {"repeat", true}}}));
    peer_->script("GET /docs/shot.png", json::array({{{"base64", base64(shot)}, {"repeat", true}}}));
    // The readme mixes an HTML img tag with a Markdown image, so both forms of reference are
    // exercised.
    peer_->script("GET /docs/readme.md",
                  json::array({{{"body", "<p align=\"center\"><img src=\"logo.png\" width=\"120\"></p>\n\n![shot](shot.png)\n"},
                                {"repeat", true}}}));
    const fs::path root = dir_ / "lib" / "127.0.0.1";
    const std::string link = peer_->url() + "/docs/readme.md";

    // The document's place is taken by a folder: the write fails after the pictures were stored.
    fs::create_directories(root / "readme.md");
    put(root / "readme.md" / "mine.txt", "x");
    auto failed = import(link);
    EXPECT_FALSE(failed.ok());
    // The failed import must remove the assets folder it created.
    EXPECT_FALSE(fs::exists(root / "assets")) << "the pictures of a failed import go with it";
    fs::remove_all(root / "readme.md");

    // The second round runs over a library that already holds the copies: the document text and
    // the set of stored files must come out the same.
    for (int round = 1; round <= 2; ++round) {
        auto r = import(link);
        ASSERT_TRUE(r.ok()) << r.error();
        // Pictures are numbered in the order they appear, and in the HTML only src is rewritten
        // while width stays.
        EXPECT_EQ(get(root / "readme.md"),
                  "<p align=\"center\"><img src=\"assets/1.png\" width=\"120\"></p>\n\n![shot](assets/2.png)\n");
        std::vector<std::string> stored;
        // The listing is sorted because directory_iterator gives no fixed order.
        for (const auto& e : fs::directory_iterator(root / "assets")) stored.push_back(e.path().filename().string());
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, (std::vector<std::string>{"1.png", "2.png"})) << "round " << round;
    }
}

TEST_F(ImportLinkTest, LibraryFolderRules) {
    // With the fixture's TOLVA_LIBRARY_DIR set, that folder is used as it is.
    EXPECT_EQ(library_folder(), dir_ / "lib");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_xdg = xdg ? xdg : "";
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // An empty or relative override is ignored, and the default under HOME is used instead.
    for (const char* v : {"", "relative/lib"}) {
        ::setenv("TOLVA_LIBRARY_DIR", v, 1);
        EXPECT_EQ(library_folder(), dir_ / "Documents" / "TOLva") << "'" << v << "'";
    }
    // A Documents entry in user-dirs.dirs has its $HOME expanded and replaces "Documents" in the
    // default.
    fs::create_directories(dir_ / ".config");
    put(dir_ / ".config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
    EXPECT_EQ(library_folder(), dir_ / "文档" / "TOLva");
    // HOME is restored or removed as it was before; XDG_CONFIG_HOME is put back only if it held a
    // value, and TearDown clears TOLVA_LIBRARY_DIR.
    if (saved_home.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", saved_home.c_str(), 1);
    if (!saved_xdg.empty()) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace nw
