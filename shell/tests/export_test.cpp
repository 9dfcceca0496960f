/*
 * Tests exporting from the shell: the part-count header parser, the PNG splitter, the naming of
 * image targets, and the export_image, export_docx, export_html and print_page commands run
 * through a fixture shell. The fake host scripts the answers. Save answers are queued before a
 * call and popped by the save dialog, and button presses answer the replace question. The tests
 * then check the recorded dialog requests and the files on disk. ExportShell gives every export
 * test a window on a fresh docs folder that is also the root, so suggested start folders can be
 * compared with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/export.hpp"
#include "shell_fixture.hpp"

using namespace nw;

namespace {

using test::get;
using test::put;

// A PNG as far as the splitter looks: signature, IHDR, optional extra data
// in an IDAT, IEND. CRCs are left as zeros.
std::string chunk(std::string_view type, std::string_view data) {
    // Builds one chunk as the splitter reads it: a 4-byte big-endian data length, the 4-byte type,
    // the data, then 4 CRC bytes. For data "aa" the length bytes are 0,0,0,2 and the chunk is 14
    // bytes.
    std::string c;
    const auto n = static_cast<std::uint32_t>(data.size());
    c += static_cast<char>(n >> 24);
    c += static_cast<char>(n >> 16);
    c += static_cast<char>(n >> 8);
    c += static_cast<char>(n);
    c += type;
    c += data;
    // The good cases in SplittingTheBody pass with these zero CRCs, so the splitter does not check
    // them.
    c += std::string(4, '\0');
    return c;
}

std::string png(std::string_view payload = "x") {
    // Lays out an 8-byte signature, an IHDR of thirteen 0x01 bytes, an IDAT holding the payload
    // and an empty IEND. The total is 57 bytes plus the payload, so png("x") is 58 bytes and its
    // last 12 bytes are the IEND chunk.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) + chunk("IDAT", payload) +
           chunk("IEND", "");
}

struct ExportShell : test::ShellFixture {
    fs::path docs;
    std::string win;

    ExportShell() {
        docs = dir / "docs";
        fs::create_directories(docs);
        // The window opens on the docs folder and becomes default_window, so call() and image() go
        // to it without naming a window.
        win = open(OpenTarget{OpenTarget::Folder{docs}});
        default_window = win;
        // The constructor checks that set_root succeeds, so every test starts with docs as the
        // root.
        EXPECT_TRUE(call("set_root", {{"path", docs.string()}}).ok());
    }

    Result<Value> image(std::string body, std::map<std::string, std::string> headers,
                        std::optional<std::string> answer = std::nullopt) {
        // The answer goes into the queue before the call, so the save dialog pops it. With no
        // answer the fake host returns nullopt, which the export treats as a cancel.
        if (answer) host.save_answers.push_back(std::move(answer));
        return call_raw("export_image", std::move(body), std::move(headers));
    }
};

// Only an optional '+' followed by decimal digits that fit in 64 bits is read as a count. Spaces,
// '-', a bare sign, an empty value, a missing header, a trailing byte or overflow all give 1. "0"
// still parses to 0; the export refuses it later.
TEST(ExportImage, PartCountHeader) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"3", 3},     {"+3", 3},   {"3 ", 1},  {" 3", 1}, {"3x", 1},   {"-3", 1},  {"+", 1},
        {"-", 1},     {"", 1},     {std::nullopt, 1},     {"0", 0},    {"101", 101},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 1}, {"3\x7f", 1},
    };
    for (const Case& c : cases) {
        // A missing header is passed as a null pointer rather than an empty string, and the two
        // cases must both give 1.
        EXPECT_EQ(parse_part_count(c.value ? &*c.value : nullptr), c.count) << (c.value ? *c.value : "(none)");
    }
}

TEST(ExportImage, SplittingTheBody) {
    // The payloads differ in length (a is 59 bytes, b is 61), so a correct split must follow each
    // chunk's own length rather than a fixed size.
    const std::string a = png("aa"), b = png("bbbb");
    // Because the parts are views, body must outlive `two`.
    const std::string body = a + b;  // the parts are views into it
    auto two = split_png_parts(body, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], a);
    EXPECT_EQ((*two)[1], b);

    std::string not_ihdr = png();
    // Offset 12 is the 8-byte signature plus the 4-byte length, so this overwrites the type of the
    // first chunk.
    not_ihdr.replace(12, 4, "IDAT");
    std::string runs_past = png();
    // Byte 11 is the low byte of the IHDR length. Changing it from 13 to 100 claims more data than
    // the 58-byte buffer holds.
    runs_past[8 + 3] = 100;  // the IHDR length now runs past the end
    std::string huge = png();
    // The length 0xfffffff0 plus 12 bytes of length, type and CRC, added at offset 8, is
    // 4294967300. In 32-bit arithmetic that wraps to 4 and would look in range, so the splitter
    // has to reject it.
    huge.replace(8, 4, "\xff\xff\xff\xf0", 4);  // must not wrap around
    struct Case {
        const char* what;
        std::string body;
        std::uint64_t count;
    };
    const std::vector<Case> bad = {
        {"one more than counted", a + b + a, 2},
        {"one fewer", a + b, 3},
        {"trailing bytes", a + "z", 1},
        {"empty body", "", 1},
        {"first chunk not IHDR", not_ihdr, 1},
        {"chunk past the end", runs_past, 1},
        {"length near 4 GiB", huge, 1},
        {"no IEND", a.substr(0, a.size() - 12), 1},
        {"bad signature", "\x89PNX\r\n\x1a\n" + a.substr(8), 1},
    };
    // A failed split gives an empty result, never partial parts.
    for (const Case& c : bad) EXPECT_FALSE(split_png_parts(c.body, c.count)) << c.what;
}

TEST(ExportImage, TargetNames) {
    // A name ending in .png, in any case, is kept as it is. Any other extension gets ".png"
    // appended. With more than one part, "-N" goes before a .png ending, or after the whole name
    // when it had no .png, as with a.b-1.png.
    EXPECT_EQ(image_targets("/d/x.png", 1), std::vector<fs::path>{"/d/x.png"});
    EXPECT_EQ(image_targets("/d/x.PNG", 1), std::vector<fs::path>{"/d/x.PNG"});
    EXPECT_EQ(image_targets("/d/a.jpg", 1), std::vector<fs::path>{"/d/a.jpg.png"});
    EXPECT_EQ(image_targets("/d/a", 1), std::vector<fs::path>{"/d/a.png"});
    EXPECT_EQ(image_targets("/d/long.png", 3),
              (std::vector<fs::path>{"/d/long-1.png", "/d/long-2.png", "/d/long-3.png"}));
    EXPECT_EQ(image_targets("/d/a.b", 2), (std::vector<fs::path>{"/d/a.b-1.png", "/d/a.b-2.png"}));
    // A byte that is not UTF-8 becomes U+FFFD (EF BF BD) in the generated names.
    EXPECT_EQ(image_targets(std::string("/d/\xff.png"), 2)[0], fs::path("/d/\xEF\xBF\xBD-1.png"));
}

// Each case has a save answer waiting, yet save_requests must stay empty. This proves the body and
// count are checked before the save dialog. "3 " parses to 1, and a missing header also means 1,
// so three PNGs do not match. Counts 0 and 101 are refused.
TEST(ExportImage, BadInputIsRefusedBeforeAnyDialog) {
    ExportShell f;
    const std::string three = png() + png() + png();
    struct Case {
        const char* what;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    const std::vector<Case> cases = {
        {"three parts under a header with a space", three, {{"x-parts", "3 "}}},
        {"three parts, no header", three, {}},
        {"count 0", png(), {{"x-parts", "0"}}},
        {"count 101", png(), {{"x-parts", "101"}}},
        {"empty body", "", {{"x-parts", "1"}}},
    };
    for (const Case& c : cases) {
        auto r = f.image(c.body, c.headers, (f.docs / "out.png").string());
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), "图片数据无效") << c.what;
        // Answers left over from a refused call are cleared so they cannot feed the next case's
        // dialog.
        f.host.save_answers.clear();
    }
    EXPECT_TRUE(f.host.save_requests.empty());
    // A JSON call is no body at all.
    auto json = f.call("export_image", {{"bytes", "x"}});
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error(), "图片数据无效");
    auto docx = f.call("export_docx", {{"bytes", "x"}});
    ASSERT_FALSE(docx.ok());
    EXPECT_EQ(docx.error(), "文档数据无效");
    EXPECT_FALSE(fs::exists(f.docs / "out.png"));
}

// long-1 and long-3 already exist, so the question counts 2 images to replace. Press 1 is the
// second button, which refuses. Press 0 is the first, which replaces.
TEST(ExportImage, WritesPartsAndAsksBeforeReplacing) {
    ExportShell f;
    const std::string a = png("a"), b = png("b"), c = png("c");
    put(f.docs / "long-1.png", "old1");
    put(f.docs / "long-3.png", "old3");

    // Refused: nothing changes.
    f.host.presses.push_back(1);
    // "+3" is accepted as 3. The x-file-name header only sets the name the save dialog proposes.
    auto refused = f.image(a + b + c, {{"x-parts", "+3"}, {"x-file-name", "long.png"}}, (f.docs / "long.png").string());
    ASSERT_TRUE(refused.ok()) << refused.error();
    // The result is the number of images written; 0 means the user refused, not that an error
    // happened.
    EXPECT_EQ(*refused, Value(0));
    ASSERT_EQ(f.host.asked.size(), 1u);
    EXPECT_EQ(f.host.asked[0].dialog.title, "导出为图片");
    EXPECT_EQ(f.host.asked[0].dialog.message, "将替换已有的 2 张同名图片，要继续吗？");
    EXPECT_EQ(f.host.asked[0].dialog.buttons, (std::vector<std::string>{"替换", "取消"}));
    EXPECT_EQ(get(f.docs / "long-1.png"), "old1");
    // On refusal nothing is written, not even long-2, which had no conflict.
    EXPECT_FALSE(fs::exists(f.docs / "long-2.png"));

    // Agreed: every part is written, the chosen name itself is not.
    f.host.presses.push_back(0);
    auto done = f.image(a + b + c, {{"x-parts", "3"}}, (f.docs / "long.png").string());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, Value(3));
    EXPECT_EQ(get(f.docs / "long-1.png"), a);
    EXPECT_EQ(get(f.docs / "long-2.png"), b);
    EXPECT_EQ(get(f.docs / "long-3.png"), c);
    // With several parts only the numbered names are written, never the name picked in the dialog.
    EXPECT_FALSE(fs::exists(f.docs / "long.png"));

    // Request 0 came from the call that had x-file-name. Request 1 had no header, so it fell back
    // to the default name.
    const SaveRequest& asked = f.host.save_requests[0].request;
    EXPECT_EQ(asked.filter.name, "PNG 图片");
    EXPECT_EQ(asked.filter.extensions, std::vector<std::string>{"png"});
    EXPECT_EQ(asked.file_name, "long.png");
    EXPECT_EQ(asked.start_folder, f.docs);
    EXPECT_EQ(f.host.save_requests[1].request.file_name, "未命名.png");
}

// With one part, the chosen x.png is the target itself. The save dialog is taken to have asked
// already, so no further question is shown.
TEST(ExportImage, OnePartAsksOnlyWhenTheForcedNameDiffersFromTheChoice) {
    ExportShell f;
    put(f.docs / "x.png", "old");
    // The dialog itself asked about x.png.
    auto same = f.image(png(), {}, (f.docs / "x.png").string());
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(*same, Value(1));
    EXPECT_TRUE(f.host.asked.empty());
    EXPECT_EQ(get(f.docs / "x.png"), png());

    // A plain "x" becomes x.png, which the dialog never asked about.
    put(f.docs / "x.png", "old");
    // A nullopt press means the question was dismissed, which counts as refusing, so x.png keeps
    // "old".
    f.host.presses.push_back(std::nullopt);
    auto plain = f.image(png(), {}, (f.docs / "x").string());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, Value(0));
    ASSERT_EQ(f.host.asked.size(), 1u);
    EXPECT_EQ(f.host.asked[0].dialog.message, "已存在同名图片，要替换吗？");
    EXPECT_EQ(get(f.docs / "x.png"), "old");

    // Cancelled dialog.
    auto cancelled = f.image(png(), {});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(*cancelled, Value(0));
}

TEST(ExportFiles, HtmlAndWordAreWrittenWhereTheUserChose) {
    ExportShell f;
    const fs::path doc = f.docs / "笔记.md";
    put(doc, "# t\n");
    // Reading the document makes it current, so the export's start folder is the folder of 笔记.md.
    ASSERT_TRUE(f.call("read_document", {{"path", doc.string()}}).ok());

    // Cancelled: false, nothing written.
    auto cancelled = f.call("export_html", {{"html", "<p>x</p>"}, {"name", "笔记.html"}});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(*cancelled, Value(false));

    f.host.save_answers.push_back((f.docs / "out.html").string());
    auto html = f.call("export_html", {{"html", "<p>页</p>"}, {"name", "笔记.html"}});
    ASSERT_TRUE(html.ok()) << html.error();
    EXPECT_EQ(*html, Value(true));
    EXPECT_EQ(get(f.docs / "out.html"), "<p>页</p>");
    // Index 1 because request 0 was the cancelled call above.
    const SaveRequest& asked = f.host.save_requests[1].request;
    EXPECT_EQ(asked.filter.name, "网页");
    EXPECT_EQ(asked.filter.extensions, std::vector<std::string>{"html"});
    EXPECT_EQ(asked.file_name, "笔记.html");
    EXPECT_EQ(asked.start_folder, f.docs);  // the document's folder

    // The bytes include a NUL and 0xff, and they must reach the file unchanged.
    const std::string bytes("PK\x03\x04\0\xff", 6);
    f.host.save_answers.push_back((f.docs / "out").string());  // no extension is added
    // The percent-encoded header is decoded into the suggested name checked below.
    auto docx = f.call_raw("export_docx", bytes, {{"x-file-name", "%E7%AC%94%E8%AE%B0.docx"}});
    ASSERT_TRUE(docx.ok()) << docx.error();
    EXPECT_EQ(*docx, Value(true));
    EXPECT_EQ(get(f.docs / "out"), bytes);
    EXPECT_EQ(f.host.save_requests[2].request.filter.name, "Word 文档");
    EXPECT_EQ(f.host.save_requests[2].request.file_name, "笔记.docx");

    struct Name {
        std::optional<std::string> header;
        std::string suggested;
    };
    // Each of these calls has no save answer, so it cancels and returns false but still records
    // the suggested name. Decoding "..%2F..%2Fx" gives ../../x, and only the last part, x.docx, is
    // kept. A raw byte outside visible ASCII discards the header. A decoded %FF becomes U+FFFD.
    const std::vector<Name> names = {
        {std::nullopt, "未命名.docx"},
        {"", "未命名.docx"},  // nothing to propose: the default
        {"..%2F..%2Fx", "x.docx"},
        {"a\xe7.docx", "未命名.docx"},  // a byte outside visible ASCII
        {"%FF.docx", "\xEF\xBF\xBD.docx"},
        {"a%20b.docx", "a b.docx"},
    };
    for (const Name& n : names) {
        std::map<std::string, std::string> headers;
        if (n.header) headers["x-file-name"] = *n.header;
        auto r = f.call_raw("export_docx", bytes, headers);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, Value(false));
        EXPECT_EQ(f.host.save_requests.back().request.file_name, n.suggested);
    }

    // A location off the file system, and a write that fails.
    f.host.save_answers.push_back("sftp://host/x.docx");
    auto remote = f.call_raw("export_docx", bytes);
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error(), "无法使用所选位置");
    // The parent folder does not exist. The write fails, and the export does not create the
    // folder.
    f.host.save_answers.push_back((f.docs / "missing-folder" / "x.html").string());
    auto failed = f.call("export_html", {{"html", "x"}, {"name", "x.html"}});
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(fs::exists(f.docs / "missing-folder"));
}

// With no document read, the start folder is the window's folder. A window opened without a target
// has none, so start_folder is empty.
TEST(ExportFiles, StartFolderFallsBackToTheWindowFolderThenNone) {
    ExportShell f;
    auto r = f.call("export_html", {{"html", "x"}, {"name", "未命名.html"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f.host.save_requests.back().request.start_folder, f.docs);

    // open() with no target opens an empty window and returns its label. The call below is sent to
    // that window.
    const std::string empty = f.open();
    auto none = f.call("export_html", {{"html", "x"}, {"name", "未命名.html"}}, empty);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(f.host.save_requests.back().request.start_folder.has_value());

    // A missing required argument fails, and the error text names the argument.
    auto missing_args = f.call("export_html", {{"html", "x"}});
    ASSERT_FALSE(missing_args.ok());
    EXPECT_NE(missing_args.error().find("invalid args `name`"), std::string::npos) << missing_args.error();
}

}  // namespace

// print_page must not answer until the host reports the print finished. Both outcomes run in turn:
// a failure passes the host's error text through, and success gives a null value.
TEST(PrintPage, AnswersOnlyWhenThePrintHasEnded) {
    test::ShellFixture f;
    f.open();
    for (bool failed : {false, true}) {
        std::optional<Result<Value>> got;
        CommandCall c;
        c.name = "print_page";
        c.window = f.default_window;
        dispatch_command(*f.shell, std::move(c), [&](Result<Value> r) { got = std::move(r); });
        // Draining runs the queued main-thread work, which hands the print to the host together
        // with its completion callback.
        f.host.drain();
        ASSERT_EQ(f.host.prints.size(), 1u);
        EXPECT_EQ(f.host.prints[0].first, f.default_window);
        EXPECT_FALSE(got.has_value()) << "answered while the print dialog is still open";
        // The callback is moved out before clear(), because clear() would destroy it.
        auto done = std::move(f.host.prints[0].second);
        f.host.prints.clear();
        done(failed ? Status(Error{"打印机离线"}) : ok_status());
        ASSERT_TRUE(got.has_value());
        if (failed) {
            ASSERT_FALSE(got->ok());
            EXPECT_EQ(got->error(), "打印机离线");
        } else {
            ASSERT_TRUE(got->ok());
            EXPECT_TRUE((*got)->is_null());
        }
    }
}
