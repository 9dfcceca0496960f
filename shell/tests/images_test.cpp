// Images beside documents: allow_image, image_data_url,
// import_image and save_image through the dispatcher, and the save_image name
// rules as tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "files/fd_io.hpp"
#include "images/images.hpp"
#include "shell_fixture.hpp"
#include "windows/drops.hpp"

namespace nw {
namespace {

using namespace std::literals;
using json = nlohmann::json;
using test::get;
using test::put;

// A window opened on docs/ with docs/note.md as its active document, and a
// folder pics/ it was never shown.
struct ImageFixture : test::ShellFixture {
    fs::path docs, pics, other;
    std::string win;

    ImageFixture() {
        const fs::path base = fs::canonical(dir);
        docs = base / "docs";
        pics = base / "pics";
        other = base / "other";
        for (const auto& d : {docs / "img", pics, other}) fs::create_directories(d);
        put(docs / "note.md", "# note\n");
        win = open(OpenTarget{OpenTarget::Folder{docs}});
        default_window = win;
        auto r = call("read_document", {{"path", (docs / "note.md").string()}});
        EXPECT_TRUE(r.ok()) << r.error();
    }

    // The reply as JSON text, or the error text.
    std::string answer(const std::string& command, const fs::path& p, const std::string& window = {}) {
        auto r = call(command, {{"path", p.string()}}, window);
        return r.ok() ? r->dump() : r.error();
    }
    std::string save(std::string bytes, std::optional<std::string> name, const std::string& window = {}) {
        std::map<std::string, std::string> headers;
        if (name) headers["x-file-name"] = *name;
        auto r = call_raw("save_image", std::move(bytes), std::move(headers), window);
        return r.ok() ? r->get<std::string>() : r.error();
    }
    void pick(const fs::path& p) {
        host.picks.push_back({p.string()});
        auto r = call("pick_image");
        EXPECT_TRUE(r.ok()) << r.error();
    }
    std::string untitled_window() { return open(); }
};

std::string quoted(const fs::path& p) { return json(p.string()).dump(); }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

TEST(AllowImage, TheCanonicalPathForImagesTheWindowMaySeeElseNull) {
    ImageFixture f;
    put(f.docs / "img/a.png", "png");
    put(f.docs / "notes.txt", "text");
    put(f.pics / "b.png", "png");
    fs::create_symlink(f.docs / "img/a.png", f.docs / "link.PNG");
    struct Case {
        fs::path path;
        std::string window;
        std::string want;
    } cases[] = {
        {f.docs / "img/a.png", "", quoted(f.docs / "img/a.png")},
        {f.docs / "img/../img/a.png", "", quoted(f.docs / "img/a.png")},
        {f.docs / "link.PNG", "", quoted(f.docs / "img/a.png")},  // the link's target, canonical
        {f.pics / "b.png", "", "null"},                           // outside the granted folder
        {f.docs / "notes.txt", "", "null"},                       // not an image
        {f.docs / "missing.png", "", "null"},
        {f.docs / "img", "", "null"},
        {f.docs / "img/a.png", "doc-99", "null"},  // no such window
    };
    for (const auto& c : cases) EXPECT_EQ(f.answer("allow_image", c.path, c.window), c.want) << c.path;
}

TEST(ImageDataUrl, ASmallPngEncodesAndTheFiftyMebibyteCapHolds) {
    ImageFixture f;
    put(f.docs / "tiny.png", "0123456789");
    put(f.docs / "big.png", "");
    ASSERT_EQ(::truncate((f.docs / "big.png").c_str(), 60'000'000), 0);  // sparse: no real disk use
    put(f.pics / "b.png", "png");
    put(f.docs / "a.txt", "text");
    struct Case {
        fs::path path;
        std::string want;
    } cases[] = {
        {f.docs / "tiny.png", "\"data:image/png;base64,MDEyMzQ1Njc4OQ==\""},
        {f.docs / "big.png", "图片太大，无法嵌入"},
        {f.pics / "b.png", "没有读取这张图片的权限"},
        {f.docs / "a.txt", "不是图片文件"},
        {f.docs / "gone.png", "不是图片文件"},
        // Outside the window's reach: one answer whatever is there.
        {f.pics / "gone.png", "没有读取这张图片的权限"},
        {f.pics / "notes.txt", "没有读取这张图片的权限"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.answer("image_data_url", c.path), c.want) << c.path;
}

TEST(ImportImage, LinksImagesBesideTheDocumentAndCopiesPickedOnesIntoAssets) {
    ImageFixture f;
    put(f.docs / "img/my photo (1).png", "in place");
    put(f.pics / "photo.jpg", "first photo");
    put(f.other / "photo.jpg", "another photo, same name");
    put(f.pics / "a b(2).gif", "gif");
    put(f.pics / "noext.png", "");  // empty images copy too
    put(f.pics / "notes.txt", "text");
    put(f.docs / "notes.txt", "text");
    fs::create_symlink(f.pics / "photo.jpg", f.pics / "alias.jpg");
    const std::string untitled = f.untitled_window();

    // `pick` first picks the path with pick_image; `window` empty is f.win.
    struct Step {
        std::optional<fs::path> pick;
        fs::path path;
        std::string want;
        std::string window = "";
    } steps[] = {
        // Already beside the document: a relative link, nothing copied, no pick needed.
        {{}, f.docs / "img/my photo (1).png", "\"img/my%20photo%20%281%29.png\""},
        {f.pics / "photo.jpg", f.pics / "photo.jpg", "\"assets/photo.jpg\""},
        {f.other / "photo.jpg", f.other / "photo.jpg", "\"assets/photo-1.jpg\""},  // same name, other bytes
        {f.pics / "photo.jpg", f.pics / "photo.jpg", "\"assets/photo.jpg\""},      // same bytes: reused
        {f.pics / "alias.jpg", f.pics / "alias.jpg", "\"assets/photo.jpg\""},      // the link's target is picked
        {{}, f.pics / "photo.jpg", "请重新选择图片"},                                // the pick was used up
        {f.other / "photo.jpg", f.pics / "photo.jpg", "请重新选择图片"},             // not what was picked
        {{}, f.other / "photo.jpg", "请重新选择图片"},  // and that failure used the pick up as well
        {f.pics / "a b(2).gif", f.pics / "a b(2).gif", "\"assets/a%20b%282%29.gif\""},
        {f.pics / "noext.png", f.pics / "noext.png", "\"assets/noext.png\""},
        {{}, f.docs / "notes.txt", "不是图片文件"},
        {{}, f.pics / "notes.txt", "请重新选择图片"},  // beyond reach: not told what it is
        {{}, f.pics / "photo.jpg", "文档还没有保存位置", untitled},
    };
    for (const auto& s : steps) {
        if (s.pick) {
            f.host.picks.push_back({s.pick->string()});
            ASSERT_TRUE(f.call("pick_image", json::object(), s.window).ok());
        }
        EXPECT_EQ(f.answer("import_image", s.path, s.window), s.want) << s.path;
    }
    EXPECT_EQ(get(f.docs / "assets/photo.jpg"), "first photo");
    EXPECT_EQ(get(f.docs / "assets/photo-1.jpg"), "another photo, same name");
    EXPECT_EQ(get(f.docs / "assets/a b(2).gif"), "gif");
    EXPECT_FALSE(fs::exists(f.docs / "img/assets"));
    EXPECT_FALSE(fs::exists(f.docs / "assets/photo-2.jpg"));
    EXPECT_EQ(mode_of(f.docs / "assets/photo.jpg"), new_file_mode());
}

TEST(ImportImage, NeverWritesThroughOrOverAnythingAlreadyAtACandidateName) {
    ImageFixture f;
    put(f.pics / "x.png", "picked");
    fs::create_directories(f.docs / "assets");
    // A dangling link at the first candidate would redirect a create-or-truncate.
    fs::create_symlink(f.other / "planted.png", f.docs / "assets/x.png");
    fs::create_directory(f.docs / "assets/x-1.png");
    f.pick(f.pics / "x.png");
    EXPECT_EQ(f.answer("import_image", f.pics / "x.png"), "\"assets/x-2.png\"");
    EXPECT_FALSE(fs::exists(f.other / "planted.png"));
    EXPECT_EQ(get(f.docs / "assets/x-2.png"), "picked");

    // "assets" taken by a file: the error of creating the folder.
    ImageFixture g;
    put(g.pics / "y.png", "y");
    put(g.docs / "assets", "a file");
    g.pick(g.pics / "y.png");
    EXPECT_EQ(g.answer("import_image", g.pics / "y.png"), "已存在同名文件");
}

TEST(ImportImage, ACopyIsNeverHiddenNorOpenToMoreThanItsSource) {
    ImageFixture f;
    put(f.pics / ".secret.png", "private");
    ASSERT_EQ(::chmod((f.pics / ".secret.png").c_str(), 0600), 0);
    f.pick(f.pics / ".secret.png");
    EXPECT_EQ(f.answer("import_image", f.pics / ".secret.png"), "\"assets/secret.png\"");
    EXPECT_EQ(get(f.docs / "assets/secret.png"), "private");
    EXPECT_EQ(mode_of(f.docs / "assets/secret.png"), 0600 & new_file_mode());
}

// Names past the 15 bytes a std::string holds in place, in Chinese, and with
// dots inside: each copy lands under the picked file's own name.
TEST(ImportImage, LongChineseAndDottedNamesAreCopiedUnderTheirOwnName) {
    ImageFixture f;
    fs::create_directories(f.other / "again");
    struct Case {
        fs::path picked;
        std::string bytes, want, stored;
    } cases[] = {
        {f.pics / "Screenshot from 2026-12-15 21-03-11.png", "shot",
         "\"assets/Screenshot%20from%202026-12-15%2021-03-11.png\"", "Screenshot from 2026-12-15 21-03-11.png"},
        {f.pics / "屏幕截图 二〇二六年十二月十五日.jpeg", "截图", "\"assets/屏幕截图%20二〇二六年十二月十五日.jpeg\"",
         "屏幕截图 二〇二六年十二月十五日.jpeg"},
        {f.pics / "archive.2026.12.15.final.webp", "v1", "\"assets/archive.2026.12.15.final.webp\"",
         "archive.2026.12.15.final.webp"},
        // Same long name, other bytes: the number goes before the last dot only.
        {f.other / "again/archive.2026.12.15.final.webp", "v2", "\"assets/archive.2026.12.15.final-1.webp\"",
         "archive.2026.12.15.final-1.webp"},
        {f.pics / "...a hidden picture of some length.gif", "gif", "\"assets/a%20hidden%20picture%20of%20some%20length.gif\"",
         "a hidden picture of some length.gif"},
    };
    for (const auto& c : cases) {
        put(c.picked, c.bytes);
        f.pick(c.picked);
        EXPECT_EQ(f.answer("import_image", c.picked), c.want) << c.picked;
        EXPECT_EQ(get(f.docs / "assets" / c.stored), c.bytes) << c.stored;
    }
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(f.docs / "assets")) stored.push_back(e.path().filename().string());
    EXPECT_EQ(stored.size(), std::size(cases));
}

// A folder on the way to the document replaced by a link after the document
// was read: nothing is written through it, as a save writes nothing there.
// The user's own "assets" link inside the document's folder is still used.
TEST(SaveImage, AFolderSwappedForALinkIsRefusedAndAnAssetsLinkStaysAllowed) {
    ImageFixture f;
    put(f.pics / "p.png", "picked");
    const fs::path moved = f.docs.parent_path() / "docs-moved";
    fs::rename(f.docs, moved);
    fs::create_symlink(f.other, f.docs);
    EXPECT_EQ(f.save("pasted", "p.png"), kRedirectedDocumentText);
    f.pick(f.pics / "p.png");
    EXPECT_EQ(f.answer("import_image", f.pics / "p.png"), kRedirectedDocumentText);
    EXPECT_FALSE(fs::exists(f.other / "assets"));

    // The folder back where it was, its "assets" a link of the user's.
    fs::remove(f.docs);
    fs::rename(moved, f.docs);
    fs::create_directories(f.other / "shared");
    fs::create_symlink(f.other / "shared", f.docs / "assets");
    EXPECT_EQ(f.save("pasted", "p.png"), "assets/p.png");
    EXPECT_EQ(get(f.other / "shared/p.png"), "pasted");
    f.pick(f.pics / "p.png");
    EXPECT_EQ(f.answer("import_image", f.pics / "p.png"), "\"assets/p-1.png\"");
    EXPECT_EQ(get(f.other / "shared/p-1.png"), "picked");
}

// The picture route shows at most 50 MiB; nothing larger is stored to show
// broken.
TEST(SaveImage, PicturesOverTheRoutesLimitAreRefusedBeforeAnythingIsWritten) {
    ImageFixture f;
    EXPECT_EQ(f.save(std::string(kMaxImageDataBytes + 1, 'x'), "big.png"), "图片太大，无法嵌入");
    EXPECT_FALSE(fs::exists(f.docs / "assets"));
    EXPECT_EQ(f.save(std::string(kMaxImageDataBytes, 'x'), "big.png"), "assets/big.png");
    EXPECT_EQ(fs::file_size(f.docs / "assets/big.png"), kMaxImageDataBytes);

    put(f.pics / "huge.png", "");
    ASSERT_EQ(::truncate((f.pics / "huge.png").c_str(), kMaxImageDataBytes + 1), 0);  // sparse
    f.pick(f.pics / "huge.png");
    EXPECT_EQ(f.answer("import_image", f.pics / "huge.png"), "图片太大，无法嵌入");
    EXPECT_FALSE(fs::exists(f.docs / "assets/huge.png"));
}

TEST(SaveImage, StoresBytesUnderACleanedNameWithoutReplacingAnything) {
    ImageFixture f;
    const std::string untitled = f.untitled_window();
    struct Step {
        std::string bytes;
        std::optional<std::string> header;
        std::string want;
        std::string window = "";
    } steps[] = {
        {"a", "%E6%88%91%E7%9A%84%20%E6%88%AA%E5%9B%BE(1).PNG", "assets/我的-截图-1-.png"},
        {"b", std::nullopt, "assets/图片.png"},
        {"c", std::nullopt, "assets/图片-1.png"},
        {"d", "caf\xC3\xA9.jpg", "assets/图片-2.png"},       // not visible ASCII: as if absent
        {"e", "..%2F..%2Fescape.GIF", "assets/escape.gif"},  // only the last component counts
        {"f", "shot.txt", "assets/shot.png"},               // not an image extension
        {"g", "%FF%FE.webp", "assets/-.webp"},              // invalid UTF-8 turns into one "-"
        {"h", "a  b__c--d.png", "assets/a-b__c--d.png"},
        {"k", "start.desktop", "assets/start.png"},  // never anything but an image name...
        {"l", ".hidden.png", "assets/-hidden.png"},  // ...and never a hidden one
        {"", "empty.png", "assets/empty.png"},
        {"i", "x.png", "文档还没有保存位置", untitled},
    };
    for (const auto& s : steps) EXPECT_EQ(f.save(s.bytes, s.header, s.window), s.want) << s.header.value_or("(none)");
    EXPECT_EQ(get(f.docs / "assets/我的-截图-1-.png"), "a");
    EXPECT_EQ(get(f.docs / "assets/图片-1.png"), "c");
    EXPECT_EQ(get(f.docs / "assets/empty.png"), "");
    EXPECT_FALSE(fs::exists(f.dir / "escape.GIF"));
    EXPECT_EQ(mode_of(f.docs / "assets/图片.png"), new_file_mode());

    // A JSON body is no image.
    auto r = f.call("save_image", {{"bytes", "abc"}});
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), "图片数据无效");

