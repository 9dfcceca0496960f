// Microblog posts: the link, the mirror's JSON into Markdown (fixtures shaped
// like the mirror's replies), and whole imports through the dispatcher with
// the web fake as the mirror and the picture host.
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "import/post.hpp"
#include "import_fixture.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"
#include "windows/windows.hpp"

namespace nw {
namespace {

using namespace import;
using nlohmann::json;
namespace fs = std::filesystem;

// Flattens parse_post_url's result into one string, "user/id" on success or the error text on
// failure, so each case compares against a single expected value.
std::string parsed(std::vector<std::string> segments) {
    auto r = parse_post_url(segments);
    return r ? r->user + "/" + r->id : r.error();
}

TEST(ImportPost, PostLinks) {
    // The user comes from the first segment and the id from the one after "status". Anything after
    // the id, such as a photo index, is left out. An "i/web/status" link keeps "i" as the user.
    EXPECT_EQ(parsed({"alice_1", "status", "123", "photo", "1"}), "alice_1/123");
    EXPECT_EQ(parsed({"i", "web", "status", "77"}), "i/77");
    // Empty segments and a lone user name share one error, and an article path gets its own. A
    // 16-character name or one with a hyphen is refused. A non-digit id and a percent-escaped
    // digit both count as no post number.
    EXPECT_EQ(parsed({}), "这个 X 链接不是一条帖子，请用「分享 → 复制链接」得到的地址");
    EXPECT_EQ(parsed({"alice"}), "这个 X 链接不是一条帖子，请用「分享 → 复制链接」得到的地址");
    EXPECT_EQ(parsed({"i", "article", "5"}), "这是 X 长文的地址，只能通过带 /status/ 的帖子链接打开——在帖子上点「分享 → 复制链接」");
    EXPECT_EQ(parsed({"abcdefghijklmnop", "status", "1"}), "链接里的用户名不合法");
    EXPECT_EQ(parsed({"a-b", "status", "1"}), "链接里的用户名不合法");
    EXPECT_EQ(parsed({"alice", "status", "abc"}), "链接里没有帖子编号");
    EXPECT_EQ(parsed({"alice", "status", "%31"}), "链接里没有帖子编号");
}

// Wraps a tweet in the mirror's reply envelope. The code defaults to the number 200, but a case
// may pass a string or a float to test how the code member's type is judged.
json post(json tweet, json code = 200) { return {{"code", code}, {"tweet", tweet}}; }

// Joins every field of a successful conversion with "|", each media URL led by a space, or returns
// the error after "error:". One string equality then checks the whole result.
std::string convert(const json& reply) {
    auto r = post_to_markdown(reply.dump());
    if (!r) return "error:" + r.error();
    std::string media;
    for (auto& m : r->media) media += " " + m;
    return r->title + "|" + r->handle + "|" + r->name + "|" + r->url + "|" + r->date + "|" + r->body + "|" + media;
}

TEST(ImportPost, MirrorAnswers) {
    const json author = {{"name", "爱丽丝"}, {"screen_name", "alice"}};
    const json plain = {
        {"author", author},
        {"url", "https://x.com/alice/status/1"},
        {"created_timestamp", 1700000000},
        {"text", "  第一行\r\n第二行  "},
        {"media",
         {{"photos", {{{"url", "https://img.test/a.jpg"}}, {{"url", "https://img.test/b.jpg"}}, {{"url", "https://img.test/a.jpg"}}}},
          {"videos", {{{"url", "https://video.test/v.mp4"}}}}}}};
    // Traced: the text is trimmed and its CRLF becomes LF, and the first line becomes the title.
    // 1700000000 formats as 2023-11-14. The repeated photo URL is dropped, so only markers 0 and 1
    // remain. The video becomes a plain link and not a media entry.
    EXPECT_EQ(convert(post(plain)),
              "第一行|alice|爱丽丝|https://x.com/alice/status/1|2023-11-14|第一行\n第二行\n\n![](tolva-img:0)\n\n"
              "![](tolva-img:1)\n\n[https://video.test/v.mp4](https://video.test/v.mp4)| https://img.test/a.jpg "
              "https://img.test/b.jpg");

    // The strings "200" and "+200" count as success, while "+" and the float 200.0 do not. 401 and
    // 403 share one message. A reply without a tweet, an author without screen_name, and blank
    // text beside a photo each fail.
    const std::pair<json, std::string> rows[] = {
        {post(plain, "200"), "ok"},
        {post(plain, "+200"), "ok"},
        {post(plain, "+"), "error:镜像服务没有返回这条帖子"},
        {post(plain, 200.0), "error:镜像服务没有返回这条帖子"},
        {post(plain, 401), "error:这条帖子需要登录才能看，镜像服务拿不到"},
        {post(plain, "403"), "error:这条帖子需要登录才能看，镜像服务拿不到"},
        {post(plain, 404), "error:这条帖子不存在，可能已被删除或账号受保护"},
        {post(plain, 429), "error:镜像服务被请求得太频繁，过一会儿再试"},
        {post(plain, 500), "error:镜像服务没有返回这条帖子"},
        {{{"code", 200}}, "error:镜像服务没有返回这条帖子"},
        {post({{"author", {{"name", "x"}}}, {"text", "t"}}), "error:这条帖子没有作者信息，可能已被删除"},
        {post({{"author", author}, {"text", " \n "}, {"media", {{"photos", {{{"url", "https://img.test/a.jpg"}}}}}}}),
         "error:这条帖子没有文字内容"},
    };
    for (const auto& [reply, want] : rows) {
        const std::string got = convert(reply);
        // Only errors are compared in full; any success collapses to "ok". The code member is
        // printed on a mismatch to tell the rows apart.
        EXPECT_EQ(got.rfind("error:", 0) == 0 ? got : "ok", want) << reply["code"].dump();
    }
    // Truncated JSON comes back as the unreadable-reply error.
    EXPECT_EQ(post_to_markdown("{\"code\": 200, ").error(), "镜像服务返回的内容读不懂");
}

// Only the members the conversion reads are kept while parsing, and only so
// many values of them: what lies beside them costs nothing, however much of
// it there is, and an article of more blocks than any real one is refused.
TEST(ImportPost, OnlyTheMembersReadAreKeptAndBounded) {
    // Builds n copies of unit, each followed by a comma, and ends with "0". The result is a valid
    // array body even for n of zero.
    auto many = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit + ",";
        return out + "0";
    };
    // The padding sits only in members the conversion never reads: a top-level "pad", the author's
    // "bio" and a photo's "sizes". The conversion must still succeed and keep only the text and
    // the one photo URL.
    const std::string padded = R"({"code":200,"pad":[)" + many("{}", 300'000) +
                               R"(],"tweet":{"author":{"screen_name":"bob","bio":[)" + many("[1]", 1000) +
                               R"(]},"text":"hi","media":{"photos":[{"url":"https://img.test/a.jpg","sizes":[)" +
                               many("{}", 300'000) + "]}]}}}";
    auto r = post_to_markdown(padded);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->title, "hi");
    EXPECT_EQ(r->media, std::vector<std::string>{"https://img.test/a.jpg"});

    const std::string blocks = R"({"code":200,"tweet":{"author":{"screen_name":"bob"},"article":{"content":{"blocks":[)";
    // 300,000 empty blocks pass the parse but exceed the block bound, so the reply is refused as
    // unreadable.
    r = post_to_markdown(blocks + many("{}", 300'000) + "]}}}}");
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "镜像服务返回的内容读不懂");
    r = post_to_markdown(blocks + many(R"({"text":"x"})", 50'000) + "]}}}}");
    ASSERT_TRUE(r.ok()) << r.error();
    // Paragraphs join with "\n\n", so 50,000 one-byte paragraphs give 50,000 + 49,999 × 2 =
    // 149,998 bytes.
    EXPECT_EQ(r->body.size(), 50'000u * 3 - 2);
}

TEST(ImportPost, DatesUrlsAndTitles) {
    // Builds a tweet with only an author and the text "hi" and lays the extra members over it. It
    // returns date|url|title or the error. With no url member, the url falls back to the author's
    // profile.
    auto fields = [](json extra) {
        json t = {{"author", {{"screen_name", "bob"}}}, {"text", "hi"}};
        t.update(extra);
        auto r = post_to_markdown(post(t).dump());
        return r ? r->date + "|" + r->url + "|" + r->title : r.error();
    };
    // A numeric string timestamp is accepted. Zero, a float and an out-of-range value fall through
    // to created_at, whose leading ISO date is used. The last second of year 9999 still formats,
    // and a non-ISO created_at leaves the date empty.
    EXPECT_EQ(fields({{"created_timestamp", "1700000000"}}), "2023-11-14|https://x.com/bob|hi");
    EXPECT_EQ(fields({{"created_timestamp", 0}, {"created_at", "2024-02-29T10:00:00Z"}}), "2024-02-29|https://x.com/bob|hi");
    EXPECT_EQ(fields({{"created_timestamp", 1.7e9}, {"created_at", "2024-02-29"}}), "2024-02-29|https://x.com/bob|hi");
    EXPECT_EQ(fields({{"created_timestamp", 99999999999999}, {"created_at", "2024-02-29"}}), "2024-02-29|https://x.com/bob|hi");
    EXPECT_EQ(fields({{"created_timestamp", 253402300799}}), "9999-12-31|https://x.com/bob|hi");
    EXPECT_EQ(fields({{"created_at", "Wed Oct 10 20:19:24 +0000 2018"}}), "|https://x.com/bob|hi");
    const std::string long_line(45, 'a');
    // A first line longer than 40 characters is cut to 40 and ends with an ellipsis.
    EXPECT_EQ(fields({{"text", long_line + "\nrest"}}), "|https://x.com/bob|" + std::string(40, 'a') + "…");

    // post_file_name cases with the id "42" as the fallback. Titles are cut to 60 characters, and
    // separators and runs of whitespace become single spaces. The trailing dot is dropped, and
    // controls, bidirectional and invisible characters are removed. Dots and spaces alone, or a
    // reserved device name, fall back to the id.
    for (auto [title, want] : std::vector<std::pair<std::string, std::string>>{
             {std::string(70, 'z'), std::string(60, 'z') + ".md"},
             {" . . ", "42.md"},
             {"a/b: c?\t\t d.", "a b c d.md"},
             {"CON", "42.md"},
             {"标题 \x01 “引号”", "标题 “引号”.md"},
             {"evil\u202Edm.exe\u2066\u061C", "evildm.exe.md"},
             {"a\u200Bb\uFEFF\u00AD c", "ab c.md"},
         })
        EXPECT_EQ(post_file_name(title, "42"), want) << title;
}

TEST(ImportPost, ArticleBlocks) {
    // An entity map given as a list, whose entries hold keys as strings or numbers, plus one entry
    // with no key. The atomic block names keys 0, "1", 2 and 7.
    const json article = json::parse(R"({
      "title": "长文标题",
      "cover_media": {"media_info": {"preview_image": {"original_img_url": "https://img.test/cover.jpg"}}},
      "media_entities": [
        {"media_id": 9, "media_info": {"original_img_url": "https://img.test/m9.png"}},
        {"media_id": "empty", "media_info": {}}
      ],
      "content": {
        "blocks": [
          {"type": "header-two", "text": "  小节  ", "inlineStyleRanges": [{"offset": 0, "length": 2, "style": "Bold"}]},
          {"text": "Hello world", "inlineStyleRanges": [{"offset": 3, "length": 5, "style": "Italic"},
                                                      {"offset": 0, "length": 5, "style": "Bold"}]},
          {"type": "ordered-list-item", "text": "一"},
          {"type": "ordered-list-item", "text": "二"},
          {"type": "unstyled", "text": "段落 "},
          {"type": "ordered-list-item", "text": "再一"},
          {"type": "unordered-list-item", "text": " 词 ", "inlineStyleRanges": [{"offset": 0, "length": 3, "style": "Strikethrough"}]},
          {"type": "unordered-list-item", "text": "b"},
          {"type": "code-block", "text": "a = 1"},
          {"type": "code-block", "text": "b = 2"},
          {"type": "blockquote", "text": "引用"},
          {"type": "atomic", "text": " ", "entityRanges": [{"key": 0}, {"key": "1"}, {"key": 2}, {"key": 7}]},
          {"type": "unstyled", "text": "   "}
        ],
        "entityMap": [
          {"key": "0", "value": {"type": "MEDIA", "data": {"mediaItems": [{"mediaId": "9"}, {"mediaId": "404"}]}}},
          {"type": "DIVIDER"},
          {"key": 2, "value": {"type": "MARKDOWN", "data": {"markdown": "| a |\n|---|\n| 1 |  \n"}}}
        ]
      }
    })");
    // The tweet's own text is not used when an article is present.
    const json reply = post({{"author", {{"screen_name", "alice"}}}, {"text", "not used"}, {"article", article}});
    // Media is numbered as found, m9 as 0 and the cover as 1, yet the cover leads the body. An
    // italic range overlapping bold is dropped, list numbering restarts after a paragraph, and
    // adjacent code blocks share one fence. Key "1" reaches the keyless divider at index 1, while
    // key 7 and media id 404 add nothing. The blank last block is dropped.
    EXPECT_EQ(convert(reply),
              "长文标题|alice||https://x.com/alice||![](tolva-img:1)\n\n## 小节\n\n**Hello** world\n\n1. 一\n2. 二\n\n段落\n\n"
              "1. 再一\n\n-  ~~词~~\n- b\n\n```\na = 1\nb = 2\n```\n\n> 引用\n\n![](tolva-img:0)\n\n---\n\n| a |\n|---|\n| 1 "
              "|| https://img.test/m9.png https://img.test/cover.jpg");

    // The entity map as an object, and an article with no title.
    json obj = article;
    obj.erase("title");
    obj.erase("cover_media");
    obj["content"] = json::parse(R"({"blocks": [{"type": "atomic", "entityRanges": [{"key": "d"}]}],
                                     "entityMap": {"d": {"type": "DIVIDER"}}})");
    // Without a title the article is titled after its author. The object-form entity map is looked
    // up by member name, so "d" finds the divider.
    EXPECT_EQ(convert(post({{"author", {{"screen_name", "alice"}}}, {"article", obj}})),
              "@alice 的长文|alice||https://x.com/alice||---|");
}

// The entity map as a long list is indexed once: 49,000 entities and 49,000
// ranges naming none of them convert in the test's normal run (scanned for
// every range, they took minutes). Answers within the parse's bounds that
// would make the conversion's work or body explode are refused instead.
TEST(ImportPost, LongEntityListsConvertAndTheConversionsWorkIsBounded) {
    // Wraps one atomic block with the given ranges and entity list into a whole mirror reply.
    auto article = [](const std::string& entities, const std::string& ranges) {
        return R"({"code":200,"tweet":{"author":{"screen_name":"bob"},"article":{"content":{"blocks":[)"
               R"({"type":"atomic","entityRanges":[)" + ranges + R"(]}],"entityMap":[)" + entities + "]}}}}";
    };
    // Joins n generated items with commas, putting none before the first.
    auto repeat = [](std::size_t n, const std::function<std::string(std::size_t)>& item) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
        return out;
    };
    const std::size_t n = 49'000;
    // 48,999 entities with no type, then a final DIVIDER under key k48999.
    const std::string entities =
        repeat(n - 1, [](std::size_t i) { return R"({"key":"k)" + std::to_string(i) + R"("})"; }) +
        R"(,{"key":"k48999","type":"DIVIDER"})";
    const std::string unnamed = repeat(n, [](std::size_t i) { return R"({"key":"r)" + std::to_string(i) + R"("})"; });
    // The 49,000 "r" ranges match nothing. Both "k48999" and "+48999" resolve to the divider, so
    // the body holds exactly two dividers.
    auto r = post_to_markdown(article(entities, unnamed + R"(,{"key":"k48999"},{"key":"+48999"})"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "---\n\n---");

    // Replies within the parse bounds whose expansion would be huge. One is a 20,000-byte Markdown
    // entity named 40,000 times, which is 800,000,000 bytes of body. The other is one media entity
    // of 60,000 items named 30,000 times, which is 1.8 billion references. Both must be refused.
    struct Case {
        const char* what;
        std::string answer;
    } explode[] = {
        {"20 kB of Markdown named 40,000 times",
         article(R"({"key":"m","type":"MARKDOWN","data":{"markdown":")" + std::string(20'000, 'x') + R"("}})",
                 repeat(40'000, [](std::size_t) { return R"({"key":"m"})"; }))},
        {"60,000 media items named 30,000 times",
         R"({"code":200,"tweet":{"author":{"screen_name":"bob"},"article":{"media_entities":[{"media_id":"9",)"
         R"("media_info":{"original_img_url":"https://img.test/9.png"}}],"content":{"blocks":[)"
         R"({"type":"atomic","entityRanges":[)" + repeat(30'000, [](std::size_t) { return R"({"key":"0"})"; }) +
             R"(]}],"entityMap":[{"type":"MEDIA","data":{"mediaItems":[)" +
             repeat(60'000, [](std::size_t) { return R"({"mediaId":"9"})"; }) + "]}}]}}}}"},
    };
    for (const auto& c : explode) {
        auto e = post_to_markdown(c.answer);
        EXPECT_EQ(e.ok() ? "ok" : e.error(), "镜像服务返回的内容读不懂") << c.what;
    }

    // Nobody waits any more: the conversion stops at the next check.
    int asked = 0;
    // The stop callback answers true the first time it is asked. asked ending at 1 shows the
    // conversion returns the stopped text at that first check without asking again.
    auto stopped = post_to_markdown(article(entities, unnamed), [&] { return ++asked > 0; });
    EXPECT_EQ(stopped.ok() ? "ok" : stopped.error(), kImportStoppedText);
    EXPECT_EQ(asked, 1);
}

TEST(ImportPost, PictureMarkersAndLimits) {
    const std::vector<std::string> media = {"https://img.test/0.jpg", "https://img.test/1.jpg"};
    // Markers 0 and 1 map to the saved local name, or back to the original URL where nothing was
    // saved (nullopt). An index past the list gives an empty target. A non-numeric or overflowing
    // index is left as written.
    EXPECT_EQ(replace_picture_markers("![](tolva-img:0) ![](tolva-img:1) ![](tolva-img:7) tolva-img:x "
                                      "tolva-img:99999999999999999999",
                                      media, {std::string("1.jpg"), std::nullopt}),
              "![](images/1.jpg) ![](https://img.test/1.jpg) ![]() tolva-img:x tolva-img:99999999999999999999");

    json photos = json::array();
    // 81 photos against a limit of 80: the 81st is neither kept in media nor marked in the body.
    for (int i = 0; i < 81; ++i) photos.push_back({{"url", "https://img.test/" + std::to_string(i) + ".jpg"}});
    auto r = post_to_markdown(post({{"author", {{"screen_name", "a"}}}, {"text", "t"}, {"media", {{"photos", photos}}}}).dump());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->media.size(), 80u);
    EXPECT_EQ(r->body.find("tolva-img:80"), std::string::npos);
    EXPECT_NE(r->body.find("tolva-img:79"), std::string::npos);
}

TEST(ImportPost, InlineStyles) {
    // Runs apply_inline_styles on a block that carries only the given ranges.
    auto styled = [](std::string text, json ranges) { return apply_inline_styles(text, {{"inlineStyleRanges", ranges}}); };
    EXPECT_EQ(styled("Hello world", json::array()), "Hello world");
    EXPECT_EQ(styled("a word b", {{{"offset", 1}, {"length", 6}, {"style", "Bold"}}}), "a **word** b");
    // Offsets count characters, not bytes: offset 2 in a four-character CJK string starts at its
    // third character.
    EXPECT_EQ(styled("你好世界", {{{"offset", 2}, {"length", 2}, {"style", "Italic"}}}), "你好*世界*");
    // Two ranges over the same span: only the first, Italic, is applied.
    EXPECT_EQ(styled("ab", {{{"offset", 0}, {"length", 2}, {"style", "Italic"}}, {{"offset", 0}, {"length", 2}, {"style", "Bold"}}}),
              "*ab*");
    // Each range here is ignored. One runs past the text, one has a negative offset and one a
    // float length. One names an unknown style and one has zero length.
    EXPECT_EQ(styled("ab", {{{"offset", 0}, {"length", 3}, {"style", "Bold"}},
                            {{"offset", -1}, {"length", 1}, {"style", "Bold"}},
                            {{"offset", 0}, {"length", 1.0}, {"style", "Bold"}},
                            {{"offset", 0}, {"length", 1}, {"style", "Underline"}},
                            {{"offset", 0}, {"length", 0}, {"style", "Bold"}}}),
              "ab");
}

using ImportPostTest = test::ImportPeerTest;

// A whole import through the dispatcher. The fake answers the mirror at /alice/status/42 and the
// picture at /p1; /gone is not scripted.
TEST_F(ImportPostTest, APostLandsWithItsPictures) {
    const std::string img = peer_->url();
    peer_->script("GET /alice/status/42",
                  json::array({{{"json", post({{"author", {{"name", "爱丽丝"}, {"screen_name", "alice"}}},
                                               {"created_timestamp", 1700000000},
                                               {"url", "https://x.com/alice/status/42"},
                                               {"text", "今天/的照片: 两张"},
                                               {"media", {{"photos", {{{"url", img + "/p1"}}, {{"url", img + "/gone"}}}}}}})}}}));
    peer_->script("GET /p1", json::array({{{"base64", "/9j/4AAQSkZJRgABAQ=="}}}));
    // A mobile.twitter.com link with a query string still resolves to alice and 42.
    auto r = import("https://mobile.twitter.com/alice/status/42?s=20");
    ASSERT_TRUE(r.ok()) << r.error();
    // The import lands under lib/x.com/<user>-<id>. The file is named from the title, with '/' and
    // ':' turned into spaces.
    const fs::path root = dir_ / "lib" / "x.com" / "alice-42";
    const fs::path doc = root / "今天 的照片 两张.md";
    // files counts the one saved picture and skipped the one that failed.
    EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"path", doc.string()}, {"root", root.string()}, {"kind", "tweet"},
                                                 {"title", "今天/的照片: 两张"}, {"files", 1}, {"skipped", 1},
                                                 {"replaced", false}})
                             .dump());
    // The saved picture points into images/, while the failed one keeps its remote URL.
    EXPECT_EQ(get(doc), "# 今天/的照片: 两张\n\n> 爱丽丝（@alice） · 2023-11-14 · [原帖](https://x.com/alice/status/42)\n\n"
                        "今天/的照片: 两张\n\n![](images/1.jpg)\n\n![](" +
                            img + "/gone)\n");
    EXPECT_TRUE(fs::is_regular_file(root / "images" / "1.jpg"));
    // The picture that failed is not tried again by the image pass.
    EXPECT_EQ(peer_->requests_to("/gone").size(), 1u);
    // The new folder is granted to the window the import ran for, doc-0.
    const auto granted = f.entry("doc-0").granted_folders;
    EXPECT_NE(std::find(granted.begin(), granted.end(), fs::canonical(root)), granted.end());
}

// The window that asked is gone after the first picture: no other picture is
// fetched and nothing of the import stays.
TEST_F(ImportPostTest, AnImportNobodyWaitsForStopsBeforeTheNextPicture) {
    const std::string img = peer_->url();
    json photos = json::array();
    for (const char* p : {"/p1", "/p2", "/p3"}) photos.push_back({{"url", img + p}});
    peer_->script("GET /carol/status/5",
                  json::array({{{"json", post({{"author", {{"screen_name", "carol"}}}, {"text", "三张"},
                                               {"media", {{"photos", photos}}}})}}}));
    for (const char* p : {"GET /p1", "GET /p2", "GET /p3"}) peer_->script(p, json::array({{{"base64", "/9j/4AAQSkZJRgABAQ=="}}}));
    // The stop callback turns true once /p1 has been requested. The check before the second
    // picture therefore ends the import.
    auto r = import_post({"carol", "5"}, {"127.0.0.1"}, dir_ / "lib", [&] { return !peer_->requests_to("/p1").empty(); });
    EXPECT_EQ(r.ok() ? "ok" : r.error(), kImportStoppedText);
    EXPECT_EQ(peer_->requests_to("/p1").size(), 1u);
    EXPECT_TRUE(peer_->requests_to("/p2").empty());
    // A stopped import removes what it wrote, leaving no x.com folder.
    EXPECT_FALSE(fs::exists(dir_ / "lib" / "x.com"));
}

// What tells an import that nobody waits for it: its window closed, or the
// window's page started again.
TEST_F(ImportPostTest, AWindowsImportStopsWhenItClosesOrItsPageStartsAgain) {
    const std::string win = f.open();
    // A Stopped taken before window_init turns true once the page starts. One taken after turns
    // true only when the window is forgotten. An unknown window counts as stopped from the outset.
    const Stopped before_start = window_import_stopped(*f.app, win);
    EXPECT_FALSE(before_start());
    ASSERT_TRUE(f.call("window_init", json::object(), win).ok());
    EXPECT_TRUE(before_start());
    const Stopped after_start = window_import_stopped(*f.app, win);
    EXPECT_FALSE(after_start());
    forget_window(*f.app, win);
    EXPECT_TRUE(after_start());
    EXPECT_TRUE(window_import_stopped(*f.app, "doc-99")());
}

TEST_F(ImportPostTest, MirrorFailures) {
    // A 404 status from the mirror has different wording from a 404 code inside its JSON. A
    // non-text body and a 502 each get their own message.
    const std::pair<json, std::string> rows[] = {
        {{{"status", 404}, {"body", "x"}}, "这条帖子不存在，可能已被删除，或者账号是受保护的"},
        {{{"status", 403}, {"body", "x"}}, "这条帖子需要登录才能看，镜像服务拿不到"},
        {{{"status", 429}, {"body", "x"}}, "镜像服务被请求得太频繁，过一会儿再试"},
        {{{"status", 502}, {"body", "x"}}, "下载失败：HTTP 502——X 的内容要走境外网络，请确认这台机器能访问外网"},
        {{{"base64", "/wA="}}, "读取帖子内容失败：不是文本"},
        {{{"json", {{"code", 404}}}}, "这条帖子不存在，可能已被删除或账号受保护"},
    };
    for (const auto& [reply, want] : rows) {
        peer_->script("GET /bob/status/7", json::array({reply}));
        auto r = import("https://x.com/bob/status/7");
        EXPECT_EQ(r.ok() ? "ok" : r.error(), want) << reply.dump();
    }
    // Answers no post looks like: nested past the shell's depth limit, or
    // larger than any post (megabytes of tiny values would take the shell
    // past a gigabyte once parsed).
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    peer_->script("GET /bob/status/7", json::array({{{"body", deep}}}));
    auto r = import("https://x.com/bob/status/7");
    EXPECT_EQ(r.ok() ? "ok" : r.error(), "镜像服务返回的内容读不懂");
    std::string huge = R"({"code":200,"tweet":{"author":{"screen_name":"bob"},"text":"hi"},"pad":[)";
    while (huge.size() < (5u << 20)) huge += "{},";
    huge += "{}]}";
    peer_->script("GET /bob/status/7", json::array({{{"body", huge}}}));
    r = import("https://x.com/bob/status/7");
    EXPECT_TRUE(!r.ok() && r.error().starts_with("内容有 5.0 MB，超过 4.0 MB 的上限")) << (r.ok() ? "ok" : r.error());

    auto first = f.call("open_from_url", {{"url", "https://x.com/bob/status/7"}});
    EXPECT_EQ(first.ok() ? "ok" : first.error(), "NEED_PRIVATE\t127.0.0.1");
}

// The largest answer the mirror may give, all of it tiny values: the parse
// stays far below what the shell may use in all.
TEST_F(ImportPostTest, ALargestAnswerOfTinyValuesStaysSmallInMemory) {
    std::string body = R"({"code":200,"tweet":{"author":{"screen_name":"bob"},"text":"hi"},"pad":[)";
    while (body.size() < (4u << 20) - 16) body += "{},";
    body += "{}]}";
    peer_->script("GET /bob/status/7", json::array({{{"body", body}}}));
    // Reads VmHWM, the process's peak resident size in kB, from /proc/self/status. It returns 0
    // when the line is missing, which the assert below rejects.
    auto peak_kb = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        return 0L;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from the current size
    const long before = peak_kb();
    ASSERT_GT(before, 0);
    auto r = import("https://x.com/bob/status/7");
    ASSERT_TRUE(r.ok()) << r.error();
    // The whole import may raise the peak by less than 300 MB.
    EXPECT_LT(peak_kb() - before, 300L * 1024);
}

}  // namespace
}  // namespace nw
