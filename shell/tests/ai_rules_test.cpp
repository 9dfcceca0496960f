// The AI module's pure rules: stream lines, answer clean-up, address rules,
// error texts, the request body, and the settings' status and connection.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/chat.hpp"
#include "ai/features.hpp"
#include "ai/settings.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

using json = nlohmann::json;
using namespace ai;

// A reply with every kind of line a service sends, "你好" split in its bytes
// wherever the cut falls, CRLF endings, a tail without a newline after [DONE].
const std::string kStream =
    ": keep-alive\r\n"
    "event: message\n"
    "data:\n"
    "\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\r\n"
    "data: not json\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\", w\\u00f6rld\"}}],\"error\":null}\n"
    "data: {\"choices\":[{\"message\":{\"content\":\"!\"}}]}\n"
    "data: [DONE]\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}";

// Feeds `bytes` in the given pieces; the deltas up to [DONE], and whether it came.
std::pair<std::string, bool> read_stream(const std::vector<std::string>& pieces) {
    // buffer carries the bytes not yet ended by a newline from one piece to the next, and text
    // collects the delta texts in order.
    std::string buffer, text;
    // take walks the lines in order and stops at the first Done, so a line after [DONE], like the
    // "after done" one in kStream, never reaches text. It returns whether Done was seen.
    auto take = [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
            SseOutcome o = parse_sse_line(l);
            if (o.kind == SseOutcome::Done) return true;
            // Nothing and Failed outcomes add nothing here; only Delta text is appended.
            if (o.kind == SseOutcome::Delta) text += o.text;
        }
        return false;
    };
    // Each piece is appended and then split with final false, so a line cut inside a UTF-8
    // sequence or before its newline waits in buffer until a later piece completes it.
    for (const auto& p : pieces) {
        buffer += p;
        // Returning on Done skips the remaining pieces and the final flush.
        if (take(split_stream_lines(buffer, false))) return {text, true};
    }
    // After the last piece, a flush with final true hands over the tail that has no newline; its
    // result decides done if [DONE] was not yet seen.
    return {text, take(split_stream_lines(buffer, true))};
}

// i tries every byte as the first cut and j steps by 7 from i as the second, so cuts fall inside
// the three-byte forms of 你 and 好 and between CR and LF.
TEST(AiStream, EverySplitPointOfAReplyGivesTheSameText) {
    for (std::size_t i = 0; i <= kStream.size(); ++i) {
        for (std::size_t j = i; j <= kStream.size(); j += 7) {
            // When j equals the size, substr(j) is empty, so a run with an empty third piece is
            // covered too.
            auto [text, done] = read_stream({kStream.substr(0, i), kStream.substr(i, j - i), kStream.substr(j)});
            ASSERT_EQ(text, "你好, wörld!") << "cut at " << i << " and " << j;
            ASSERT_TRUE(done);
        }
    }
}

