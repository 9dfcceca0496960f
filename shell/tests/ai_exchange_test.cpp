// The AI commands against the fake chat-completions peer on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "ai/chat.hpp"
#include "ai/features.hpp"
#include "ai/key_mask.hpp"
#include "ai/settings.hpp"
#include "peer.hpp"
#include "shell_fixture.hpp"

namespace nw {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// Builds one scripted peer write: an SSE "data:" line whose chat-completions delta carries `text`
// as content, ended by the blank line that closes an event. Callers take ["text"] from it when
// they need to add delayMs or times to the same write.
json chunk(const std::string& text) { return {{"text", "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n"}}; }
// The stream terminator write; a streamed reply without it is not counted as finished by these
// scripts.
json done() { return {{"text", "data: [DONE]\n\n"}}; }
// A non-streamed reply: the peer answers with this whole JSON body, one assistant message in
// choices[0].
json chat_reply(const std::string& content) {
    return {{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}}};
}
// With an empty message the body is an empty JSON object, so the error text is the status text
// alone; with a message the body has the error.message shape that the shell appends to the status
// text after a full-width colon.
json error_reply(int status, const std::string& message = "") {
    json r = {{"status", status}};
    r["json"] = message.empty() ? json::object() : json{{"error", {{"message", message}}}};
    return r;
}

// One peer process serves the whole suite, while each test gets a fresh ShellFixture; SetUp resets
// the peer so that scripts and request logs never carry over between tests.
class AiExchangeTest : public ::testing::Test {
protected:
    // Started once for the suite and deleted once at its end; tests only reset it, because a new
    // peer would also mean a new port.
    static void SetUpTestSuite() { peer_ = new test::Peer("chat.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // Order matters here: the relay and limits must be set before the windows open and before any
    // command runs, since commands read them when called.
    void SetUp() override {
        ::unsetenv("TOLVA_TIDY_URL");
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // a proxy from the environment never sees these
        peer_->reset();
        // Both relay addresses point at the same peer, so fallback requests are logged next to
        // direct ones; the third field is the shared credential the relay's Bearer header starts
        // with.
        ai::set_relay_for_tests({url("/notewisp-ai/v1"), url("/fernodax/v1"), "zq-shared-k7"});
        // Short limits keep hang tests fast: tests, completions and model lists end at 1.5 s,
        // rewrites and labelling at 3 s.
        ai::Limits l;
        l.test_ms = l.complete_ms = l.models_ms = 1500;
        l.rewrite_ms = 3000;
        l.label_ms = 3000;
        ai::set_limits_for_tests(l);
        f.open();
        f.open();  // a second window, doc-1
    }
    // Relay and limits are set through free functions, not fixture members, so they are put back
    // here; otherwise a later test would send to this peer's stale addresses.
    void TearDown() override {
        ai::set_relay_for_tests({"", "", "zq-shared-k7"});
        ai::set_limits_for_tests({});
        ::unsetenv("TOLVA_TIDY_URL");
    }
    // Absolute URL on the shared peer, e.g. "/v1/" becomes the peer's base followed by "/v1/".
    static std::string url(const std::string& path) { return peer_->url() + path; }
    // Configures a direct connection with key sk-test and model main-m; `extra` overrides or adds
    // fields through json::update. The trailing slash in the base still yields requests at
    // /v1/chat/completions, as the tests below check.
    void direct(json extra = json::object()) {
        json args = {{"baseUrl", url("/v1/")}, {"apiKey", "sk-test"}, {"model", "main-m"}};
        args.update(extra);
        ASSERT_TRUE(f.call("ai_configure", args).ok());
    }
    // Parses every logged request body sent to `path`, in the order the peer received them, so
    // index 0 is the first attempt.
    static json bodies(const std::string& path) {
        json out = json::array();
        for (auto& r : peer_->requests_to(path)) out.push_back(json::parse(r["body"].get<std::string>()));
        return out;
    }
    // All ai-rewrite-chunk events the host has seen so far in this fixture; tests that run several
    // rewrites slice from a count taken before the call.
    std::vector<test::FakeHost::Event> chunks() {
        std::vector<test::FakeHost::Event> out;
        for (auto& e : f.host.events_now())
            if (e.name == "ai-rewrite-chunk") out.push_back(e);
        return out;
    }

    static test::Peer* peer_;
    test::ShellFixture f;
};
// Null until SetUpTestSuite runs; no test touches it before then.
test::Peer* AiExchangeTest::peer_ = nullptr;

TEST_F(AiExchangeTest, RewriteStreamsChunksAndTheFinalTextIsTheirJoin) {
    // Effort "high" must reach the body unchanged on a streamed rewrite.
    direct({{"reasoningEffort", "high"}});
    // "你" split between two writes; a comment and CRLF on the way.
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"writes", json::array({{{"text", ": hi\r\n"}},
                                                        {{"base64", "ZGF0YTogeyJjaG9pY2VzIjpbeyJkZWx0YSI6eyJjb250ZW50Ijoi5L2g5aU="}},  // ends inside "好"
                                                        {{"base64", "vSJ9fV19Cgo="}, {"delayMs", 30}},
                                                        chunk("，世界"),
                                                        done()})}}}));
    // Called from doc-1 with id rw-1, so each chunk event's id is the window label and the request
    // id joined by a colon.
    auto r = f.call("ai_rewrite", {{"text", "hello world"}, {"instruction", "翻译成中文"}, {"requestId", "rw-1"}}, "doc-1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "你好，世界");
    auto events = chunks();
    // The comment line and CRLF produce no delta, and the bytes split across the two base64 writes
    // become one event; the next delta makes the second. A character cut between writes is never
    // emitted half-way.
    ASSERT_EQ(events.size(), 2u);
    // "*" means the event went to every window, not only the caller.
    EXPECT_EQ(events[0].label, "*");
    EXPECT_EQ(events[0].payload, (Value{{"id", "doc-1:rw-1"}, {"delta", "你好"}, {"text", "你好"}}));
    EXPECT_EQ(events[1].payload, (Value{{"id", "doc-1:rw-1"}, {"delta", "，世界"}, {"text", "你好，世界"}}));

    auto seen = peer_->requests_to("/v1/chat/completions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer sk-test");
    EXPECT_EQ(seen[0]["headers"]["accept"], "text/event-stream");
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    const std::string raw = seen[0]["body"];
    // Checked on the raw text: 0.4 held as a float and widened to double prints as
    // 0.4000000059604645, which parsing the JSON would hide.
    EXPECT_NE(raw.find("\"temperature\":0.4000000059604645"), std::string::npos) << raw;
    json body = json::parse(raw);
    EXPECT_EQ(body["model"], "main-m");
    EXPECT_EQ(body["max_tokens"], 4000);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["reasoning_effort"], "high");
    // messages[1] is the user message: the instruction and the selected text wrapped in tags, each
    // on its own line for the text.
    EXPECT_EQ(body["messages"][1]["content"], "<要求>翻译成中文</要求>\n<正文>\nhello world\n</正文>");
}

