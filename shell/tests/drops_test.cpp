// Files dropped on a window from other programs: hover counts, what a drop
// opens or pastes, the grants it gives, and the image reads behind pasting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "files/grants.hpp"
#include "shell_fixture.hpp"
#include "windows/drops.hpp"

namespace nw {
namespace {

using namespace std::literals;
using json = nlohmann::ordered_json;
using test::FakeHost;
using test::put;

// Two real 1x1 PNG images (a red and a blue pixel) and their Base64 text.
constexpr auto kRedPng =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
    "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99"
    "\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"sv;
constexpr auto kRedBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="sv;
constexpr auto kBluePng =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
    "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\x60\xf8\xcf\xf0\x1f\x00\x04\x01\x01\xff\x71\xeb"
    "\x47\xe5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"sv;
constexpr auto kBlueBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNg+M/wHwAEAQH/cetH5QAAAABJRU5ErkJggg=="sv;

// A shell with one started window, and a folder of things to drag onto it:
// documents, folders, images, and files that are neither.
struct DropFixture : test::ShellFixture {
    fs::path files;
    std::string win;

    DropFixture() {
        files = fs::canonical(dir) / "drag";
        fs::create_directories(files / "notes");
        fs::create_directories(files / "photos");
        fs::create_directories(files / "shots.png");  // a folder, whatever its name says
        put(files / "a.md", "# a\n");
        put(files / "b.md", "# b\n");
        put(files / "todo.TXT", "todo\n");
        put(files / "red.png", kRedPng);
        put(files / "blue.png", kBluePng);
        put(files / "server.log", "log\n");
        put(files / "archive.zip", "PK\x03\x04"sv);
        win = open();
        std::lock_guard lk(app->windows_mutex);
        app->windows.at(win).pending = OpenTarget{OpenTarget::Taken{}};
    }

