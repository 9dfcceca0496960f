// Dictation end to end: the real PortAudio capture through ALSA's file
// plug-in standing in for a microphone (a test asoundrc under a temporary
// HOME feeding a 48 kHz stereo tone), and the upload against the fake
// speech-to-text peer on 127.0.0.1.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "shell_fixture.hpp"
#include "voice/audio.hpp"
#include "voice/capture.hpp"
#include "voice/settings.hpp"
#include "voice/transcribe.hpp"

namespace nw {
namespace {

using json = nlohmann::json;

// Decodes base64 by shifting six bits per alphabet character into an accumulator and emitting a
// byte whenever eight or more bits are pending. Characters outside the alphabet, such as "="
// padding or line breaks, are skipped, so padding is never checked. Only the low bits are read, so
// the high bits overflowing does no harm. Example: "TWE=" gives T=19 and W=22, twelve bits, so it
// emits 77 ('M') and keeps four. E=4 brings ten bits and emits 0x61 ('a').
std::string base64_decode(const std::string& in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int n = 0;
    for (char c : in) {
        auto at = abc.find(c);
        if (at == std::string::npos) continue;
        bits = (bits << 6) | static_cast<unsigned>(at);
        if ((n += 6) >= 8) {
            n -= 8;
            out.push_back(static_cast<char>((bits >> n) & 0xff));
        }
    }
    return out;
}

// The largest |sample| of the WAV inside a recorded multipart upload.
double wav_peak(const std::string& body) {
    // Answers -1 when the body holds no WAV, which fails any peak comparison.
    const auto at = body.find("RIFF");
    if (at == std::string::npos) return -1;
    // The last CRLF followed by dashes is the closing multipart boundary, so the samples end just
    // before it.
    const auto end = body.rfind("\r\n--");
    double peak = 0;
    // Starts past the 44-byte header and reads 16-bit mono samples. The i + 1 < end bound stops a
    // half sample that touches the boundary from being read.
    for (std::size_t i = at + 44; i + 1 < end; i += 2) {
        std::int16_t v;
        std::memcpy(&v, body.data() + i, 2);
        peak = std::max(peak, std::fabs(v / 32767.0));
    }
    return peak;
}

using test::closed_port;

// One second at 16 kHz of a 440 Hz sine at amplitude 0.3, so the upload's measured peak should
// come back near 0.3.
std::string tone_wav() {
    std::vector<float> s(16000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2 * M_PI * 440.0 * i / 16000.0);
    return voice::encode_wav(s);
}

// One fake speech peer serves the whole suite and is only reset before each test. Recorded
// requests and scripted replies therefore belong to the current test.
class VoicePeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new test::Peer("speech.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        peer_->reset();
        // A 5 s upload timeout keeps a wrong reply from stalling the suite; TearDown puts back
        // 60000.
        voice::set_upload_timeout_for_tests(5000);
        // Each open adds a window: the tests address the first as "doc-0" and the second as
        // "doc-1".
        f.open();
        f.open();  // doc-1
    }
    void TearDown() override {
        voice::voice_cancel("doc-0");
        voice::set_upload_timeout_for_tests(60000);
    }
    static std::string url(const std::string& path) { return peer_->url() + path; }
    // Saves an own key and model for the peer's /v1/ base. A failed ASSERT here only leaves this
    // helper, not the calling test.
    void own_key() {
        ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", url("/v1/")}, {"apiKey", "sk-voice"}, {"model", "m-1"}}).ok());
    }