TEST_F(AiExchangeTest, RewriteArgumentRulesAndTheWholeJsonAnswer) {
    // Light rewrites use the fast model; effort "off" is passed through as it stands here.
    direct({{"fastModel", "fast-m"}, {"reasoningEffort", "off"}});
    std::string t8000(8000, 'a');
    // Whitespace-only text counts as empty, so the call is refused before any request.
    EXPECT_EQ(f.call("ai_rewrite", {{"text", " \n "}, {"instruction", "x"}}).error(), "先选中要改的文字");
    // 8001 characters are refused; exactly 8000 is accepted by the light rewrite below.
    EXPECT_EQ(f.call("ai_rewrite", {{"text", t8000 + "b"}, {"instruction", "x"}}).error(),
              "这一段太长了，先分成 8000 字以内的段落");
    // An ideographic space is blank too, so the instruction is missing.
    EXPECT_EQ(f.call("ai_rewrite", {{"text", "t"}, {"instruction", "\u3000"}}).error(), "没有说明要怎么改");
    // All three refusals happen before the network.
    EXPECT_TRUE(peer_->requests().empty());

    // A light rewrite answered with one JSON reply: one chunk, the same text.
    peer_->script("POST /v1/chat/completions", json::array({chat_reply("“好的文字”")}));
    // A 500-character instruction is cut to its first 400, as the body check below shows.
    auto r = f.call("ai_rewrite", {{"text", t8000}, {"instruction", std::string(500, 'i')}, {"requestId", "a"}, {"light", true}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The returned text loses the surrounding curly quotes, while the chunk event below carries
    // the reply exactly as received.
    EXPECT_EQ(*r, "好的文字");
    auto events = chunks();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["delta"], "“好的文字”");
    json body = bodies("/v1/chat/completions")[0];
    EXPECT_EQ(body["model"], "fast-m");
    EXPECT_EQ(body["reasoning_effort"], "off");
    EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("<要求>" + std::string(400, 'i') + "</要求>"),
              std::string::npos);

    // No request id: no events. A reply cut by the length limit is a failure.
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"writes", json::array({chunk("半句"),
                                                        {{"text", R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"
                                                                  "\n\n"}},
                                                        done()})}}}));
    // Without a requestId no new chunk event is emitted, so the count stays at the one from the
    // light rewrite.
    r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}});
    // A finish_reason of "length" turns a streamed answer into a failure even though text arrived.
    EXPECT_EQ(r.error(), ai::kCutByLength);
    EXPECT_EQ(chunks().size(), 1u);
}