    fs::path at(std::string_view name) const { return files / name; }
    std::vector<fs::path> at_all(std::initializer_list<std::string_view> names) const {
        std::vector<fs::path> out;
        for (auto n : names) out.push_back(at(n));
        return out;
    }
    void drop(const std::vector<fs::path>& paths) {
        on_dropped(*shell, win, paths);
        host.drain();  // windows for folders are built on the main thread
    }
    // The folders new windows were opened for, in creation order.
    std::vector<fs::path> new_window_folders() {
        std::vector<fs::path> out;
        for (const auto& b : host.windows) {
            if (b.label == win) continue;
            const WindowDocState w = entry(b.label);
            const auto* f = std::get_if<OpenTarget::Folder>(&w.pending.v);
            out.push_back(f ? f->path : fs::path("(not a folder window)"));
        }
        return out;
    }
    // Every event, its payload as text so that key order counts.
    std::vector<std::string> event_texts() const {
        std::vector<std::string> out;
        for (const auto& e : host.events) out.push_back(e.label + " " + e.name + " " + e.payload.dump());
        return out;
    }
};

std::string paths_json(const std::vector<fs::path>& ps) {
    json a = json::array();
    for (auto& p : ps) a.push_back(p.native());
    return a.dump();
}

TEST(FileDrops, HoverCountsDocumentsAndFoldersAndImagesOnlyWhenNothingElse) {
    struct Case {
        std::initializer_list<std::string_view> names;
        DropCounts counts;
    };
    const Case cases[] = {
        {{"a.md", "b.md", "notes"}, {2, 1, 0}},
        {{"red.png", "server.log"}, {0, 0, 1}},
        {{"red.png", "a.md"}, {1, 0, 0}},  // a document hides the image
        {{"red.png", "blue.png", "missing.png", "archive.zip"}, {0, 0, 2}},
        {{"shots.png", "red.png"}, {0, 1, 0}},  // a folder named like an image is a folder
        {{"todo.TXT", "missing.md", "server.log"}, {1, 0, 0}},
        {{}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        DropFixture f;
        const auto paths = f.at_all(c.names);
        EXPECT_EQ(count_dropped(paths), c.counts) << paths_json(paths);
    }

    // The counts reach the page in this key order; leaving clears the overlay.
    DropFixture f;
    on_drag_entered(*f.shell, f.win, f.at_all({"a.md", "b.md", "notes"}));
    on_drag_left(*f.shell, f.win);
    EXPECT_EQ(f.event_texts(), (std::vector<std::string>{f.win + R"( file-drop-hover {"files":2,"folders":1,"images":0})",
                                                         f.win + " file-drop-hover null"}));
}

TEST(FileDrops, ADropOpensDocumentsHereAndFoldersHereOnlyWhenAlone) {
    struct Case {
        const char* what;
        std::initializer_list<std::string_view> names;
        std::vector<std::string> events;                 // after the null hover; "$" is the drag folder
        std::initializer_list<std::string_view> spawned;  // folders given windows of their own
    };
    const Case cases[] = {
        {"two documents and a folder",
         {"a.md", "notes", "b.md"},
         {R"(open-paths {"paths":["$/a.md","$/b.md"],"dropped":true})"},
         {"notes"}},
        {"one folder", {"notes"}, {R"(open-path {"path":"$/notes","isDir":true,"dropped":true})"}, {}},
        {"two folders", {"photos", "notes"}, {}, {"photos", "notes"}},
        {"a folder and a document", {"notes", "a.md"}, {R"(open-paths {"paths":["$/a.md"],"dropped":true})"}, {"notes"}},
        {"a document next to an image and a stray file",
         {"red.png", "todo.TXT", "server.log", "missing.md"},
         {R"(open-paths {"paths":["$/todo.TXT"],"dropped":true})"},
         {}},
        {"a folder among files that are no use", {"archive.zip", "shots.png"},
         {R"(open-path {"path":"$/shots.png","isDir":true,"dropped":true})"}, {}},
        {"a ZIP file", {"archive.zip"}, {"file-drop-unsupported []"}, {}},
        {"missing paths and a log", {"missing.md", "gone", "server.log"}, {"file-drop-unsupported []"}, {}},
        {"nothing at all", {}, {"file-drop-unsupported []"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DropFixture f;
        f.drop(f.at_all(c.names));
        std::vector<std::string> want = {f.win + " file-drop-hover null"};
        for (std::string e : c.events) {
            for (auto at = e.find('$'); at != std::string::npos; at = e.find('$'))
                e.replace(at, 1, f.files.native());
            want.push_back(f.win + " " + e);
        }
        EXPECT_EQ(f.event_texts(), want);
        EXPECT_EQ(f.new_window_folders(), f.at_all(c.spawned));
    }
}

TEST(FileDrops, DroppedItemsAreGrantedToTheWindowThatOpensThem) {
    DropFixture f;
    const fs::path elsewhere = fs::canonical(f.dir) / "elsewhere";
    fs::create_directories(elsewhere / "sub");
    put(elsewhere / "c.md", "c");
    put(elsewhere / "sub/pic.png", kRedPng);

    EXPECT_FALSE(resolve_window_path(*f.app, f.win, elsewhere / "c.md").ok()) << "nothing granted before the drop";
    f.drop({elsewhere / "c.md", f.at("notes")});
    // The document and its folder for this window; the folder for its own window.
    EXPECT_TRUE(resolve_window_path(*f.app, f.win, elsewhere / "c.md").ok());
    EXPECT_TRUE(is_image_allowed(f.entry(f.win), elsewhere / "c.md"));
    EXPECT_FALSE(is_image_allowed(f.entry(f.win), f.at("notes/x.png")));
    ASSERT_EQ(f.new_window_folders(), (std::vector<fs::path>{f.at("notes")}));
    EXPECT_TRUE(is_image_allowed(f.entry(f.host.windows.back().label), f.at("notes/x.png")));

    // A lone folder opens here, and everything beneath it is this window's.
    DropFixture g;
    g.drop({elsewhere});
    EXPECT_TRUE(is_image_allowed(g.entry(g.win), elsewhere / "sub/pic.png"));
    EXPECT_TRUE(g.new_window_folders().empty());
}

TEST(FileDrops, DroppedImagesArriveAsDataUrlsInDropOrderAndThePickedImageIsPutBack) {
    DropFixture f;
    const fs::path earlier_pick = f.at("blue.png");
    {
        std::lock_guard lk(f.app->windows_mutex);
        f.app->windows.at(f.win).picked_image = earlier_pick;
    }
    // The window has no grant for the drag folder: only the lent pick lets
    // each image through.
    ASSERT_FALSE(image_data_url(*f.app, f.win, f.at("red.png")).ok());

    put(f.at("huge.png"), "");
    fs::resize_file(f.at("huge.png"), kMaxImageDataBytes + 1);
    f.drop(f.at_all({"blue.png", "server.log", "huge.png", "red.png"}));
    const json want = json::array({
        json{{"data", "data:image/png;base64," + std::string(kBlueBase64)}, {"name", "blue.png"}},
        json{{"data", "data:image/png;base64," + std::string(kRedBase64)}, {"name", "red.png"}},
    });
    EXPECT_EQ(f.host.events, (std::vector<FakeHost::Event>{{f.win, "file-drop-hover", nullptr},
                                                           {f.win, "file-drop-images", want}}));
    EXPECT_EQ(f.host.events.back().payload[0].begin().key(), "data");
    EXPECT_EQ(f.entry(f.win).picked_image, earlier_pick);

    // Without an earlier pick the slot is empty again afterwards.
    DropFixture g;
    g.drop(g.at_all({"red.png"}));
    EXPECT_EQ(g.host.events.back().name, "file-drop-images");
    EXPECT_EQ(g.entry(g.win).picked_image, std::nullopt);
    EXPECT_FALSE(image_data_url(*g.app, g.win, g.at("red.png")).ok()) << "the loan ends with the drop";
}

TEST(FileDrops, ImagesOnlyTheWindowCannotReadOrAWindowThatIsGoneGetNoImages) {
    // A window the host no longer shows is told nothing beyond the hover.
    DropFixture f;
    f.host.labels.clear();
    f.drop(f.at_all({"red.png"}));
    EXPECT_EQ(f.host.events, (std::vector<FakeHost::Event>{{f.win, "file-drop-hover", nullptr}}));

    // Images are read off the main thread; a window closed meanwhile is told nothing.
    DropFixture h;
    on_dropped(*h.shell, h.win, h.at_all({"red.png"}));
    ASSERT_EQ(h.host.events, (std::vector<FakeHost::Event>{{h.win, "file-drop-hover", nullptr}}));
    h.host.labels.clear();
    h.host.drain();
    EXPECT_EQ(h.host.events, (std::vector<FakeHost::Event>{{h.win, "file-drop-hover", nullptr}}));

    // A window without a state entry borrows nothing, so it reads nothing.
    DropFixture g;
    forget_window(*g.app, g.win);
    g.drop(g.at_all({"red.png", "blue.png"}));
    EXPECT_EQ(g.host.events.back(), (FakeHost::Event{g.win, "file-drop-unsupported", json::array()}));
}

TEST(ImageDataUrl, EncodesWhatTheWindowMayReadAndRefusesTheRest) {
    DropFixture f;
    grant_folder(*f.app, f.win, f.files);

    // Base64 padding for every remainder, and the MIME type from the extension.
    struct Case {
        const char* name;
        std::string_view bytes;
        std::string_view url;
    };
    const Case cases[] = {
        {"empty.png", "", "data:image/png;base64,"},
        {"one.JPG", "a", "data:image/jpeg;base64,YQ=="},
        {"two.jpeg", "ab", "data:image/jpeg;base64,YWI="},
        {"three.tif", "abc", "data:image/tiff;base64,YWJj"},
        {"bin.svg", "\xff\xfe\x00\x01"sv, "data:image/svg+xml;base64,//4AAQ=="},
        {"icon.ico", "?>?", "data:image/x-icon;base64,Pz4/"},
        {"pic.webp", "abcd", "data:image/webp;base64,YWJjZA=="},
        {"pic.HEIC", "abcde", "data:image/heic;base64,YWJjZGU="},
    };
    for (const auto& c : cases) {
        put(f.at(c.name), c.bytes);
        auto url = image_data_url(*f.app, f.win, f.at(c.name));
        ASSERT_TRUE(url.ok()) << c.name << ": " << url.error();
        EXPECT_EQ(*url, c.url) << c.name;
    }

    auto error_of = [&](const fs::path& p, const std::string& label) {
        auto r = image_data_url(*f.app, label, p);
        return r.ok() ? std::string("(ok)") : r.error();
    };
    EXPECT_EQ(error_of(f.at("a.md"), f.win), kNotAnImageText);
    EXPECT_EQ(error_of(f.at("missing.png"), f.win), kNotAnImageText);
    EXPECT_EQ(error_of(f.at("shots.png"), f.win), kNotAnImageText);
    EXPECT_EQ(error_of(f.at("red.png"), "doc-99"), kNoImageAccessText);
    const fs::path outside = fs::canonical(f.dir) / "outside.png";
    put(outside, kRedPng);
    EXPECT_EQ(error_of(outside, f.win), kNoImageAccessText);

    put(f.at("limit.png"), "");
    fs::resize_file(f.at("limit.png"), kMaxImageDataBytes);
    EXPECT_TRUE(image_data_url(*f.app, f.win, f.at("limit.png")).ok()) << "exactly the cap is still allowed";
    fs::resize_file(f.at("limit.png"), kMaxImageDataBytes + 1);
    EXPECT_EQ(error_of(f.at("limit.png"), f.win), kImageTooLargeText);
}

}  // namespace
}  // namespace nw
