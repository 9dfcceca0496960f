/*
 * Tests Save As at two levels: rewrite_image_links, which copies, keeps or links back the relative
 * image references of a document moving between folders, and the save_as command run through the
 * shell fixture. The ImageLinks fixture builds an old folder whose name needs percent-encoding and
 * a new folder two levels down, so link-back paths show both escaping and ../ steps. The SaveAs
 * fixture opens a window on a docs folder. Each save_as call takes the next queued dialog answer,
 * and each replace question takes the next queued button press, so a test queues them before it
 * calls. The checks cover the reply JSON, the files on disk, the window's stored state and the
 * recent list, and that refusals and failures leave all of these as they were.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/atomic.hpp"
#include "files/drafts.hpp"
#include "files/grants.hpp"
#include "files/identity.hpp"
#include "files/paths.hpp"
#include "files/save_as.hpp"
#include "shell_fixture.hpp"
#include "state/fingerprint.hpp"

using namespace nw;

namespace {

using test::get;
using test::put;

// A document moving from "<base>/my notes (2)" to "<base>/out/sub".
class ImageLinks : public test::TempDirTest {
protected:
    // Each file here feeds one case below. Matching names in old_ and new_ with equal bytes
    // (same.png) are kept as they are. With different bytes (other.png, p(1).png) the link is
    // pointed back at the old folder instead.
    void SetUp() override {
        TempDirTest::SetUp();
        old_ = dir_ / "my notes (2)";
        new_ = dir_ / "out" / "sub";
        fs::create_directories(old_ / "assets");
        fs::create_directories(new_ / "assets");
        fs::create_directories(dir_ / "shared");
        put(old_ / "assets/a.png", "A");
        put(old_ / "assets/sp ace.png", "SP");
        put(old_ / "assets/same.png", "S");
        put(new_ / "assets/same.png", "S");
        put(old_ / "assets/other.png", "O");
        put(new_ / "assets/other.png", "X");
        put(old_ / "assets/p(1).png", "P");
        put(new_ / "assets/p(1).png", "Q");
        put(old_ / "assets/dangling.png", "D");
        // A dangling symlink sits where the copy would go; the test later checks that nowhere.png
        // was never created through it.
        fs::create_symlink(dir_ / "nowhere.png", new_ / "assets/dangling.png");
        put(old_ / "top.png", "T");
        put(dir_ / "shared/b.png", "B");
        fs::create_directories(dir_ / "private");
        put(dir_ / "private/id_key", "SECRET");
        // key.png lives inside the old folder but resolves to a file outside it, so it must be
        // linked back and never copied.
        fs::create_symlink(dir_ / "private/id_key", old_ / "assets/key.png");
        // Private files beside the document, which a link in the text can name.
        fs::create_directories(old_ / ".ssh");
        put(old_ / ".ssh/id_rsa", "PRIVATE KEY");
        put(old_ / "assets/notes.txt", "N");
        // A symlink, a hidden folder and a 0600 image each test one of the copy rules named in the
        // cases list.
        fs::create_symlink(old_ / "assets/a.png", old_ / "assets/inner-link.png");
        fs::create_directories(old_ / ".hidden");
        put(old_ / ".hidden/h.png", "H");
        put(old_ / "assets/mine.png", "M");
        ::chmod((old_ / "assets/mine.png").c_str(), 0600);
    }

    // old_ is the document's folder before the move and new_ the folder after it; both sit under
    // the test's temporary dir_.
    fs::path old_, new_;
};

TEST_F(ImageLinks, EachDestinationIsCopiedKeptOrLinkedBack) {
    // From out/sub, "../../" climbs back to dir_. The folder name "my notes (2)" is then escaped
    // as space to %20, "(" to %28 and ")" to %29, giving my%20notes%20%282%29/.
    const std::string back = "../../my%20notes%20%282%29/";
    struct Case {
        const char* what;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"copied into the new assets folder", "![a](assets/a.png)", "![a](assets/a.png)"},
        {"percent-encoded name copied", "![s](assets/sp%20ace.png)", "![s](assets/sp%20ace.png)"},
        {"a leading ./ is still plain", "![t](./top.png)", "![t](./top.png)"},
        {"same bytes already there", "![s](assets/same.png)", "![s](assets/same.png)"},
        {"other bytes there: linked back, escaped", "![o](assets/other.png)",
         "![o](" + back + "assets/other.png)"},
        {"a title after white space stays", "![o](assets/other.png \"t\")",
         "![o](" + back + "assets/other.png \"t\")"},
        {"balanced parentheses belong to the destination", "![p](assets/p(1).png)",
         "![p](" + back + "assets/p%281%29.png)"},
        {"a dangling link in the way is not written through", "![d](assets/dangling.png)",
         "![d](" + back + "assets/dangling.png)"},
        {"a link out of the old folder is pointed to, never copied", "![k](assets/key.png)",
         "![k](" + back + "assets/key.png)"},
        {"backslashes read as separators", "![o](assets\\other.png)", "![o](" + back + "assets/other.png)"},
        {"up and out: always linked, never copied", "![b](../shared/b.png)", "![b](../../shared/b.png)"},
        {"angle brackets", "![o](<assets/other.png> \"t\")", "![o](<" + back + "assets/other.png> \"t\")"},
        {"angle brackets never closed", "![o](<assets/other.png", "![o](<assets/other.png"},
        {"html, double quotes", "<img src=\"assets/other.png\">", "<img src=\"" + back + "assets/other.png\">"},
        {"html, single quotes after other attributes", "<img alt='x' src='assets/other.png' />",
         "<img alt='x' src='" + back + "assets/other.png' />"},
        {"html, unquoted src passed over", "<img src=assets/other.png>", "<img src=assets/other.png>"},
        {"html in capitals is not looked at", "<IMG SRC=\"assets/other.png\">", "<IMG SRC=\"assets/other.png\">"},
        {"a blank line parts the brackets", "![o\n\nx](assets/other.png)", "![o\n\nx](assets/other.png)"},
        {"web", "![w](https://example.com/assets/other.png)", "![w](https://example.com/assets/other.png)"},
        {"data", "![d](data:image/png;base64,AAAA)", "![d](data:image/png;base64,AAAA)"},
        {"fragment", "![f](#assets/other.png)", "![f](#assets/other.png)"},
        {"rooted", "![r](/assets/other.png)", "![r](/assets/other.png)"},
        {"drive", "![c](C:/assets/other.png)", "![c](C:/assets/other.png)"},
        {"empty", "![e]()", "![e]()"},
        {"missing image keeps its link", "![m](assets/missing.png)", "![m](assets/missing.png)"},
        {"a folder is not an image", "![f](assets)", "![f](assets)"},
        // Only image files themselves are copied: never another kind of file,
        // a link, or anything by a hidden name.
        {"a private key named as an image", "![x](.ssh/id_rsa)", "![x](" + back + ".ssh/id_rsa)"},
        {"a file without an image extension", "![n](assets/notes.txt)", "![n](" + back + "assets/notes.txt)"},
        {"a link inside the old folder", "![l](assets/inner-link.png)", "![l](" + back + "assets/inner-link.png)"},
        {"an image in a hidden folder", "![h](.hidden/h.png)", "![h](" + back + ".hidden/h.png)"},
        {"a private image stays private", "![m](assets/mine.png)", "![m](assets/mine.png)"},
    };
    // Copies pile up in new_ from case to case, so a later case sees files earlier cases copied;
    // the checks after the loop rely on that.
    for (const Case& c : cases) {
        LinkRewrite r = rewrite_image_links(c.in, old_, new_);
        EXPECT_EQ(r.text, c.out) << c.what;
        // rewritten is true exactly when the text changed: a link kept as is because its image was
        // copied counts as not rewritten.
        EXPECT_EQ(r.rewritten, c.in != c.out) << c.what;
    }

    EXPECT_EQ(get(new_ / "assets/a.png"), "A");
    EXPECT_EQ(get(new_ / "assets/sp ace.png"), "SP");
    EXPECT_EQ(get(new_ / "top.png"), "T");
    // other.png had different bytes at the destination, so its link was pointed back and the
    // existing "X" file was left alone.
    EXPECT_EQ(get(new_ / "assets/other.png"), "X") << "an image already there is never replaced";
    EXPECT_EQ(get(new_ / "assets/p(1).png"), "Q");
    EXPECT_TRUE(fs::is_symlink(new_ / "assets/dangling.png"));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.png")) << "nothing was written through the link";
    EXPECT_FALSE(fs::exists(dir_ / "out/shared")) << "a ../ image is never copied";
    EXPECT_FALSE(fs::exists(new_ / "assets/key.png")) << "a file from outside was copied beside the document";
    // None of these refused sources may leave anything in the new folder, not even an empty parent
    // folder.
    for (const char* never : {".ssh", "assets/notes.txt", "assets/inner-link.png", ".hidden"})
        EXPECT_FALSE(fs::exists(new_ / never)) << never;
    EXPECT_EQ(get(new_ / "assets/mine.png"), "M");
    // The copy keeps its source's 0600 mode.
    EXPECT_EQ(mode_of(new_ / "assets/mine.png"), 0600) << "a copy is never open to more than its source";
}

TEST_F(ImageLinks, OnePassOverAWholeDocument) {
    const std::string text =
        "# Title\n"
        "![a](assets/a.png) and <img src=\"assets/other.png\"> then ![o](assets/other.png)\n"
        "`![x](assets/missing.png)` ![b](../shared/b.png)";
    // One call handles every link in the text. The ../shared link changes from ../ to ../../
    // because, seen from out/sub, dir_/shared is two levels up rather than one.
    LinkRewrite r = rewrite_image_links(text, old_, new_);
    EXPECT_TRUE(r.rewritten);
    EXPECT_EQ(r.text,
              "# Title\n"
              "![a](assets/a.png) and <img src=\"../../my%20notes%20%282%29/assets/other.png\"> then "
              "![o](../../my%20notes%20%282%29/assets/other.png)\n"
              "`![x](assets/missing.png)` ![b](../../shared/b.png)");
}

TEST_F(ImageLinks, CopiesMakeMissingFoldersAndCanBeTakenBack) {
    fs::create_directories(old_ / "pics/deep");
    put(old_ / "pics/deep/c.png", "C");
    // The link text stays as it was, so rewritten is false, even though folders and a file were
    // created for the copy.
    LinkRewrite r = rewrite_image_links("![c](pics/deep/c.png)", old_, new_);
    EXPECT_FALSE(r.rewritten);
    EXPECT_EQ(get(new_ / "pics/deep/c.png"), "C");
    // Three entries in creation order: the pics folder, pics/deep, then c.png itself.
    ASSERT_EQ(r.created.size(), 3u);
    EXPECT_TRUE(r.created[0].folder);
    EXPECT_FALSE(r.created[2].folder);

    put(new_ / "pics/keep.txt", "mine");
    remove_created(r.created);
    EXPECT_FALSE(fs::exists(new_ / "pics/deep"));
    EXPECT_EQ(get(new_ / "pics/keep.txt"), "mine") << "a folder that holds something else stays";
}

TEST_F(ImageLinks, ACopyThatFailsLeavesNoFoldersAndLinksBack) {
    fs::create_directories(old_ / "pics/deep");
    put(old_ / "pics/deep/big.png", std::string(4096, 'x'));
    LinkRewrite r;
    // A 100-byte file size limit makes the 4096-byte copy fail partway. The link then falls back
    // to the link-back form, and folders made for the copy are removed.
    test::with_file_size_limit(100, [&] { r = rewrite_image_links("![b](pics/deep/big.png)", old_, new_); });

    EXPECT_EQ(r.text, "![b](../../my%20notes%20%282%29/pics/deep/big.png)");
    EXPECT_TRUE(r.created.empty());
    EXPECT_FALSE(fs::exists(new_ / "pics")) << "folders made for the failed copy were left behind";
}

// --- the command -------------------------------------------------------------------

struct SaveAs : test::ShellFixture {
    // docs is the window's open folder; other is where most tests save to, a sibling at the same
    // depth under dir.
    fs::path docs, other;
    std::string win;

    SaveAs() {
        docs = dir / "docs";
        other = dir / "other";
        fs::create_directories(docs);
        fs::create_directories(other);
        win = open(OpenTarget{OpenTarget::Folder{docs}});
        // Making win the default window lets call() below reach it without a label.
        default_window = win;
        EXPECT_TRUE(call("set_root", {{"path", docs.string()}}).ok());
    }

    // A nullopt answer stands for the user cancelling the save dialog; a string is the path the
    // dialog returns.
    Result<Value> save_as(const std::string& content, std::optional<std::string> answer) {
        host.save_answers.push_back(std::move(answer));
        return call("save_as", {{"content", content}});
    }

    // The recent list is read under store_mutex, the same lock that guards the app's stored state.
    std::vector<fs::path> recent() {
        std::lock_guard lk(app->store_mutex);
        return app->store.store.recent_files;
    }
};

TEST(SaveAsCommand, UntitledDocumentBecomesTheNewFile) {
    SaveAs f;
    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-1"}}).ok());
    // draft_write replies with the draft's id, which names the draft file on disk.
    const std::string draft = *f.call("draft_write", {{"content", "draft"}});
    const fs::path draft_file = draft_file_path(f.app->drafts_dir, draft);
    ASSERT_TRUE(fs::exists(draft_file));

    const fs::path target = f.other / "新笔记.md";
    const std::string text = "正文 ![a](assets/a.png)\n";
    auto r = f.save_as(text, target.string());
    ASSERT_TRUE(r.ok()) << r.error();
    // position is null and rewritten false because assets/a.png does not exist in docs, so its
    // link is left as written.
    EXPECT_EQ(r->dump(), Value({{"path", target.string()},
                                {"bytes", text.size()},
                                {"content", text},
                                {"position", nullptr},
                                {"rewritten", false}})
                             .dump());
    EXPECT_EQ(get(target), text);

    ASSERT_EQ(f.host.save_requests.size(), 1u);
    const SaveRequest& asked = f.host.save_requests[0].request;
    EXPECT_EQ(f.host.save_requests[0].label, f.win);
    EXPECT_EQ(asked.filter.name, "Markdown 文稿");
    EXPECT_EQ(asked.filter.extensions, (std::vector<std::string>{"md", "markdown"}));
    EXPECT_EQ(asked.start_folder, f.docs) << "untitled: the window's open folder";
    EXPECT_EQ(asked.file_name, "未命名.md");

    // After the save the draft file is deleted, and both the window and its tab-1 record point at
    // the new file instead of the draft.
    EXPECT_FALSE(fs::exists(draft_file));
    WindowDocState w = f.entry(f.win);
    EXPECT_EQ(w.doc_path, target);
    EXPECT_FALSE(w.draft_id);
    EXPECT_EQ(w.identity, file_identity(target));
    EXPECT_EQ(w.saved, content_hash(text));
    EXPECT_FALSE(w.tabs.at("tab-1").draft_id) << "the stored tab forgot its draft too";
    EXPECT_EQ(w.tabs.at("tab-1").doc_path, target);
    EXPECT_TRUE(is_image_allowed(w, *canonical_dir(f.other))) << "the new file's folder is granted";
    EXPECT_EQ(f.recent().front(), target);

    // The next plain save goes to the new file and finds nothing changed there.
    auto saved = f.call("write_document", {{"content", "再改"}, {"force", false}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->dump(), R"({"status":"saved"})");
    EXPECT_EQ(get(target), "再改");
}

TEST(SaveAsCommand, MovingADocumentTakesItsImagesAlong) {
    SaveAs f;
    fs::create_directories(f.docs / "assets");
    put(f.docs / "assets/a.png", "A");
    put(f.dir / "b.png", "B");
    const fs::path doc = f.docs / "旧 (1).md";
    put(doc, "x");
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}}).ok());

    const std::string text = "![a](assets/a.png) ![b](../b.png)";
    auto r = f.save_as(text, (f.other / "n.md").string());
    ASSERT_TRUE(r.ok()) << r.error();
    // docs and other are both one level under dir, so ../b.png still reaches dir/b.png and the
    // text stays untouched, while assets/a.png is copied.
    EXPECT_EQ((*r)["content"], "![a](assets/a.png) ![b](../b.png)") << "same depth: ../b.png still reaches b.png";
    EXPECT_FALSE((*r)["rewritten"].get<bool>());
    EXPECT_EQ(get(f.other / "assets/a.png"), "A");
    EXPECT_EQ(f.host.save_requests.back().request.start_folder, f.docs) << "the document's own folder";
    EXPECT_EQ(f.host.save_requests.back().request.file_name, "旧 (1).md");

    // One level deeper: the outside link changes and the reply says so.
    fs::create_directories(f.other / "deep");
    // Moving from other to other/deep adds a level: ../b.png becomes ../../b.png, and assets/a.png
    // resolves inside other and comes along.
    r = f.save_as(get(f.other / "n.md"), (f.other / "deep/n.md").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["content"], "![a](assets/a.png) ![b](../../b.png)");
    EXPECT_TRUE((*r)["rewritten"].get<bool>());
    EXPECT_EQ(get(f.other / "deep/n.md"), "![a](assets/a.png) ![b](../../b.png)");
    // The fingerprint is of the rewritten text that was written, so a later plain save compares
    // against what is on disk.
    EXPECT_EQ(f.entry(f.win).saved, content_hash("![a](assets/a.png) ![b](../../b.png)"))
        << "the fingerprint is of the text written, not the text sent";

    // Saved into the same folder under another name: the text is written as it
    // came, even a roundabout link a rewrite would have tidied.
    r = f.save_as("![b](../deep/../../b.png)", (f.other / "deep/m.md").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["content"], "![b](../deep/../../b.png)");
    EXPECT_FALSE((*r)["rewritten"].get<bool>());
}

TEST(SaveAsCommand, ANameWithoutADocumentExtensionGetsMdAndAsksBeforeReplacing) {
    SaveAs f;
    // No extension: ".md" is added and nothing is asked.
    auto r = f.save_as("一", (f.other / "plan").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], (f.other / "plan.md").string());
    EXPECT_EQ(get(f.other / "plan.md"), "一");
    EXPECT_FALSE(fs::exists(f.other / "plan"));
    EXPECT_TRUE(f.host.asked.empty());
    EXPECT_EQ(f.entry(f.win).doc_path, f.other / "plan.md");

    // Any document extension stays, in any letter case; others get ".md" too.
    for (const char* name : {"a.markdown", "b.TXT", "c.mkd", "d.mdown"}) {
        r = f.save_as("x", (f.other / name).string());
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ((*r)["path"], (f.other / name).string());
    }
    // "v1.2" ends in ".2", which is not a document extension, so ".md" is added after it: v1.2.md.
    r = f.save_as("x", (f.other / "v1.2").string());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["path"], (f.other / "v1.2.md").string());
    EXPECT_TRUE(f.host.asked.empty());

    // "plan" again: plan.md exists, which the dialog never asked about.
    f.host.presses.push_back(1);  // 取消
    r = f.save_as("二", (f.other / "plan").string());
    ASSERT_TRUE(r.ok());
    // Declining to replace gives an ok reply holding null, the same as cancelling the dialog.
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(get(f.other / "plan.md"), "一");
    ASSERT_EQ(f.host.asked.size(), 1u);
    EXPECT_EQ(f.host.asked[0].label, f.win);
    EXPECT_EQ(f.host.asked[0].dialog.title, "“plan.md”已存在，要替换吗？");
    EXPECT_EQ(f.host.asked[0].dialog.message, "替换后，它原来的内容会被覆盖。");
    EXPECT_EQ(f.host.asked[0].dialog.buttons, (std::vector<std::string>{"替换", "取消"}));
    // The window still points at the last successful save, v1.2.md, from the loop above.
    EXPECT_EQ(f.entry(f.win).doc_path, f.other / "v1.2.md") << "a refusal changes nothing";

    f.host.presses.push_back(0);  // 替换
    r = f.save_as("二", (f.other / "plan").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], (f.other / "plan.md").string());
    EXPECT_EQ(get(f.other / "plan.md"), "二");
}

TEST(SaveAsCommand, CancelAndFailuresChangeNothing) {
    SaveAs f;
    fs::create_directories(f.docs / "assets");
    put(f.docs / "assets/a.png", "A");
    const fs::path doc = f.docs / "d.md";
    put(doc, "old");
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}}).ok());
    const WindowDocState before = f.entry(f.win);
    const std::vector<fs::path> recent_before = f.recent();

    const auto unchanged = [&](const char* what) {
        const WindowDocState w = f.entry(f.win);
        EXPECT_EQ(w.doc_path, before.doc_path) << what;
        EXPECT_EQ(w.saved, before.saved) << what;
        EXPECT_EQ(w.identity, before.identity) << what;
        EXPECT_EQ(w.granted_folders, before.granted_folders) << what;
        EXPECT_EQ(f.recent(), recent_before) << what;
        EXPECT_EQ(get(doc), "old") << what;
    };

    // Cancelling the dialog gives an ok null reply rather than an error.
    auto r = f.save_as("new", std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    unchanged("cancelled");

    // A remote URL, a relative path and the filesystem root are all refused with the same message
    // before anything is written.
    for (const char* place : {"sftp://host/notes/a.md", "notes/a.md", "/"}) {
        r = f.save_as("new", std::string(place));
        ASSERT_FALSE(r.ok()) << place;
        EXPECT_EQ(r.error(), "无法使用所选位置") << place;
        unchanged(place);
    }

    // The chosen name is taken by a folder: the writer's own sentence, and the
    // image copied for the new folder is taken back.
    const fs::path taken = f.other / "taken.md";
    fs::create_directory(taken);
    r = f.save_as("![a](assets/a.png)", taken.string());
    ASSERT_FALSE(r.ok());
    // The expected error is whatever write_atomic reports for the same folder path, so the reply
    // passes on the writer's own message.
    EXPECT_EQ(r.error(), *write_atomic(taken, "probe"));
    // The image copied for the new folder is removed again when the document write fails.
    EXPECT_FALSE(fs::exists(f.other / "assets")) << "no images left beside a file that was never written";
    unchanged("write failed");
}

}  // namespace