TEST_F(AiExchangeTest, TheEffortIsDroppedOnceAndOtherStatusesAreNotRetried) {
    direct({{"reasoningEffort", "medium"}});
    // A 400 whose message names reasoning_effort makes the rewrite retry once without that field;
    // the second identical 400 is then returned with its message.
    const json effort_400 = error_reply(400, "unknown field reasoning_effort");
    peer_->script("POST /v1/chat/completions", json::array({effort_400, effort_400}));
    auto r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}});
    EXPECT_EQ(r.error(), "AI 服务不接受这个请求（HTTP 400），检查模型名是否正确：unknown field reasoning_effort");
    json sent = bodies("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].contains("reasoning_effort"));
    EXPECT_FALSE(sent[1].contains("reasoning_effort"));

    // 429 and 503: one request each, no retry, the fixed texts.
    for (int status : {429, 503}) {
        peer_->reset();
        peer_->script("POST /v1/chat/completions", json::array({error_reply(status)}));
        r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}});
        EXPECT_EQ(r.error(), ai::ai_status_text(status));
        EXPECT_EQ(peer_->requests().size(), 1u);
    }
    // Completion sends no effort but "off", so a 400 naming it is final.
    peer_->reset();
    // The same 400 on a completion is final after one request, since completion sends no effort
    // field that could be dropped.
    peer_->script("POST /v1/chat/completions", json::array({effort_400}));
    EXPECT_EQ(f.call("ai_complete", {{"before", "abcd"}, {"after", ""}}).error(),
              "AI 服务不接受这个请求（HTTP 400），检查模型名是否正确：unknown field reasoning_effort");
    EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(AiExchangeTest, TheFallbackIsTriedOnlyBeforeTheFirstChunk) {
    // The configured base is the relay's second address, which makes the relay's first address the
    // fallback for this connection.
    direct({{"baseUrl", url("/fernodax/v1")}, {"reasoningEffort", "high"}});
    // A 503 before any chunk sends the same rewrite to the relay instead.
    peer_->script("POST /fernodax/v1/chat/completions", json::array({error_reply(503)}));
    peer_->script("POST /notewisp-ai/v1/chat/completions", json::array({{{"writes", json::array({chunk("备用"), done()})}}}));
    auto r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "备用");
    auto relay = peer_->requests_to("/notewisp-ai/v1/chat/completions");
    ASSERT_EQ(relay.size(), 1u);
    const std::string auth = relay[0]["headers"]["authorization"];
    // The relay credential is the shared key, a colon and this installation's device id.
    EXPECT_EQ(auth, "Bearer zq-shared-k7:" + ai::device_id(*f.app));
    json body = json::parse(relay[0]["body"].get<std::string>());
    // The relay uses its own fixed model and sends no effort field, whatever effort is configured.
    EXPECT_EQ(body["model"], "gemini-3.8-flash-c-pg");
    EXPECT_FALSE(body.contains("reasoning_effort"));

    // A failure after a chunk is final.
    peer_->reset();
    // An error event after a delta has already been shown is reported as HTTP 502 with its
    // message, and the relay is not tried.
    peer_->script("POST /fernodax/v1/chat/completions",
                  json::array({{{"writes", json::array({chunk("一半"), {{"text", "data: {\"error\":{\"message\":\"gone\"}}\n\n"}}})}}}));
    r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "2"}});
    EXPECT_EQ(r.error(), "AI 服务暂时不可用（HTTP 502）：gone");
    EXPECT_TRUE(peer_->requests_to("/notewisp-ai/v1/chat/completions").empty());

    // Completion falls back after any failure, with the relay's fast model.
    peer_->reset();
    // For completion a hang that runs past its limit also falls back, and the relay's fast model
    // answers.
    peer_->script("POST /fernodax/v1/chat/completions", json::array({{{"hang", true}}}));
    peer_->script("POST /notewisp-ai/v1/chat/completions", json::array({chat_reply("接下来的话")}));
    r = f.call("ai_complete", {{"before", "前面的文字"}, {"after", ""}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "接下来的话");
    EXPECT_EQ(bodies("/notewisp-ai/v1/chat/completions")[0]["model"], "gemini-3.8-flash-c-pg");
}

TEST_F(AiExchangeTest, TransportFailuresGiveTheirTexts) {
    // A 302 is its own status; the target never sees a request.
    direct();
    // A redirect is not followed: its status becomes the error and the location gets no request.
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"status", 302}, {"headers", {{"location", "/elsewhere"}}}, {"body", ""}}}));
    EXPECT_EQ(f.call("ai_test").error(), "AI 服务返回了 HTTP 302");
    EXPECT_TRUE(peer_->requests_to("/elsewhere").empty());

    // A hang ends at the limit.
    peer_->script("POST /v1/chat/completions", json::array({{{"hang", true}}}));
    // The test limit is 1.5 s, so a hang must end well under the 4 s bound.
    const auto t0 = steady_clock::now();
    EXPECT_EQ(f.call("ai_test").error(), "AI 服务没有在预期时间内返回");
    EXPECT_LT(steady_clock::now() - t0, 4s);

    // A stream that stalls is cut by the same whole-exchange limit.
    peer_->script("POST /v1/chat/completions", json::array({{{"writes", json::array({chunk("a"), {{"hang", true}}})}}}));
    EXPECT_EQ(f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}}).error(), "AI 服务没有在预期时间内返回");

    // Bodies that are not what they should be.
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"body", "<html>"}}, {{"json", {{"choices", json::array()}}}}}));
    EXPECT_EQ(f.call("ai_test").error(), "AI 服务返回的内容不是合法的 JSON");
    EXPECT_EQ(f.call("ai_test").error(), "AI 服务的返回里没有内容");

    // A closed port.
    test::Peer* gone = new test::Peer("chat.mjs");
    const std::string dead = gone->url();
    delete gone;
    ASSERT_TRUE(f.call("ai_configure", {{"baseUrl", dead + "/v1"}, {"apiKey", "k"}}).ok());
    EXPECT_EQ(f.call("ai_test").error(), "连不上 AI 服务，检查网络或地址");

    // A base URL the rule refuses: nothing is sent.
    {
        // Written straight into the store, past ai_configure, and with the key's origin erased, to
        // reach the check that runs when a request is about to be sent.
        std::lock_guard lk(f.app->store_mutex);
        f.app->store.store.settings["ai.baseUrl"] = "http://example.com/v1";
        f.app->store.store.settings.erase("ai.apiKeyOrigin");
    }
    // Plain http to a non-local host is refused before sending; the test command's text adds an
    // example address, the model list's does not.
    EXPECT_EQ(f.call("ai_test").error(), "服务地址只支持 https，或本机/局域网 IP 的 http（例如 http://127.0.0.1:11434/v1）");
    EXPECT_EQ(f.call("ai_models").error(), "服务地址只支持 https，或本机/局域网 IP 的 http");
}