    // A link planted at the next free name is stepped over, not written through.
    fs::create_symlink(f.other / "planted.png", f.docs / "assets/图片-3.png");
    EXPECT_EQ(f.save("j", std::nullopt), "assets/图片-4.png");
    EXPECT_FALSE(fs::exists(f.other / "planted.png"));
}

TEST(SaveImage, AWriteThatFailsMidwayLeavesNoPartialFile) {
    ImageFixture f;
    put(f.pics / "big.png", std::string(4096, 'x'));
    f.pick(f.pics / "big.png");
    std::string saved, imported;
    test::with_file_size_limit(100, [&] {
        saved = f.save(std::string(4096, 'y'), "big.png");
        imported = f.answer("import_image", f.pics / "big.png");
    });

    EXPECT_EQ(saved, "操作失败（错误代码 27）");
    EXPECT_EQ(imported, "操作失败（错误代码 27）");
    EXPECT_TRUE(fs::is_empty(f.docs / "assets"));
}

TEST(SaveImageName, HeaderDecodingAndStemCleaning) {
    const std::string tab_name = "a\tb.png";
    struct Header {
        const std::string* header;
        std::string want;
    } headers[] = {
        {nullptr, ""},
        {&tab_name, "a\tb.png"},
    };
    for (const auto& h : headers) EXPECT_EQ(decode_file_name_header(h.header), h.want);
    const std::pair<std::string, std::string> decoded[] = {
        {"%41%zz%4", "A%zz%4"},             // only "%" with two hex digits decodes
        {"%E6%88.png", "\xEF\xBF\xBD.png"},  // a cut-off sequence is one U+FFFD
        {"\x7F", ""},                      // DEL is not visible
        {"a b", "a b"},                    // space is
    };
    for (const auto& [in, want] : decoded) EXPECT_EQ(decode_file_name_header(&in), want) << in;

    const std::pair<std::string, std::pair<std::string, std::string>> names[] = {
        {"我的 截图(1).PNG", {"我的-截图-1-", "png"}},
        {"", {"图片", "png"}},
        {".png", {"-png", "png"}},  // a leading dot starts the stem, not an extension
        {"a.", {"a", "png"}},
        {"a.tar.gz", {"a-tar", "png"}},
        {"Café_1-2.JPEG", {"Café_1-2", "jpeg"}},
        {"(((", {"-", "png"}},
        {"..", {"图片", "png"}},
        {"dir\\x.svg", {"x", "svg"}},
        {"x.svg/", {"x", "svg"}},
        {"٣Ⅷ〇.heic", {"٣Ⅷ〇", "heic"}},  // Unicode digits and letter numbers stay
        {"①.png", {"-", "png"}},         // "other numbers" do not
        {"😀x.bmp", {"-x", "bmp"}},
        {std::string(300, 'a') + ".png", {std::string(200, 'a'), "png"}},
        {[] { std::string s; for (int i = 0; i < 100; ++i) s += "图"; return s; }(),  // 300 bytes
         {[] { std::string s; for (int i = 0; i < 66; ++i) s += "图"; return s; }(), "png"}},  // whole characters
    };
    for (const auto& [in, want] : names) EXPECT_EQ(saved_image_name(in), want) << in;
}

