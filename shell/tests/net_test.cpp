// The shared HTTP client against a real server on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "peer.hpp"

namespace nw {
namespace {

using namespace std::chrono;
using nlohmann::json;

// One fake peer server is shared by the whole suite. SetUp clears its scripts and recorded
// requests before each test.
class NetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new test::Peer("chat.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { peer_->reset(); }

    // A base request to the peer with a 5 s limit. env_proxy is off, so proxy settings from the
    // environment are not used.
    static net::Request get(const std::string& path) {
        net::Request r;
        r.url = peer_->url() + path;
        r.timeout_ms = 5000;
        r.env_proxy = false;
        return r;
    }

    static test::Peer* peer_;
};
test::Peer* NetTest::peer_ = nullptr;

using test::closed_port;

TEST_F(NetTest, SendsMethodHeadersBearerAndBodyAndCollectsTheReply) {
    // Scripts a 201 with a custom header and a 4-byte body, so content_length must read 4.
    peer_->script("PUT /thing", json::array({{{"status", 201}, {"headers", {{"x-reply", "yes"}}}, {"body", "done"}}}));
    net::Request r = get("/thing?q=1");
    r.method = "PUT";
    r.headers = {{"X-Extra", "1"}};
    r.bearer = "secret-key";
    r.body = R"({"a":1})";
    r.content_type = "application/json";
    net::Response resp = net::perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.head.status, 201);
    EXPECT_EQ(resp.head.header("x-reply"), "yes");
    EXPECT_EQ(resp.head.content_length, 4u);
    EXPECT_EQ(resp.body, "done");
    EXPECT_EQ(resp.remote_ip, "127.0.0.1");

    // The peer records requests by path with the query. The bearer arrives as an Authorization
    // header and the user agent as net::user_agent().
    json seen = peer_->requests_to("/thing?q=1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "PUT");
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer secret-key");
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen[0]["headers"]["x-extra"], "1");
    EXPECT_EQ(seen[0]["headers"]["user-agent"], net::user_agent());
    EXPECT_EQ(seen[0]["body"], R"({"a":1})");
}

TEST_F(NetTest, PostsAMultipartForm) {
    peer_->script("POST /upload", json::array({{{"body", "ok"}}}));
    net::Request r = get("/upload");
    r.method = "POST";
    // Each form part is name, value, filename and content type. The file value is built with an
    // explicit length of 6 so std::string keeps its NUL byte.
    r.form = {{"model", "whisper", "", ""}, {"file", std::string("RIFF\0\x01", 6), "a.wav", "audio/wav"}};
    net::Response resp = net::perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    json seen = peer_->requests_to("/upload");
    ASSERT_EQ(seen.size(), 1u);
    const std::string type = seen[0]["headers"]["content-type"];
    EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string body = seen[0]["body"];
    EXPECT_NE(body.find("name=\"model\"\r\n\r\nwhisper\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav"), std::string::npos) << body;
}

TEST_F(NetTest, ARedirectIsAnsweredAsItsOwnStatusAndNotFollowed) {
    // The 302 comes back as the response itself, and /target is never requested.
    peer_->script("GET /moved", json::array({{{"status", 302}, {"headers", {{"location", "/target"}}}, {"body", ""}}}));
    net::Response resp = net::perform(get("/moved"));
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.head.status, 302);
    EXPECT_EQ(resp.head.header("location"), "/target");
    EXPECT_TRUE(peer_->requests_to("/target").empty());
}

TEST_F(NetTest, StreamsTheBodyInPiecesWithTheDeclaredLength) {
    // A content length of 11 matches "hello" plus " world". The second write waits 50 ms, so it
    // reaches on_body as a separate piece.
    peer_->script("GET /file", json::array({{{"headers", {{"content-length", "11"}, {"content-type", "x/y"}}},
                                             {"writes", json::array({{{"text", "hello"}},
                                                                     {{"text", " world"}, {"delayMs", 50}}})}}}));
    net::Request r = get("/file");
    std::optional<std::uint64_t> declared;
    std::vector<std::string> pieces;
    // on_head answering true lets the transfer go on. With on_body set, the pieces go to the
    // callback and resp.body stays empty.
    r.on_head = [&](const net::Head& h) {
        declared = h.content_length;
        return h.status == 200;
    };
    r.on_body = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    };
    net::Response resp = net::perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(declared, 11u);
    EXPECT_EQ(pieces, (std::vector<std::string>{"hello", " world"}));
    EXPECT_TRUE(resp.body.empty());
}