TEST_F(AiExchangeTest, CancelStopsARewriteWithin200msAndOnlyInItsOwnWindow) {
    direct();
    // One chunk, then the stream hangs until cancelled or the 3 s limit ends it.
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"writes", json::array({chunk("第一块"), {{"hang", true}}})}}}));
    std::optional<Result<std::string>> result;
    std::atomic<bool> finished{false};
    steady_clock::time_point ended;
    // ai_rewrite_run runs on its own thread so the test can cancel while the stream is open; the
    // emitter forwards each chunk to the host and returns a byte count.
    std::thread worker([&] {
        ai::RewriteArgs a{"t", "x", "rw-7", false};
        result = ai::ai_rewrite_run(*f.app, "doc-0", a, [&](const std::string& d, const std::string& t) {
            f.host.emit_all("ai-rewrite-chunk", Value{{"delta", d}, {"text", t}});
            return d.size() + t.size();
        });
        ended = steady_clock::now();
        finished = true;
    });
    // Waits for the first chunk so the cancels below hit a running request.
    f.host.wait_for_events([](const auto& ev) { return !ev.empty(); }, 5s);
    // The registry keys a request by window and id, so doc-1's cancel of rw-7 must leave doc-0's
    // running.
    ai::cancel_request("doc-1", "rw-7");  // another window's request of the same id
    // 150 ms with the request still open shows the wrong-window cancel had no effect.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(finished.load()) << "the other window's cancel stopped it";
    const auto cancelled_at = steady_clock::now();
    // Spaces around the id are ignored, so this cancel reaches doc-0's rw-7.
    ai::cancel_request("doc-0", " rw-7 ");
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error(), "已取消");
    // The cancel must end the hung read within 200 ms, far below the 3 s limit.
    EXPECT_LT(ended - cancelled_at, 200ms) << duration_cast<milliseconds>(ended - cancelled_at).count() << " ms";
    EXPECT_EQ(chunks().size(), 1u);
    // The registry forgot it; cancelling again changes nothing.
    EXPECT_TRUE(f.call("ai_cancel", {{"requestId", "rw-7"}})->is_null());
}

TEST_F(AiExchangeTest, ChunkEventsAreGatheredAndEachTextIsTheLastOneAndItsDelta) {
    direct();
    // A whole answer arriving at once: a few events, not one per delta.
    json burst = json::array();
    // 300 one-character deltas joined into one write below, so they reach the shell together.
    for (int i = 0; i < 300; ++i) burst.push_back(chunk("字"));
    burst.push_back(done());
    json quick = {{"text", ""}};
    for (auto& w : burst) quick["text"] = quick["text"].get<std::string>() + w["text"].get<std::string>();
    // Then one whose deltas come 100 ms apart: each shows as it comes.
    json slow = json::array();
    // Five deltas 100 ms apart: gathering may merge at most one pair, hence 4 or 5 events.
    for (int i = 0; i < 5; ++i) slow.push_back({{"text", chunk(std::to_string(i))["text"]}, {"delayMs", 100}});
    slow.push_back(done());
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"writes", json::array({quick})}}, {{"writes", slow}}}));

    std::string all;
    for (int i = 0; i < 300; ++i) all += "字";
    // (answer, at most and at least this many events)
    for (const auto& [expected, most, least] : {std::tuple{all, std::size_t{10}, std::size_t{1}},
                                                std::tuple{std::string("01234"), std::size_t{5}, std::size_t{4}}}) {
        // Event count before this call; only events after it belong to this answer.
        const std::size_t from = chunks().size();
        auto r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "rw"}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, expected);
        auto events = chunks();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(from));
        EXPECT_LE(events.size(), most);
        EXPECT_GE(events.size(), least);
        std::string text;
        // Each event's text must equal the previous text plus its delta, so a page can use either
        // field.
        for (auto& e : events) {
            text += e.payload["delta"].get<std::string>();
            EXPECT_EQ(e.payload["text"], text) << "every event's text is the last one's and its delta";
        }
        EXPECT_EQ(text, expected) << "the last event holds the whole answer";
    }
}

TEST_F(AiExchangeTest, AnAnswerPastFourMebibytesFailsWithTheCapsText) {
    ai::Limits l = ai::limits();
    // Several megabytes must pass before the 4 MiB cap trips, so the rewrite and completion limits
    // are raised to 30 s.
    l.rewrite_ms = l.complete_ms = 30000;  // megabytes of answer on a busy machine
    ai::set_limits_for_tests(l);
    direct();
    // 100 writes of a 64 KiB delta: 100 × 65536 = 6,553,600 bytes, past 4 MiB.
    const std::string piece = chunk(std::string(64 << 10, 'a'))["text"];
    // The second script is one line with no newline, 6.25 MiB in total; the cap must also stop a
    // line that never ends.
    const json endless_line = {{"text", "data: " + std::string(64 << 10, 'b')}, {"times", 100}};
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"writes", json::array({{{"text", piece}, {"times", 100}}, done()})}},
                               {{"writes", json::array({endless_line})}},
                               chat_reply(std::string(5 << 20, 'c'))}));
    auto r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "rw"}});
    EXPECT_EQ(r.error(), "AI 服务返回的内容太长（超过 4 MB），已停止接收");
    std::size_t sent = 0;
    for (auto& e : chunks()) sent += e.payload.dump().size();
    // Even though the answer is cut, the events already sent stay under 8 MiB.
    EXPECT_LT(sent, std::size_t{8} << 20) << "events sent: " << chunks().size();
    EXPECT_EQ(f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}}).error(),
              "AI 服务返回的内容太长（超过 4 MB），已停止接收");
    // The same cap holds for whole answers (completion, labelling, the test).
    EXPECT_EQ(f.call("ai_complete", {{"before", "前文"}, {"after", ""}}).error(),
              "AI 服务返回的内容太长（超过 4 MB），已停止接收");
}