    static test::Peer* peer_;
    test::ShellFixture f;
};
test::Peer* VoicePeerTest::peer_ = nullptr;

TEST_F(VoicePeerTest, UploadRepliesAndTheirTexts) {
    own_key();
    // The 161-character message is not quoted in the 400 text, while the 160-character one is
    // quoted whole in the 413 text.
    const std::string long_message(161, 'x'), message(160, 'y');
    struct Case {
        json reply;
        std::string want;  // "=" prefix: the transcript
    };
    // A want starting with "=" is a transcript, compared after the "=" is stripped; any other want
    // is the exact error text. The 302 case points its location at port 1, and the expected answer
    // is still the 302 text. The 500 case carries a non-string error.message and a top-level
    // message, and the expected text uses neither. The 402 case shows the top-level message quoted
    // when there is no error object.
    const Case cases[] = {
        {{{"json", {{"text", "  你好  "}}}}, "=你好"},
        {{{"json", {{"text", "   "}}}}, "没有听出内容，再试一次"},
        {{{"json", {{"other", 1}}}}, "没有听出内容，再试一次"},
        {{{"body", "not json"}}, "语音服务返回的内容无法识别"},
        {{{"status", 201}, {"body", "not json"}}, "语音服务返回了 HTTP 201"},
        {{{"status", 302}, {"headers", {{"location", "http://127.0.0.1:1/"}}}, {"json", json::object()}},
         "语音服务返回了 HTTP 302"},
        {{{"status", 429}, {"json", {{"error", {{"message", "slow down"}}}}}}, "请求太频繁，稍后再试：slow down"},
        {{{"status", 500}, {"json", {{"error", {{"message", 7}}}, {"message", "top"}}}}, "语音服务暂时不可用（HTTP 500）"},
        {{{"status", 402}, {"json", {{"message", "top"}}}}, "账户余额不足：top"},
        {{{"status", 400}, {"json", {{"error", {{"message", long_message}}}}}},
         "语音服务不接受这个请求，检查模型名（例如 FunAudioLLM/SenseVoiceSmall）"},
        {{{"status", 413}, {"json", {{"error", {{"message", message}}}}}}, "这段录音太长了：" + message},
        {{{"status", 403}, {"json", {{"error", {{"message", ""}}}}}}, "语音识别的 Key 无效，或者没有调用这个模型的权限"},
        {{{"status", 404}, {"body", "<html>"}}, "地址不对：服务端没有 /audio/transcriptions（HTTP 404）"},
        {{{"status", 418}, {"json", json::object()}}, "语音服务返回了 HTTP 418"},
    };
    for (const Case& c : cases) {
        // Queues this case's reply for the next upload on that route.
        peer_->script("POST /v1/audio/transcriptions", json::array({c.reply}));
        auto r = voice::transcribe(*f.app, tone_wav(), false);
        if (c.want[0] == '=') {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, c.want.substr(1));
        } else {
            ASSERT_FALSE(r.ok()) << c.reply.dump();
            EXPECT_EQ(r.error(), c.want);
        }
    }
    // Every upload went to the trimmed base with the own key, model first.
    auto seen = peer_->requests_to("/v1/audio/transcriptions");
    // One recorded request per case: no reply caused a retry or a skipped upload.
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer sk-voice");
    // The peer records bodies as base64. Only the first request is checked for its authorization
    // header, model part and audio.
    const std::string body = base64_decode(seen[0]["bodyBase64"].get<std::string>());
    EXPECT_NE(body.find("name=\"model\"\r\n\r\nm-1\r\n"), std::string::npos);
    // The tone must arrive with its 0.3 peak, within 0.01.
    EXPECT_NEAR(wav_peak(body), 0.3, 0.01);

    // The connection test takes an empty transcript as success.
    peer_->script("POST /v1/audio/transcriptions", json::array({{{"json", {{"text", " "}}}}}));
    // The answer names the model after the success text.
    auto t = f.call("voice_test");
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(*t, "Key 可用 · m-1");
    // Without a script the peer checks the upload itself.
    t = f.call("voice_test");
    ASSERT_TRUE(t.ok()) << t.error();

    peer_->script("POST /v1/audio/transcriptions", json::array({{{"hang", true}}}));
    // 800 ms lets the hung reply reach the timeout quickly; TearDown restores 60000.
    voice::set_upload_timeout_for_tests(800);
    auto hung = voice::transcribe(*f.app, tone_wav(), false);
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error(), "语音服务没有在预期时间内返回");
}

// With no key the voice test refuses before any request. An AI key for another host is not lent,
// and the refusal names both hosts lowercased: "chat.example" comes from "Chat.Example:8443".
TEST_F(VoicePeerTest, WithoutAKeyNothingIsSent) {
    auto r = f.call("voice_test");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "还没有配置语音识别：先在设置里填一个 Key");
    ASSERT_TRUE(f.call("ai_configure", {{"baseUrl", "https://Chat.Example:8443/v1"}, {"apiKey", "sk-ai"}}).ok());
    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", url("/v1")}}).ok());
    r = f.call("voice_test");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "语音要单独填 Key：AI 设置里那家（chat.example）和语音服务（127.0.0.1）不是同一家，它的 Key "
                         "发过去一定会被拒");
    // Neither refusal reached the peer.
    EXPECT_TRUE(peer_->requests().empty());
    // A voice base already in the state file (an older version, a hand edit) still meets the address rule.
    {
        // Writes the base straight into the store under its lock, bypassing voice_configure's
        // address check. This shows the same rule is applied again at use time.
        std::lock_guard lk(f.app->store_mutex);
        f.app->store.store.settings["voice.baseUrl"] = "http://speech.example/v1";
    }
    // Saving only a key leaves the stored non-local plain-http base in place.
    ASSERT_TRUE(f.call("voice_configure", {{"apiKey", "sk-v"}}).ok());
    r = f.call("voice_test");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "服务地址只支持 https，或本机/局域网 IP 的 http");
}