TEST_F(NetTest, CallbacksAndTheBodyCapStopTheTransfer) {
    peer_->script("GET /big", json::array({{{"body", std::string(1000, 'x')}, {"repeat", true}}}));
    net::Request r = get("/big");
    // A cap of 999 is one byte short of the 1000-byte body and gives TooLarge, while 1000 fits
    // exactly. A false answer from on_head or on_body gives Aborted.
    r.max_body = 999;
    EXPECT_EQ(net::perform(r).error, net::ErrorKind::TooLarge);
    r.max_body = 1000;
    EXPECT_EQ(net::perform(r).error, net::ErrorKind::None);
    r.on_head = [](const net::Head&) { return false; };
    EXPECT_EQ(net::perform(r).error, net::ErrorKind::Aborted);
    r.on_head = nullptr;
    r.on_body = [](std::string_view) { return false; };
    EXPECT_EQ(net::perform(r).error, net::ErrorKind::Aborted);
}

TEST_F(NetTest, TimeOutsAndClosedPortsHaveTheirOwnKinds) {
    peer_->script("GET /hang", json::array({{{"hang", true}}}));
    net::Request r = get("/hang");
    // The 300 ms limit must end the hanging request well within 2 s.
    r.timeout_ms = 300;
    const auto t0 = steady_clock::now();
    net::Response resp = net::perform(r);
    EXPECT_EQ(resp.error, net::ErrorKind::Timeout);
    EXPECT_LT(steady_clock::now() - t0, 2s);

    // A stream that stops half way is cut by the same whole-exchange limit.
    peer_->script("GET /stall", json::array({{{"writes", json::array({{{"text", "data: a\n"}}, {{"hang", true}}})}}}));
    r = get("/stall");
    r.timeout_ms = 300;
    EXPECT_EQ(net::perform(r).error, net::ErrorKind::Timeout);

    // closed_port gives a port with no listener. The Connect error's text must not contain the
    // address.
    r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    resp = net::perform(r);
    EXPECT_EQ(resp.error, net::ErrorKind::Connect);
    EXPECT_EQ(resp.error_text.find("127.0.0.1"), std::string::npos) << "no address in the text: " << resp.error_text;
}

TEST_F(NetTest, ACancelStopsAWaitingOrStreamingTransferWithin200ms) {
    // Covers a reply that never starts and a stream that stops after one line. The 10 s limit
    // keeps a timeout from ending the wait before the cancel does.
    for (const json& reply : {json{{"hang", true}},
                              json{{"writes", json::array({{{"text", "data: a\n"}}, {{"hang", true}}})}}}) {
        peer_->script("GET /slow", json::array({reply}));
        net::Request r = get("/slow");
        r.timeout_ms = 10000;
        std::atomic<bool> cancel{false};
        r.cancel = &cancel;
        r.on_body = [](std::string_view) { return true; };
        steady_clock::time_point set_at;
        // Sets the flag from another thread after 300 ms and notes when. perform must return
        // Cancelled within 200 ms of that moment.
        std::thread canceller([&] {
            std::this_thread::sleep_for(300ms);
            set_at = steady_clock::now();
            cancel = true;
        });
        net::Response resp = net::perform(r);
        const auto stopped = steady_clock::now();
        canceller.join();
        EXPECT_EQ(resp.error, net::ErrorKind::Cancelled) << reply.dump();
        EXPECT_LT(stopped - set_at, 200ms) << reply.dump();
    }
}

TEST_F(NetTest, AResolveOverrideConnectsANameToTheGivenAddress) {
    peer_->script("GET /named", json::array({{{"body", "here"}}}));
    const std::string port = peer_->url().substr(peer_->url().rfind(':') + 1);
    net::Request r = get("/named");
    r.url = "http://peer.invalid:" + port + "/named";
    r.resolve = {"peer.invalid:" + port + ":127.0.0.1"};
    net::Response resp = net::perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.body, "here");
    json seen = peer_->requests_to("/named");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["host"], "peer.invalid:" + port);
}

TEST_F(NetTest, OnlyHttpAndHttpsAreSpoken) {
    net::Request r = get("/");
    // A file URL is refused with Other and nothing is read into the body.
    r.url = "file:///etc/passwd";
    net::Response resp = net::perform(r);
    EXPECT_EQ(resp.error, net::ErrorKind::Other);
    EXPECT_TRUE(resp.body.empty());
}

}  // namespace
}  // namespace nw