TEST_F(AiExchangeTest, AKeyInAServiceMessageReachesThePageMasked) {
    // The mask keeps the "sk-" start and the last four characters: this key shows as sk-…abcd.
    const std::string key = "sk-live-0123456789abcd";
    direct({{"apiKey", key}});
    const json echo = {{"error", {{"message", "Incorrect API key: Bearer " + key}}}};
    const std::string masked = "：Incorrect API key: Bearer sk-…abcd";
    // In order: 401 for the test, 401 for the first rewrite, an in-stream error for the second
    // rewrite (reported as 502), then a successful test reply quoting the key.
    peer_->script("POST /v1/chat/completions",
                  json::array({{{"status", 401}, {"json", echo}},
                               {{"status", 401}, {"json", echo}},
                               {{"writes", json::array({{{"text", "data: " + echo.dump() + "\n\n"}}})}},
                               chat_reply("ok " + key)}));
    peer_->script("GET /v1/models",
                  json::array({{{"status", 401}, {"json", echo}}, {{"json", json::array({key, "m"})}}}));
    EXPECT_EQ(f.call("ai_test").error(), ai::ai_status_text(401) + masked);
    EXPECT_EQ(f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}}).error(), ai::ai_status_text(401) + masked);
    EXPECT_EQ(f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}}).error(), ai::ai_status_text(502) + masked);
    EXPECT_EQ(*f.call("ai_test"), "main-m 可用（回复：ok sk-…abcd）");
    EXPECT_EQ(f.call("ai_models").error(), ai::ai_status_text(401) + masked);
    EXPECT_EQ(json::parse(f.call("ai_models")->dump()), json::array({"sk-…abcd", "m"}));
    // Masking applies only to text sent to the page; the real header still carries the whole key.
    EXPECT_EQ(peer_->requests().back()["headers"]["authorization"], "Bearer " + key);
}