TEST_F(VoicePeerTest, AKeyNeverLeavesItsServiceNorComesBackInATextForThePage) {
    const std::string key = "sk-voice-0123456789wxyz";
    // Saved for one address, then the address changes without a key: the
    // next upload has no key to send, wherever the new address leads.
    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", url("/v1")}, {"apiKey", key}}).ok());
    // The port part, colon included. With it the same peer is reached as "localhost", which
    // voice_configure treats as another origin, so the saved key is dropped.
    const std::string port = peer_->url().substr(peer_->url().rfind(':'));
    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", "http://localhost" + port + "/v1"}}).ok());
    auto r = f.call("voice_test");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "还没有配置语音识别：先在设置里填一个 Key");
    EXPECT_TRUE(peer_->requests().empty());

    // A service that repeats the key in its message: masked before the page sees it.
    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", url("/v1")}, {"apiKey", key}}).ok());
    // For both 401 and 429, a message that echoes the key comes back masked to its first three and
    // last four characters. The full key still went out in the authorization header.
    for (int status : {401, 429}) {
        peer_->script("POST /v1/audio/transcriptions",
                      json::array({{{"status", status}, {"json", {{"error", {{"message", "Bearer " + key + " refused"}}}}}}}));
        r = f.call("voice_test");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), voice::voice_error_text(status) + "：Bearer sk-…wxyz refused");
    }
    EXPECT_EQ(peer_->requests().back()["headers"]["authorization"], "Bearer " + key);
}

// The capture tests change HOME for the whole process before PortAudio first
// reads ALSA's configuration.
class VoiceCaptureTest : public VoicePeerTest {
protected:
    // Points HOME at a temp dir whose .asoundrc makes the default device a plug over ALSA's file
    // plug-in. That plug-in reads tone.raw as input and writes to /dev/null. The 48000 frames of
    // two identical 16-bit channels make one second. HOME stays set for the rest of the process.
    static void SetUpTestSuite() {
        VoicePeerTest::SetUpTestSuite();
        home_ = new fs::path(test::make_temp_dir("nw-mic"));
        std::string tone;
        for (int i = 0; i < 48000; ++i) {  // one second, both channels
            // Amplitude 0.5 of full scale, so the uploaded peak should come back near 0.5.
            const auto v = static_cast<std::int16_t>(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 440.0 * i / 48000)));
            for (int ch = 0; ch < 2; ++ch) tone.append(reinterpret_cast<const char*>(&v), 2);
        }
        test::put(*home_ / "tone.raw", tone);
        test::put(*home_ / ".asoundrc",
                  "pcm.!default {\n type plug\n slave { pcm \"tone\" format S16_LE channels 2 rate 48000 }\n}\n"
                  "pcm.tone {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"" +
                      (*home_ / "tone.raw").string() + "\"\n format \"raw\"\n}\n");
        ::setenv("HOME", home_->c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
        // The file plug-in is not paced: it reads as fast as it can, so the
        // capture ends itself early and the buffer stays small.
        voice::set_capture_limit_for_tests(300);
    }
    // Restores the capture limit, removes the temp home, then tears down the peer.
    static void TearDownTestSuite() {
        voice::set_capture_limit_for_tests(120000);
        std::error_code ec;
        fs::remove_all(*home_, ec);
        delete home_;
        VoicePeerTest::TearDownTestSuite();
    }
    // Starts on the given window, lets capture run 100 ms, then stops. A failed start is returned
    // as is, so callers see the start error rather than a stop error.
    Result<Value> record(const std::string& window = "doc-0") {
        auto started = f.call("voice_start", json::object(), window);
        if (!started) return started;
        EXPECT_EQ(started->dump(), R"({"ok":true})");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return f.call("voice_stop", json::object(), window);
    }
    static fs::path* home_;
};
fs::path* VoiceCaptureTest::home_ = nullptr;