TEST(AiStream, LinesAreDecodedWholeAndTheTailWaitsForItsNewline) {
    // \xff is not valid UTF-8, and \xe4\xbd are the first two of the three bytes of 你.
    std::string buffer = "a\r\nb\xff\n\xe4\xbd";  // a broken byte, then half of "你"
    // With final false only the two newline-ended lines come back: the CR is dropped and the
    // broken byte becomes U+FFFD (EF BF BD).
    EXPECT_EQ(split_stream_lines(buffer, false), (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
    // Returned lines are taken out of buffer, so only the partial bytes stay.
    EXPECT_EQ(buffer, "\xe4\xbd");
    buffer += "\xa0\r";
    // A lone trailing CR does not end a line while final is false, so nothing comes back even
    // though 你 is now complete.
    EXPECT_EQ(split_stream_lines(buffer, false), std::vector<std::string>{});
    // With final true the tail is returned with its CR stripped, and buffer is left empty.
    EXPECT_EQ(split_stream_lines(buffer, true), std::vector<std::string>{"你"});
    EXPECT_TRUE(buffer.empty());
}

TEST(AiStream, ParseSseLineTable) {
    // Comments, other fields, a bare "data", empty or blank data, bad JSON, and empty or
    // non-string content all give Nothing rather than a failure. [DONE] is still found with
    // surrounding blanks and no space after the colon. A null error is ignored, but an error
    // object or string gives Failed with the 502 text, with ": message" added when one is present.
    struct Case {
        std::string line;
        SseOutcome::Kind kind;
        std::string text;
    } cases[] = {
        {"", SseOutcome::Nothing, ""},
        {": comment", SseOutcome::Nothing, ""},
        {"data", SseOutcome::Nothing, ""},
        {"event: delta", SseOutcome::Nothing, ""},
        {"data:", SseOutcome::Nothing, ""},
        {"data:   ", SseOutcome::Nothing, ""},
        {"data: [DONE]", SseOutcome::Done, ""},
        {"  data:[DONE]  ", SseOutcome::Done, ""},
        {"data: {oops", SseOutcome::Nothing, ""},
        {R"(data: {"choices":[{"delta":{"content":""}}]})", SseOutcome::Nothing, ""},
        {R"(data: {"choices":[{"delta":{"content":5}}]})", SseOutcome::Nothing, ""},
        {R"(data: {"choices":[{"delta":{"content":"x"}}]})", SseOutcome::Delta, "x"},
        {R"(data: {"choices":[{"message":{"content":"y"}}]})", SseOutcome::Delta, "y"},
        {R"(data: {"error":null,"choices":[{"delta":{"content":"z"}}]})", SseOutcome::Delta, "z"},
        {R"(data: {"error":{"message":"overloaded"}})", SseOutcome::Failed, "AI 服务暂时不可用（HTTP 502）：overloaded"},
        {R"(data: {"error":"boom"})", SseOutcome::Failed, "AI 服务暂时不可用（HTTP 502）"},
        // A lone surrogate becomes U+FFFD instead of losing the line.
        {R"(data: {"choices":[{"delta":{"content":"a\ud800b"}}]})", SseOutcome::Delta, "a\xEF\xBF\xBD" "b"},
    };
    // Streaming the line into the message names the row that failed.
    for (const auto& c : cases) {
        SseOutcome o = parse_sse_line(c.line);
        EXPECT_EQ(o.kind, c.kind) << c.line;
        EXPECT_EQ(o.text, c.text) << c.line;
    }
    // finish_reason "length" sets cut_by_length even when the delta carries no text.
    EXPECT_TRUE(parse_sse_line(R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})").cut_by_length);
}

TEST(AiJson, LoneSurrogatesBecomeTheReplacementCharacter) {
    // in is a JSON string literal before mending; out is the UTF-8 text that parsing the mended
    // literal must yield.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(mend_lone_surrogates(c.in)).get<std::string>(), c.out) << c.in;
}

TEST(AiAnswer, CleanUpTable) {
    struct Case {
        // An empty source means there is no selected text to compare wrappers against.
        std::string in, out, source = "";
    } cases[] = {
        {"  plain  ", "plain"},
        {"```markdown\n# 标题\n正文\n```", "# 标题\n正文"},
        {"```\nbare fence\n```\nafter", "bare fence"},
        {"```this has spaces\nsecond\n```", "this has spaces\nsecond"},
        {"```averyveryverylongword\nx\n```", "averyveryverylongword\nx"},
        {"```no newline```", "no newline"},
        {"\"quoted\"", "quoted"},
        {"“中文引号”", "中文引号"},
        {"「一」", "一"},
        {"『二』", "二"},
        {"“”", "“”"},
        {"\"\"", "\"\""},
        {"“只有开头", "“只有开头"},
        {"```\n“fenced and quoted”\n```", "fenced and quoted"},
        // A wrapper the selected text had itself is the user's: it stays.
        {"```js\ncode\n```\nmore", "```js\ncode\n```\nmore", "```js\nold\n```\nmore"},
        {"“改好的话”", "“改好的话”", "“原来的话”"},
    };
    // One short word after the opening fence is dropped as a tag, while a first line with spaces,
    // or a long word, is kept as content. Text after the closing fence is dropped. One matching
    // quote pair is removed, but an empty pair or an unclosed quote stays.
    for (const auto& c : cases) EXPECT_EQ(clean_ai_answer(c.in, c.source), c.out) << c.in;
    // The whole answer is cleaned before the first line is taken: here the quote pair spanning
    // both lines goes, while in the next row the quotes do not wrap the whole answer and stay.
    EXPECT_EQ(first_line_answer("“第一行\n第二行”"), "第一行");
    EXPECT_EQ(first_line_answer("“第一行”\n第二行"), "“第一行”");
    // The fence is removed and the first line is trimmed of its blanks.
    EXPECT_EQ(first_line_answer("```\n  first  \nsecond\n```"), "first");
}

// remove_overlap cuts the end of the answer that repeats the start of the text after the caret,
// after skipping that text's leading blanks.
TEST(AiAnswer, OverlapWithTheTextAfterTheCaretIsDropped) {
    // 适合出门散步, six characters, ends the answer and starts the trimmed following text, so it is cut.
    EXPECT_EQ(remove_overlap("今天天气很好，适合出门散步", "  适合出门散步。然后"), "今天天气很好，");
    EXPECT_EQ(remove_overlap("abc 12345", "12345 more"), "abc 12345");  // 5 characters stay
    // A six-character match is removed along with the space before it, giving "abc".
    EXPECT_EQ(remove_overlap("abc 123456", "123456"), "abc");
    // "short" is only five characters, so like "12345" it stays.
    EXPECT_EQ(remove_overlap("short", "short"), "short");
}

TEST(AiAnswer, LongLabelLinesKeepTheirEnds) {
    const std::string l202(202, 'a');
    // 202 characters is still within the limit and passes unchanged.
    EXPECT_EQ(shorten_label_line(l202), l202);
    // At 203 characters the line becomes the first 160, an ellipsis and the last 40, so the three
    // m in the middle are what is lost.
    std::string l203 = std::string(160, 'x') + std::string(3, 'm') + std::string(40, 'y');
    EXPECT_EQ(shorten_label_line(l203), std::string(160, 'x') + "…" + std::string(40, 'y'));
    std::string cjk;
    for (int i = 0; i < 203; ++i) cjk += "字";
    // Counting is by scalars, not bytes: 203 three-byte 字 also come out as 160 + 1 + 40 = 201.
    EXPECT_EQ(scalar_count(shorten_label_line(cjk)), 201u);
}

TEST(AiAddress, ServiceUrlTable) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://api.example.com/v1", true},
        {"  https://api.example.com/v1\u3000", true},
        {"HTTPS://API.EXAMPLE.COM", true},
        {"http://localhost:11434/v1", true},
        {"http://LOCALHOST/v1", true},
        {"http://127.0.0.1:11434/v1", true},
        {"http://127.1/v1", true},
        {"http://10.1.2.3", true},
        {"http://172.16.0.1", true},
        {"http://172.31.255.255", true},
        {"http://172.32.0.1", false},
        {"http://172.15.0.1", false},
        {"http://192.168.1.5:8080/v1", true},
        {"http://[::1]:11434/v1", true},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://[fc00::1]/", false},
        {"http://169.254.1.1/", false},
        {"http://0.0.0.0/", false},
        {"http://8.8.8.8/", false},
        {"http://example.com/v1", false},
        {"http://localhost.example.com/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:8080", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_service_url(c.url), c.allowed) << c.url;
}

TEST(AiAddress, GatewayUrlIsParsedNotPrefixCompared) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://gw.example.com/tidy", true},
        {"http://localhost:9000/gw", true},
        {"http://127.0.0.1:9000/gw", true},
        {"http://[::1]/gw", true},
        {"http://localhost.attacker.example/", false},
        {"http://127.0.0.1@attacker.example/", false},
        {"https://user:pw@gw.example.com/", false},
        {"http://192.168.1.5/gw", false},
        {"ftp://localhost/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_gateway_url(c.url), c.allowed) << c.url;
}

TEST(AiTexts, StatusAndErrorTexts) {
    struct Case {
        long status;
        const char* text;
    } cases[] = {
        {400, "AI 服务不接受这个请求（HTTP 400），检查模型名是否正确"},
        {401, "Key 无效，或者没有调用这个模型的权限"},
        {403, "Key 无效，或者没有调用这个模型的权限"},
        {402, "账户余额不足"},
        {404, "地址不对：服务端没有 /chat/completions（HTTP 404）"},
        {413, "发送的内容太长"},
        {429, "请求太频繁，稍后再试"},
        {500, "AI 服务暂时不可用（HTTP 500）"},
        {503, "AI 服务暂时不可用（HTTP 503）"},
        {599, "AI 服务暂时不可用（HTTP 599）"},
        {302, "AI 服务返回了 HTTP 302"},
        {418, "AI 服务返回了 HTTP 418"},
    };
    // 401 and 403 share one text and 5xx codes carry their number, while 3xx and unlisted 4xx
    // codes fall back to a generic text with the number.
    for (const auto& c : cases) EXPECT_EQ(ai_status_text(c.status), c.text) << c.status;

    std::string m160;
    for (int i = 0; i < 160; ++i) m160 += "错";
    // A 160-character service message is appended after a full-width colon.
    EXPECT_EQ(ai_error_text(json{{"error", {{"message", m160}}}}, 429), "请求太频繁，稍后再试：" + m160);
    // At 161 characters the message is left out whole rather than cut, and only the status text
    // remains.
    EXPECT_EQ(ai_error_text(json{{"error", {{"message", m160 + "!"}}}}, 429), "请求太频繁，稍后再试");
    // An empty message, or a null body below, also leaves just the status text.
    EXPECT_EQ(ai_error_text(json{{"error", {{"message", ""}}}}, 402), "账户余额不足");
    EXPECT_EQ(ai_error_text(nullptr, 402), "账户余额不足");
}

TEST(AiBody, TheRequestBodyKeepsItsKeysAndTheTemperatureText) {
    // The dump must keep the keys in insertion order, and the temperature must print as
    // 0.4000000059604645.
    EXPECT_EQ(build_chat_body("m", "s", "u", 8, kTemperature, false, std::nullopt, false).dump(),
              R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
              R"("max_tokens":8,"temperature":0.4000000059604645,"stream":false})");
    // With effort set and the last flag true, reasoning_effort and a json_object response_format
    // follow stream; with std::nullopt and false both are left out.
    EXPECT_EQ(build_chat_body("m", "s", "u", 4096, 0.0, true, "off", true).dump(),
              R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
              R"("max_tokens":4096,"temperature":0.0,"stream":true,"reasoning_effort":"off",)"
              R"("response_format":{"type":"json_object"}})");
}

TEST(AiSettings, CustomSkillsAndEffortAreCleaned) {
    // Effort is trimmed and lowercased; empty or unknown values like "max" give no effort.
    EXPECT_EQ(normalize_reasoning_effort("  High "), "high");
    EXPECT_EQ(normalize_reasoning_effort("OFF"), "off");
    EXPECT_EQ(normalize_reasoning_effort(""), std::nullopt);
    EXPECT_EQ(normalize_reasoning_effort("max"), std::nullopt);
    // The row with a blank instruction is dropped, a long label is cut to its first twelve
    // characters, and an empty label is kept. Of the four rows left, only the first three remain,
    // so 四 is gone.
    auto cleaned = clean_custom_skills({{"一", "  "},
                                        {"这是一个超过十二个字的标签名字啊", " 改短 "},
                                        {"", "无标签"},
                                        {"三", "c"},
                                        {"四", "d"}});
    ASSERT_EQ(cleaned.size(), 3u);
    EXPECT_EQ(cleaned[0].label, "这是一个超过十二个字的标");
    EXPECT_EQ(cleaned[0].instruction, "改短");
    EXPECT_EQ(cleaned[1].label, "");
    EXPECT_EQ(cleaned[2].label, "三");
}

TEST(AiKeys, AKeyInAServiceTextIsMasked) {
    const std::string key = "sk-live-0123456789abcd";
    const std::pair<std::string, std::string> texts[] = {
        {"Key 无效：Bearer " + key + " is not valid", "Key 无效：Bearer sk-…abcd is not valid"},
        {key + key, "sk-…abcdsk-…abcd"},
        {"no key here", "no key here"},
        {"sk-live-0123 (a part)", "sk-…abcd (a part)"},
    };
    // Each match becomes "sk-…" plus the key's last four characters, every occurrence is masked,
    // and a leading part of the key ("sk-live-0123") is masked as well.
    for (const auto& [in, want] : texts) EXPECT_EQ(without_key(in, key), want) << in;
    // The key argument is trimmed before matching, so blanks and a newline around it do not stop
    // the masking.
    EXPECT_EQ(without_key("echo " + key, "  " + key + "\n"), "echo sk-…abcd") << "the key as it is sent: trimmed";
    // A short key shows no tail; a very short one counts only standing apart.
    EXPECT_EQ(without_key("bad key k3y-42x", "k3y-42x"), "bad key sk-…");
    // The three-character key standing alone is masked with no tail; inside "abcd" on the next
    // line it is left alone.
    EXPECT_EQ(without_key("the key abc", "abc"), "the key sk-…");
    EXPECT_EQ(without_key("the abcd key", "abc"), "the abcd key");
}

// The settings over a real store, with the relay on a loopback address.
class AiSettingsTest : public ::testing::Test {
protected:
    // Each test starts with the gateway variable unset and a relay on loopback port 9, and the
    // store is opened only after the relay is set.
    void SetUp() override {
        ::unsetenv("TOLVA_TIDY_URL");
        set_relay_for_tests({"http://127.0.0.1:9/notewisp-ai/v1", "http://127.0.0.1:9/fernodax/v1", "zq-shared-k7"});
        f.open();
    }
    // Clearing the relay URLs keeps them from reaching later tests in the same process.
    void TearDown() override {
        ::unsetenv("TOLVA_TIDY_URL");
        set_relay_for_tests({"", "", "zq-shared-k7"});
    }
    // A dump and parse round trip turns the shell's Value into nlohmann json for comparison.
    json status() { return json::parse(f.call("ai_status")->dump()); }
    Result<Value> configure(json args) { return f.call("ai_configure", std::move(args)); }
    test::ShellFixture f;
};

TEST_F(AiSettingsTest, StatusAndConnectionTable) {
    // Nothing set: the relay.
    json s = status();
    // With nothing configured, the mode is builtin with the relay's first URL and the model names
    // "balanced" and "fast".
    EXPECT_EQ(s, json::parse(R"({"mode":"builtin","enabled":true,"builtin":true,"direct":false,"gateway":false,
        "baseUrl":"http://127.0.0.1:9/notewisp-ai/v1","model":"balanced","fastModel":"fast","reasoningEffort":"",
        "hasKey":false,"completion":false,"custom":[],"keyStore":"file"})"));
    auto c = resolve_ai_connection(*f.app);
    ASSERT_TRUE(c);
    const std::string device = device_id(*f.app);
    // The builtin key joins the shared relay key and the device id with a colon.
    EXPECT_EQ(c->key, "zq-shared-k7:" + device);
    EXPECT_TRUE(device.starts_with("nw-"));
    // The device id is written into the stored state, so later calls see the same id.
    EXPECT_NE(f.state_json().find(device), std::string::npos);

    ASSERT_TRUE(configure({{"model", "gemini-3.8-flash-c-pg"}}).ok());
    // In builtin mode a saved model is reported as fastModel.
    EXPECT_EQ(status()["fastModel"], "gemini-3.8-flash-c-pg");

    // The older channel with a key gains the relay as its fallback.
    ASSERT_TRUE(configure({{"baseUrl", "HTTP://127.0.0.1:9/FERNODAX/V1//"}, {"apiKey", " sk-1 "}, {"model", "m"}}).ok());
    // The base URL differs from the relay's second URL only in case and trailing slashes, yet it
    // counts as that channel, and the key is saved trimmed.
    s = status();
    EXPECT_EQ(s["mode"], "direct");
    EXPECT_EQ(s["hasKey"], true);
    EXPECT_EQ(s["fastModel"], "");
    c = resolve_ai_connection(*f.app);
    ASSERT_TRUE(c && c->fallback);
    EXPECT_EQ(c->key, "sk-1");
    // The connection uses the base URL as stored, with its case and slashes.
    EXPECT_EQ(c->base_url, "HTTP://127.0.0.1:9/FERNODAX/V1//");
    // The fallback keeps the model saved in builtin mode and the relay key with the device id, and
    // has no effort.
    EXPECT_EQ(c->fallback->model, "gemini-3.8-flash-c-pg");
    EXPECT_EQ(c->fallback->key, "zq-shared-k7:" + device);
    EXPECT_EQ(c->fallback->reasoning_effort, std::nullopt);

    // No key and another service: the gateway only when it is set and sound.
    ASSERT_TRUE(configure({{"baseUrl", "https://api.example.com/v1"}, {"apiKey", "  "}}).ok());
    // A blank key counts as none, so an https service with no key gives mode none and no
    // connection.
    EXPECT_EQ(status()["mode"], "none");
    EXPECT_FALSE(resolve_ai_connection(*f.app));
    EXPECT_FALSE(f.call("ai_available")->get<bool>());
    ::setenv("TOLVA_TIDY_URL", "http://localhost.evil.example/", 1);
    // A host that only starts with localhost fails the gateway rule and leaves the mode at none.
    EXPECT_EQ(status()["mode"], "none");
    ::setenv("TOLVA_TIDY_URL", " http://127.0.0.1:7/gw ", 1);
    // Blanks around the variable are trimmed before the check, and a sound gateway makes AI
    // available.
    EXPECT_EQ(status()["mode"], "gateway");
    EXPECT_TRUE(f.call("ai_available")->get<bool>());

    // Switched off: nothing, the gateway included.
    ASSERT_TRUE(configure({{"enabled", false}}).ok());
    // enabled false overrides every mode, including the gateway.
    EXPECT_EQ(status()["mode"], "none");
    EXPECT_FALSE(f.call("ai_available")->get<bool>());
}

TEST_F(AiSettingsTest, WithoutARelayThereIsNoBuiltinMode) {
    // Clearing the relay after SetUp leaves no builtin service to fall back to.
    set_relay_for_tests({"", "", "zq-shared-k7"});
    json s = status();
    EXPECT_EQ(s["mode"], "none");
    EXPECT_EQ(s["builtin"], false);
    EXPECT_EQ(s["baseUrl"], "");
    EXPECT_FALSE(resolve_ai_connection(*f.app));
    // A key with no service to send it to makes no connection.
    ASSERT_TRUE(configure({{"apiKey", "sk"}}).ok());
    EXPECT_FALSE(resolve_ai_connection(*f.app));
}

TEST_F(AiSettingsTest, ConfigureStoresTrimmedValuesAndRefusesAForbiddenAddressWhole) {
    for (const char* ok : {" http://192.168.1.5:8080/v1 ", "http://[::1]:11434/v1", "http://LOCALHOST/v1"}) {
        auto r = configure({{"baseUrl", ok}});
        ASSERT_TRUE(r.ok()) << ok;
        // Each accepted address is stored trimmed, as the result echoes it.
        EXPECT_EQ((*r)["baseUrl"], std::string(trim_white(ok)));
    }
    ASSERT_TRUE(configure({{"baseUrl", "https://api.example.com/v1"}, {"apiKey", "sk-old"}, {"model", "a"}}).ok());
    const std::string before = f.state_json();
    // A forbidden address refuses the whole call, so neither the key nor the model given with it
    // is saved.
    auto r = configure({{"baseUrl", "http://myhost.example/v1"}, {"apiKey", "sk-new"}, {"model", "b"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "服务地址只支持 https，或本机/局域网 IP 的 http（例如 http://127.0.0.1:11434/v1），这次的设置没有保存");
    // The unchanged state text and the old key below prove that nothing was written.
    EXPECT_EQ(f.state_json(), before);
    EXPECT_EQ(resolve_ai_connection(*f.app)->key, "sk-old");

    // Effort, completion and custom actions.
    r = configure({{"reasoningEffort", " High "}, {"completion", true},
                   {"custom", json::array({{{"label", "a"}, {"instruction", "b"}}})}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["reasoningEffort"], "high");
    EXPECT_EQ((*r)["completion"], true);
    EXPECT_EQ((*r)["custom"], Value::parse(R"([{"label":"a","instruction":"b"}])"));
    r = configure({{"reasoningEffort", "max"}, {"custom", json::array({{{"label", "a"}, {"instruction", " "}}})}});
    // An unknown effort clears the setting, and a list whose only row has a blank instruction
    // becomes empty.
    EXPECT_EQ((*r)["reasoningEffort"], "");
    EXPECT_EQ((*r)["custom"], Value::array());
    // Cleared settings are removed from the stored state rather than kept as empty values.
    EXPECT_EQ(f.state_json().find("ai.custom"), std::string::npos);
    EXPECT_EQ(f.state_json().find("ai.reasoningEffort"), std::string::npos);

    // A custom list that is not one is the dispatcher's argument error.
    r = configure({{"custom", "x"}});
    // A string where the list belongs fails when the arguments are decoded, with the dispatcher's
    // message.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("invalid args `custom` for command `ai_configure`: invalid type: string"))
        << r.error();
}

// A line break in a key would add headers of the page's choosing to every
// request; in an address or model it would reach the request line or body.
TEST_F(AiSettingsTest, ControlCharactersRefuseTheWholeSettingsCall) {
    ASSERT_TRUE(configure({{"baseUrl", "https://a.example.com/v1"}, {"apiKey", "sk-old"}, {"model", "m"}}).ok());
    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", "https://v.example.com/v1"}, {"apiKey", "sk-v"}}).ok());
    // before is the saved state that every refused call must leave untouched, voice settings
    // included.
    const std::string before = f.state_json();
    struct Field {
        const char* command;
        const char* name;
        const char* label;
    };
    const Field fields[] = {
        {"ai_configure", "apiKey", "Key "},       {"ai_configure", "model", "模型名"},
        {"ai_configure", "fastModel", "轻量模型名"}, {"ai_configure", "baseUrl", "服务地址"},
        {"voice_configure", "apiKey", "Key "},    {"voice_configure", "model", "模型名"},
        {"voice_configure", "baseUrl", "服务地址"},
    };
    // The bad values are CR LF, LF, CR, an embedded NUL (hence the explicit length 5), tab, ESC,
    // DEL, and the C1 controls U+0085 and U+009B written in UTF-8.
    const std::string bad[] = {"k1\r\nX-Injected: yes", "k1\nk2", "k1\rk2", std::string("k1\0k2", 5), "k1\tk2",
                               "k1\x1b[0m", "k1\x7f", "k1\xc2\x85k2" /* NEL */, "k1\xc2\x9bk2"};
    for (const Field& fld : fields) {
        for (const std::string& v : bad) {
            // For baseUrl the bad value is appended to a sound https address, so only the control
            // check can refuse it.
            json args = {{fld.name, fld.name == std::string("baseUrl") ? "https://b.example.com/" + v : v}};
            // A sound new key sent alongside shows that it is discarded too.
            if (fld.name != std::string("apiKey")) args["apiKey"] = "sk-new";  // not kept either
            auto r = f.call(fld.command, args);
            ASSERT_FALSE(r.ok()) << fld.command << " " << fld.name << " " << json(v).dump();
            EXPECT_EQ(r.error(), std::string(fld.label) + "里有换行或其他控制字符，这次的设置没有保存");
            EXPECT_EQ(f.state_json(), before) << fld.command << " " << fld.name << " " << json(v).dump();
        }
    }
    // Blanks around a pasted key are trimmed as ever, a trailing line break included.
    auto r = configure({{"apiKey", " sk-pasted\r\n"}});
    // The trailing CR LF is trimmed away rather than refused as control characters.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(resolve_ai_connection(*f.app)->key, "sk-pasted");
    // The page's model list asks with typed values under the same rule.
    r = f.call("ai_models", {{"baseUrl", "https://a.example.com/v1"}, {"apiKey", "k\r\nX: y"}});
    // ai_models applies the same check to typed values, with a shorter error that has no "not
    // saved" clause.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Key 里有换行或其他控制字符");
}

TEST_F(AiSettingsTest, AKeyStaysWithTheServiceItWasSavedFor) {
    ASSERT_TRUE(configure({{"baseUrl", "https://a.example.com/v1"}, {"apiKey", "sk-a"}}).ok());
    EXPECT_EQ(status()["hasKey"], true);
    // Omitted key, same origin: kept.
    ASSERT_TRUE(configure({{"baseUrl", "https://A.example.com:443/v2"}}).ok());
    // Host case, the default port 443 and a changed path do not change the origin, so the key
    // stays.
    EXPECT_EQ(status()["hasKey"], true);
    // Another origin without a new key: the key goes.
    ASSERT_TRUE(configure({{"baseUrl", "https://b.example.com/v1"}}).ok());
    EXPECT_EQ(status()["hasKey"], false);
    // The dropped key is also gone from the stored state.
    EXPECT_EQ(f.state_json().find("sk-a"), std::string::npos);
    // A typed key for the new service.
    ASSERT_TRUE(configure({{"apiKey", "sk-b"}}).ok());
    // The saved key is found by origin, so a trailing slash does not matter. Another origin gets
    // none unless a typed key is given, and that key is trimmed.
    EXPECT_EQ(key_for(*f.app, "https://b.example.com/v1/", std::nullopt), "sk-b");
    EXPECT_EQ(key_for(*f.app, "https://c.example.com/v1", std::nullopt), std::nullopt);
    EXPECT_EQ(key_for(*f.app, "https://c.example.com/v1", " typed "), "typed");
    // Clearing.
    ASSERT_TRUE(configure({{"apiKey", ""}}).ok());
    // An empty key clears the saved one.
    EXPECT_EQ(status()["hasKey"], false);
    // The key never reaches the page.
    ASSERT_TRUE(configure({{"apiKey", "sk-secret"}}).ok());
    // Neither window_init nor ai_status output contains the key text.
    EXPECT_EQ(f.call("window_init")->dump().find("sk-secret"), std::string::npos);
    EXPECT_EQ(f.call("ai_status")->dump().find("sk-secret"), std::string::npos);
}

}  // namespace
}  // namespace nw