TEST_F(AiExchangeTest, CompletionCutsItsContextAndItsAnswer) {
    direct({{"fastModel", "fast-m"}});
    std::string before, after;
    // 2999 characters plus one astral character make 3000 before the cursor.
    for (int i = 0; i < 2999; ++i) before += "前";
    before += "😀";  // an astral character right at the end
    for (int i = 0; i < 1000; ++i) after += "后";
    // Whitespace-only text before the cursor yields an empty completion without a request.
    EXPECT_EQ(*f.call("ai_complete", {{"before", " \n "}, {"after", "x"}}), "");
    EXPECT_TRUE(peer_->requests().empty());

    // Only the first line of the answer is kept, and it is cut to 200 characters.
    peer_->script("POST /v1/chat/completions", json::array({chat_reply(std::string(300, 'z') + "\n第二行")}));
    auto r = f.call("ai_complete", {{"before", before}, {"after", after}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::string(200, 'z'));
    json body = bodies("/v1/chat/completions")[0];
    EXPECT_EQ(body["model"], "fast-m");
    // Completion asks for 120 tokens and never sends an effort field.
    EXPECT_EQ(body["max_tokens"], 120);
    EXPECT_FALSE(body.contains("reasoning_effort"));
    const std::string user = body["messages"][1]["content"];
    std::string want_before, want_after;
    // The last 2000 characters before the cursor are sent, the astral character counting as one,
    // so 1999 repeats plus it; after the cursor only the first 600 are kept.
    for (int i = 0; i < 1999; ++i) want_before += "前";
    for (int i = 0; i < 600; ++i) want_after += "后";
    EXPECT_EQ(user, "<before>" + want_before + "😀</before>\n<cursor/>\n<after>" + want_after + "</after>");
}

TEST_F(AiExchangeTest, LabellingRetriesHalvesAndCorrects) {
    direct({{"reasoningEffort", "high"}});
    std::vector<std::string> lines;
    // 30 lines with the fourth (index 3) empty.
    for (int i = 0; i < 30; ++i) lines.push_back(i == 3 ? "" : "line " + std::to_string(i));
    auto labels_of = [](std::size_t n, const std::string& label) {
        json a = json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(label);
        return a;
    };
    // Two short answers for the whole range; then each half, the first one
    // fenced with prose around it and a "p" on the empty line.
    peer_->script("POST /v1/chat/completions",
                  json::array({error_reply(400, "response_format is not supported"),
                               chat_reply(json{{"labels", labels_of(29, "p")}}.dump()),
                               chat_reply(json{{"labels", labels_of(29, "p")}}.dump()),
                               chat_reply("好的：\n```json\n" + json{{"labels", labels_of(15, "P ")}}.dump() + "\n```"),
                               chat_reply(labels_of(15, "blank").dump())}));
    auto r = f.call("ai_label", {{"lines", lines}, {"requestId", "tidy-1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // "P " is trimmed and lowercased to p, the empty line becomes blank, and blank on non-empty
    // lines becomes p.
    json want = labels_of(30, "p");
    want[3] = "blank";
    EXPECT_EQ(json::parse(r->dump()), want);
    json sent = bodies("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(sent[0].contains("response_format"));
    EXPECT_FALSE(sent[1].contains("response_format"));
    EXPECT_EQ(sent[1]["temperature"].dump(), "0.0");
    EXPECT_EQ(sent[1]["reasoning_effort"], nullptr) << "labelling sends only \"off\"";
    EXPECT_TRUE(sent[1]["messages"][1]["content"].get<std::string>().starts_with("共 30 行：\n\n1\tline 0\n2\tline 1"));
    // The retry tells the model its last output was unusable and restates that exactly 30 items
    // are needed.
    EXPECT_TRUE(sent[2]["messages"][1]["content"].get<std::string>().starts_with(
        "上一次的输出不能用。数组必须正好 30 项，第 i 项对应第 i 行；不许合并、省略或补行。共 30 行："));
    EXPECT_TRUE(sent[3]["messages"][1]["content"].get<std::string>().starts_with("共 15 行：\n\n1\tline 0\n"));
    EXPECT_TRUE(sent[4]["messages"][1]["content"].get<std::string>().starts_with("共 15 行：\n\n1\tline 15\n"));

    // 24 lines are not halved.
    peer_->reset();
    // 24 lines are too few to halve, so two bad answers end in the count error.
    lines.resize(24);
    peer_->script("POST /v1/chat/completions", json::array({chat_reply("[]"), chat_reply("[\"p\"]")}));
    EXPECT_EQ(f.call("ai_label", {{"lines", lines}}).error(), "标签对不上原文（需要 24 个）");
    // An empty list and 401 lines get the same refusal text.
    EXPECT_EQ(f.call("ai_label", {{"lines", json::array()}}).error(), "这一段太长，无法交给整理服务");
    EXPECT_EQ(f.call("ai_label", {{"lines", std::vector<std::string>(401, "x")}}).error(), "这一段太长，无法交给整理服务");
}

TEST_F(AiExchangeTest, TheGatewayServesWhenNoConnectionDoesButNotWhenAiIsOff) {
    ::setenv("TOLVA_TIDY_URL", (url("/gw") + "/").c_str(), 1);
    ASSERT_TRUE(f.call("ai_configure", {{"baseUrl", "https://api.example.com/v1"}}).ok());
    // Three label answers in turn: a bare array with "H2 " normalised to h2, a labels object with
    // too few entries, and numbers instead of strings.
    peer_->script("POST /gw", json::array({{{"json", json::array({"H2 ", "p"})}}, {{"json", {{"labels", {"p"}}}}}, {{"json", json::array({1, 2})}}}));
    EXPECT_EQ(json::parse(f.call("ai_label", {{"lines", {"标题", "正文"}}})->dump()), json::array({"h2", "p"}));
    EXPECT_EQ(f.call("ai_label", {{"lines", {"a", "b"}}}).error(), "整理服务给的标签数量或种类不对");
    EXPECT_EQ(f.call("ai_label", {{"lines", {"a", "b"}}}).error(), "labels 里有不是文字的项");
    // The gateway answers a rewrite with one JSON object; the quotes are stripped and no chunk
    // events are sent.
    peer_->script("POST /gw/rewrite", json::array({{{"json", {{"text", "“网关改写”"}}}}}));
    EXPECT_EQ(*f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "g"}}), "网关改写");
    EXPECT_TRUE(chunks().empty());
    EXPECT_EQ(*f.call("ai_test"), "网关可用");
    // No gateway request carries an authorization header.
    for (auto& r : peer_->requests()) EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
    // The test command sends a fixed short completion request to the gateway.
    EXPECT_EQ(json::parse(peer_->requests_to("/gw/complete")[0]["body"].get<std::string>()),
              (json{{"before", "测试"}, {"after", ""}}));

    // With AI switched off every command refuses, gateway included, and nothing reaches the peer.
    ASSERT_TRUE(f.call("ai_configure", {{"enabled", false}}).ok());
    peer_->reset();
    for (const char* cmd : {"ai_test", "ai_models"}) EXPECT_EQ(f.call(cmd).error(), "还没有配置 AI 服务") << cmd;
    EXPECT_EQ(f.call("ai_complete", {{"before", "abc"}, {"after", ""}}).error(), "还没有配置 AI 服务");
    EXPECT_EQ(f.call("ai_label", {{"lines", {"a"}}}).error(), "还没有配置 AI 服务");
    EXPECT_EQ(f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}}).error(), "还没有配置 AI 服务");
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(AiExchangeTest, ModelListAndConnectionTest) {
    // The relay: its credential, its model list, the two-model test.
    peer_->script("GET /notewisp-ai/v1/models",
                  json::array({{{"json", {{"data", json::array({{{"id", "a"}}, {{"id", " a "}}, "b", 3, {{"id", ""}}})}}}}}));
    EXPECT_EQ(json::parse(f.call("ai_models")->dump()), json::array({"a", "b"}));
    EXPECT_EQ(peer_->requests()[0]["headers"]["authorization"], "Bearer zq-shared-k7:" + ai::device_id(*f.app));
    // The relay test tries the main model then the fast model; the fast one failing gives a text
    // naming both.
    peer_->script("POST /notewisp-ai/v1/chat/completions", json::array({chat_reply("ok"), error_reply(401)}));
    EXPECT_EQ(f.call("ai_test").error(), "主模型 balanced 可用，但轻量模型 fast 不可用：Key 无效，或者没有调用这个模型的权限");
    json sent = bodies("/notewisp-ai/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["model"], "balanced");
    EXPECT_EQ(sent[1]["model"], "fast");
    EXPECT_EQ(sent[0]["max_tokens"], 8);
    // Only the first line of a test reply is quoted.
    peer_->script("POST /notewisp-ai/v1/chat/completions", json::array({chat_reply("ok\nmore"), chat_reply("ok")}));
    EXPECT_EQ(*f.call("ai_test"), "balanced · 轻量 fast 均可用（回复：ok）");

    // A saved key goes to its own service only.
    direct();
    peer_->reset();
    // repeat lets this one reply answer every model-list request below.
    peer_->script("GET /v1/models", json::array({{{"json", json::array({"x"})}, {"repeat", true}}}));
    EXPECT_EQ(json::parse(f.call("ai_models")->dump()), json::array({"x"}));
    // Same port but host "localhost" instead of the peer's address, so the origin differs from the
    // saved one.
    const std::string other = "http://localhost:" + peer_->url().substr(peer_->url().rfind(':') + 1) + "/v1";
    EXPECT_EQ(json::parse(f.call("ai_models", {{"baseUrl", other}})->dump()), json::array({"x"}));
    EXPECT_EQ(json::parse(f.call("ai_models", {{"baseUrl", other}, {"apiKey", "typed"}})->dump()), json::array({"x"}));
    auto seen = peer_->requests_to("/v1/models");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer sk-test");
    // A different origin gets no header at all unless a key is typed with the request, as the
    // third request shows.
    EXPECT_FALSE(seen[1]["headers"].contains("authorization")) << "another origin never gets the stored key";
    EXPECT_EQ(seen[2]["headers"]["authorization"], "Bearer typed");

    // A list under "models" is not the standard shape; a 404 means the base address is wrong.
    peer_->script("GET /v2/models", json::array({{{"json", {{"models", json::array({"x"})}}}}, error_reply(404)}));
    EXPECT_EQ(f.call("ai_models", {{"baseUrl", url("/v2")}}).error(), "服务端未返回标准模型列表");
    EXPECT_EQ(f.call("ai_models", {{"baseUrl", url("/v2")}}).error(), "地址不对：服务端没有 /chat/completions（HTTP 404）");
}

// The bound on chunk events counts what is sent: JSON, where a control
// character takes six bytes. Deltas that trickle, an answer that comes at once
// in many deltas and one that comes as a single delta (the first event
// included) all stay within 1 MiB plus 1 MiB a second.
TEST_F(AiExchangeTest, ChunkEventsStayWithinTheirBoundCountedAsSent) {
    // 30 s allows several megabytes of rewrite on a slow machine.
    ai::Limits l = ai::limits();
    l.rewrite_ms = 30000;  // megabytes of answer on a busy machine
    ai::set_limits_for_tests(l);
    direct();
    // 64 KiB of control characters; each is sent as a six-byte JSON escape, so one delta weighs
    // 384 KiB once sent.
    const std::string controls(64 << 10, '\x01');
    json trickle = json::array();
    // 32 deltas of 64 KiB 40 ms apart: 2 MiB of answer, about 12 MiB once escaped.
    for (int i = 0; i < 32; ++i) trickle.push_back({{"text", chunk(controls)["text"]}, {"delayMs", 40}});
    trickle.push_back(done());
    // 48 copies of a 64 KiB delta in one write: 3 MiB at once.
    const json at_once = json::array({{{"text", chunk(std::string(64 << 10, 'a'))["text"]}, {"times", 48}}, done()});
    const json one_delta = json::array({chunk(std::string(3 << 20, 'b')), done()});
    // 512 KiB of controls in one delta becomes 3 MiB of escapes, past the bound in one event.
    const json one_delta_controls = json::array({chunk(std::string(512 << 10, '\x02')), done()});
    peer_->script("POST /v1/chat/completions", json::array({{{"writes", trickle}},
                                                            {{"writes", at_once}},
                                                            {{"writes", one_delta}},
                                                            {{"writes", one_delta_controls}}}));
    struct Case {
        const char* what;
        std::size_t length;
        std::size_t min_events;
    };
    // A single delta larger than the bound may yield no event at all, hence a minimum of 0; the
    // answer itself still comes back whole.
    for (const Case c : {Case{"trickle", std::size_t{2} << 20, 1}, Case{"at once", std::size_t{3} << 20, 1},
                         Case{"one delta", std::size_t{3} << 20, 0}, Case{"one delta of controls", std::size_t{512} << 10, 0}}) {
        const std::size_t from = chunks().size();
        const auto started = steady_clock::now();
        auto r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "rw"}});
        const double seconds = duration<double>(steady_clock::now() - started).count();
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(r->get<std::string>().size(), c.length) << c.what;
        std::size_t sent = 0, largest = 0;
        auto events = chunks();
        for (std::size_t k = from; k < events.size(); ++k) {
            const std::size_t size = events[k].payload.dump().size();
            sent += size;
            largest = std::max(largest, size);
        }
        // Sent bytes may not exceed 1 MiB plus 1 MiB per second of the call, e.g. 3 MiB for a 2 s
        // rewrite.
        EXPECT_LE(static_cast<double>(sent), (1.0 + seconds) * (1 << 20))
            << c.what << ": " << sent << " bytes of events in " << seconds << " s, " << events.size() - from
            << " events, the largest " << largest;
        EXPECT_GE(events.size() - from, c.min_events) << c.what;
    }
}