TEST_F(VoiceCaptureTest, DictationCapturesTheToneAndAnswersTheTrimmedTranscript) {
    own_key();
    // With nothing recording, stop is an error while cancel answers null.
    auto none = f.call("voice_stop");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "没有正在进行的录音");
    EXPECT_TRUE(f.call("voice_cancel")->is_null());

    ASSERT_TRUE(f.call("voice_start").ok());
    // Only one recording runs at a time across all windows.
    auto second = f.call("voice_start", json::object(), "doc-1");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "已经在录音了");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto text = f.call("voice_stop", json::object(), "doc-1");  // any window may stop it
    ASSERT_TRUE(text.ok()) << text.error();
    std::smatch m;
    const std::string said = text->get<std::string>();
    ASSERT_TRUE(std::regex_match(said, m, std::regex("听到了 (\\d+) 个采样"))) << said;
    EXPECT_GE(std::stoul(m[1]), 6400u);  // at least 0.4 s at 16 kHz

    auto seen = peer_->requests_to("/v1/audio/transcriptions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer sk-voice");
    // The stereo tone, mixed down and resampled, keeps its 0.5 peak within 0.05.
    EXPECT_NEAR(wav_peak(base64_decode(seen[0]["bodyBase64"].get<std::string>())), 0.5, 0.05);

    // Cancelling, closing the window and reloading its page each free the slot.
    ASSERT_TRUE(f.call("voice_start").ok());
    // A cancel from another window also frees the slot.
    EXPECT_TRUE(f.call("voice_cancel", json::object(), "doc-1")->is_null());
    ASSERT_TRUE(f.call("voice_start").ok());
    // Ending another window's recordings leaves doc-0's running, so doc-1 is still refused.
    voice::voice_cancel_for_window("doc-1");  // not its recording
    EXPECT_EQ(f.call("voice_start", json::object(), "doc-1").error(), "已经在录音了");
    voice::voice_cancel_for_window("doc-0");
    ASSERT_TRUE(f.call("voice_start").ok());
    // window_init on doc-0 ends doc-0's recording, so doc-1 may start.
    ASSERT_TRUE(f.call("window_init").ok());
    ASSERT_TRUE(f.call("voice_start", json::object(), "doc-1").ok());
    // Only the first dictation's upload reached the peer.
    EXPECT_EQ(peer_->requests().size(), 1u);  // nothing cancelled was sent
    voice::voice_cancel("doc-1");
}

TEST_F(VoiceCaptureTest, RefusalsEndToEndAndTheNextRecordingStartsNormally) {
    // A borrowed AI key on the same service.
    ASSERT_TRUE(f.call("ai_configure", {{"baseUrl", url("/v1")}, {"apiKey", "sk-ai"}}).ok());
    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", url("/v1")}}).ok());
    peer_->script("POST /v1/audio/transcriptions",
                  json::array({{{"status", 401}, {"json", {{"error", {{"message", "invalid key"}}}}}},
                               {{"status", 429}, {"json", {{"error", {{"message", "too many"}}}}}}}));
    auto r = record();
    ASSERT_FALSE(r.ok());
    // A 401 on a borrowed key names the AI settings and host the key came from, then quotes the
    // service message.
    EXPECT_EQ(r.error(), "语音服务不认这个 Key：它来自 AI 设置（127.0.0.1）。请在设置 → 语音输入里单独填一个：invalid key");
    EXPECT_EQ(peer_->requests_to("/v1/audio/transcriptions").at(0)["headers"]["authorization"], "Bearer sk-ai");
    r = record();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请求太频繁，稍后再试：too many");

    // A closed local port makes the connection fail outright, which has its own text.
    ASSERT_TRUE(f.call("voice_configure",
                       {{"baseUrl", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1"}, {"apiKey", "sk-v"}})
                    .ok());
    r = record();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "连不上语音服务，检查网络或地址");

    ASSERT_TRUE(f.call("voice_configure", {{"baseUrl", url("/v1")}}).ok());
    // Back on the unscripted peer the recording succeeds, so the earlier refusals left nothing
    // blocking the next recording.
    r = record();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->get<std::string>().rfind("听到了 ", 0), 0u);
}

// Without any capture device (no sound card and no test asoundrc), in a child
// process so this process's ALSA configuration is left alone.
TEST(VoiceNoMicrophone, StartAnswersTheNoMicrophoneText) {
    const fs::path home = test::make_temp_dir("nw-nomic");
    int fds[2];
    // The child's answer comes back through this pipe.
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // The fresh HOME has no .asoundrc, so ALSA sees no test device.
        auto r = voice::voice_start("doc-0");
        // Writes "started" if the start succeeded, so the expectation fails showing it.
        const std::string out = r ? "started" : r.error();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // The parent closed its write end, so read returns 0 once the child exits and its end closes.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Reaps the child. Only what it wrote is checked, not its exit status.
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    EXPECT_EQ(got, "没有找到麦克风，检查系统设置里的输入设备");
}

}  // namespace
}  // namespace nw