// The image route and data URLs read the path they checked; a link swapped
// in meanwhile (to a key file, say) is refused rather than read.
TEST(ImageDataUrl, ALinkSwappedInAfterTheCheckIsNeverRead) {
    ImageFixture f;
    const fs::path key = f.other / "id_key";
    put(key, "PRIVATE KEY");
    const fs::path p = f.docs / "p.png";
    put(p, "png!");
    const std::string want = "\"data:image/png;base64,cG5nIQ==\"";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path link = f.docs / ".p-link", file = f.docs / ".p-file";
        while (!stop) {
            ::symlink(key.c_str(), link.c_str());
            ::rename(link.c_str(), p.c_str());
            put(file, "png!");
            ::rename(file.c_str(), p.c_str());
        }
    });
    int leaked = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string got = f.answer("image_data_url", p);
        if (got.starts_with("\"data:") && got != want) ++leaked;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);

    // What both hosts' asset routes read through.
    fs::remove(p);
    fs::create_symlink(key, p);
    std::string body;
    EXPECT_EQ(read_resolved_file(p, body), ELOOP);
    EXPECT_TRUE(body.empty());
    put(f.docs / "q.png", "png!");
    EXPECT_EQ(read_resolved_file(f.docs / "q.png", body), 0);
    EXPECT_EQ(body, "png!");
}

}  // namespace
}  // namespace nw