// Case-insensitive search for any 8-character run of the key; a 26-character key has 19 such runs,
// and the masked form sk-…WXYZ holds none.
bool holds_key(std::string text, const std::string& key) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t j = 0; j + 8 <= k.size(); ++j)
        if (text.find(k.substr(j, 8)) != std::string::npos) return true;
    return false;
}

// Encodes every byte, letters included, as uppercase %XX: 'A' (0x41) gives "%41" from c >> 4 = 4
// and c & 15 = 1.
std::string percent_encoded(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
}

TEST_F(AiExchangeTest, EveryFormOfAKeyAServiceEchoesReachesThePageMasked) {
    const std::string key = "sk-Live-0123456789abcdWXYZ";
    // Pasted with the scheme word: the key alone is kept and sent.
    direct({{"apiKey", "Bearer " + key}});
    {
        std::lock_guard lk(f.app->store_mutex);
        EXPECT_EQ(f.app->store.store.settings.at("ai.apiKey"), key);
    }
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Echo forms: all uppercase, fully percent-encoded, a 15-character prefix, the tail from the
    // eleventh character, and a URL with the first 12 characters encoded and the rest plain.
    const std::vector<std::string> echoes = {upper, percent_encoded(key), "sk-Live-0123456", key.substr(10),
                                             "https://x/?key=" + percent_encoded(key.substr(0, 12)) + key.substr(12)};
    for (const std::string& echo : echoes) {
        peer_->script("POST /v1/chat/completions",
                      json::array({{{"status", 401}, {"json", {{"error", {{"message", "bad key " + echo}}}}}}}));
        const std::string error = f.call("ai_test").error();
        EXPECT_FALSE(holds_key(error, key)) << error;
        EXPECT_NE(error.find("sk-…WXYZ"), std::string::npos) << error;
    }
    EXPECT_EQ(peer_->requests().back()["headers"]["authorization"], "Bearer " + key);

    // Successful answers quoting it: a completion, and a rewrite whose stream
    // splits the key between deltas.
    peer_->script("POST /v1/chat/completions",
                  json::array({chat_reply("继续写 " + percent_encoded(key)),
                               {{"writes", json::array({chunk("前文 " + key.substr(0, 13)), chunk(key.substr(13) + " 后文"),
                                                        done()})}}}));
    const std::string completed = *f.call("ai_complete", {{"before", "前文"}, {"after", ""}});
    EXPECT_EQ(completed, "继续写 sk-…WXYZ");
    auto r = f.call("ai_rewrite", {{"text", "t"}, {"instruction", "x"}, {"requestId", "rw"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "前文 sk-…WXYZ 后文");
    std::string streamed;
    for (auto& e : chunks()) {
        EXPECT_FALSE(holds_key(e.payload.dump(), key)) << e.payload.dump();
        streamed += e.payload["delta"].get<std::string>();
        EXPECT_EQ(e.payload["text"], streamed);
    }
    EXPECT_EQ(streamed, "前文 sk-…WXYZ 后文");

    // The voice key too, wherever a service quotes it.
    const std::string voice_key = "vk-9876543210zyxw";
    {
        std::lock_guard lk(f.app->store_mutex);
        // Saved directly, since the mask also covers the voice key.
        f.app->store.store.settings["voice.apiKey"] = voice_key;
    }
    peer_->script("POST /v1/chat/completions", json::array({chat_reply("key " + voice_key)}));
    // The shown form always starts "sk-" and ends with the key's last four, so the voice key shows
    // as sk-…zyxw.
    EXPECT_EQ(*f.call("ai_complete", {{"before", "前文"}, {"after", ""}}), "key sk-…zyxw");
}

TEST_F(AiExchangeTest, AShortKeyIsMaskedWhereItStandsApart) {
    // A four-character key shows no tail: only "sk-…" is left.
    direct({{"apiKey", "ab12"}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad key ab12.", "bad key sk-….", },
        {"bad key %61%62%31%32", "bad key sk-…"},
        {"bad key AB12", "bad key sk-…"},
        {"tab123 xab12", "tab123 xab12"},  // inside other words it is no key
    };
    for (const auto& [echo, want] : cases) {
        peer_->script("POST /v1/chat/completions",
                      json::array({{{"status", 401}, {"json", {{"error", {{"message", echo}}}}}}}));
        EXPECT_EQ(f.call("ai_test").error(), ai::ai_status_text(401) + "：" + want);
    }
}

TEST(KeyMask, AStreamedTextShowsTheSameMaskedTextPieceByPiece) {
    // The text holds the key in uppercase, a percent-encoded key prefix, and a bare "sk-abc" too
    // short to be the key.
    const ai::KeyMask mask({"sk-abcdefgh1234"});
    const std::string text = "x sk-ABCDEFGH1234 y %73%6B-abcdefgh z sk-abc";
    ai::StreamMask shown(mask);
    std::string joined;
    // Each call gets the text received so far and returns only the newly shown part, so joining
    // the returns rebuilds what the page shows.
    for (std::size_t n = 1; n <= text.size(); ++n) joined += shown.advance(text.substr(0, n), false);
    // The final call with true marks the end, so anything still held back as a possible key start
    // can be shown.
    joined += shown.advance(text, true);
    EXPECT_EQ(joined, mask.apply(text));
    EXPECT_EQ(joined, "x sk-…1234 y sk-…1234 z sk-abc");
}

}  // namespace
}  // namespace nw
