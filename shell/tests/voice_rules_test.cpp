// The pure parts of dictation as tables: mix-down, the recording checks,
// resampling, the WAV, the multipart body, the host rule and key borrowing;
// and the two settings commands over a real store.
#include <cmath>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "voice/audio.hpp"
#include "voice/settings.hpp"

namespace nw {
namespace {

using json = nlohmann::json;

// mix_to_mono appends one sample per whole frame, the mean of its channels. A channel count of 0
// passes samples through as mono, and trailing samples short of a frame are dropped. Example: six
// channels over eight samples give one frame, (0.6·3 + 0·3)/6 = 0.3, and the last two are dropped.
TEST(VoiceAudio, MixToMonoAveragesWholeFramesOnly) {
    struct Case {
        unsigned channels;
        std::vector<float> in;
        std::vector<float> out;
    };
    const Case cases[] = {
        {1, {0.5f, -0.25f, 1.0f}, {0.5f, -0.25f, 1.0f}},
        {0, {0.5f, -0.25f}, {0.5f, -0.25f}},  // no channel count: mono
        {2, {1.0f, 0.0f, -0.5f, -0.5f, 0.75f}, {0.5f, -0.5f}},  // the partial frame is dropped
        {6, {0.6f, 0.6f, 0.6f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f}, {0.3f}},
    };
    for (const Case& c : cases) {
        std::vector<float> out = {9.0f};  // appends, never replaces
        voice::mix_to_mono(c.in.data(), c.in.size(), c.channels, out);
        // One more than expected, because the 9.0 sentinel stays at index 0.
        ASSERT_EQ(out.size(), c.out.size() + 1) << c.channels;
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(out[i + 1], c.out[i], 1e-6) << c.channels;
    }
}

// At 48 kHz the shortest accepted recording is 19200 samples (0.4 s); 19199 is refused as too
// short. The loudness threshold lies between 0.0009 and 0.001, and NaN or infinite samples count
// as silent. With no samples at rate 0 the answer is the silence text, not the too-short one.
TEST(VoiceAudio, RecordingChecksRefuseShortAndSilentAudio) {
    const std::string too_short = "说话时间太短，点一下开始，说完再点一下";
    const std::string silent = "没有收到声音：检查系统设置里是否允许 NoteWisp 使用麦克风";
    struct Case {
        std::size_t count;
        std::uint32_t rate;
        float value;
        std::optional<std::string> refusal;
    };
    const float nan = std::nanf(""), inf = INFINITY;
    const Case cases[] = {
        {14400, 48000, 0.5f, too_short},  // 0.3 s
        {19199, 48000, 0.5f, too_short},
        {19200, 48000, 0.5f, std::nullopt},
        {19200, 48000, 0.0009f, silent},
        {19200, 48000, 0.001f, std::nullopt},
        {19200, 48000, nan, silent},
        {19200, 48000, inf, silent},
        {0, 0, 0.5f, silent},  // no samples at an unknown rate
    };
    for (const Case& c : cases) {
        std::vector<float> s(c.count, c.value);
        EXPECT_EQ(voice::check_recording(s, c.rate), c.refusal) << c.count << " " << c.value;
    }
    // Noise in a non-finite sample never counts as sound, and is silenced.
    std::vector<float> s(19200, 0.0f);
    s[3] = nan;
    s[4] = -inf;
    EXPECT_EQ(voice::check_recording(s, 48000), silent);
    // silence_non_finite zeroes such samples in place.
    voice::silence_non_finite(s);
    EXPECT_EQ(s[3], 0.0f);
    EXPECT_EQ(s[4], 0.0f);
}

// For each input rate, one second must become exactly 16000 samples. Each sample is compared with
// the ideal 16 kHz sine.
TEST(VoiceAudio, ResamplingKeepsASineWithinTolerance) {
    // 440 Hz at amplitude 0.5; linear interpolation stays within 0.5% of full scale.
    for (std::uint32_t rate : {48000u, 44100u, 22050u}) {
        std::vector<float> s(rate);  // one second
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(2 * M_PI * 440.0 * i / rate);
        auto out = voice::resample_to_16k(s, rate);
        ASSERT_EQ(out.size(), 16000u) << rate;
        double worst = 0;
        for (std::size_t j = 0; j < out.size(); ++j)
            worst = std::max(worst, std::fabs(out[j] - 0.5 * std::sin(2 * M_PI * 440.0 * j / 16000.0)));
        EXPECT_LT(worst, 0.005) << rate;
    }
    const std::vector<float> s = {0.1f, 0.2f, 0.3f};
    // A rate of 16000 or 0 returns the input unchanged.
    EXPECT_EQ(voice::resample_to_16k(s, 16000), s);
    EXPECT_EQ(voice::resample_to_16k(s, 0), s);
    // Length holds for 44100 too: a constant second still gives 16000 samples.
    EXPECT_EQ(voice::resample_to_16k(std::vector<float>(44100, 0.1f), 44100).size(), 16000u);
}

// encode_wav writes a 44-byte header, then one 16-bit sample per float. Values beyond ±1 clip to
// ±32767 and NaN becomes 0. Scaling truncates: 0.5·32767 = 16383.5 gives 16383, and 1/32767 gives
// 1.
TEST(VoiceAudio, WavHeaderAndSamplesAreByteExact) {
    const std::vector<float> s = {0.0f, 1.5f, -1.5f, 0.5f, -0.5f, std::nanf(""), 1.0f / 32767};
    const std::string wav = voice::encode_wav(s);
    const unsigned char head[44] = {'R', 'I', 'F', 'F', 50, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
                                    2,   0,   16,  0,   'd', 'a', 't', 'a', 14, 0, 0, 0};
    // Seven samples of two bytes each make 14 data bytes.
    ASSERT_EQ(wav.size(), 44u + 14u);
    EXPECT_EQ(std::memcmp(wav.data(), head, 44), 0);
    const std::int16_t want[] = {0, 32767, -32767, 16383, -16383, 0, 1};
    for (std::size_t i = 0; i < 7; ++i) {
        std::int16_t got;
        std::memcpy(&got, wav.data() + 44 + 2 * i, 2);
        EXPECT_EQ(got, want[i]) << i;
    }
    // Empty input still yields the full header.
    EXPECT_EQ(voice::encode_wav({}).size(), 44u);
}

TEST(VoiceAudio, MultipartBodyByteForByte) {
    // The explicit length 6 keeps the embedded NUL, which a C-string constructor would stop at.
    const std::string body = voice::multipart_body("b0", "FunAudioLLM/SenseVoiceSmall", std::string("RIFF\0x", 6));
    // The model part comes before the file part, and the audio is copied unchanged between its
    // blank line and the closing boundary.
    static const char want[] = "--b0\r\n"
                                "Content-Disposition: form-data; name=\"model\"\r\n"
                                "\r\n"
                                "FunAudioLLM/SenseVoiceSmall\r\n"
                                "--b0\r\n"
                                "Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                                "Content-Type: audio/wav\r\n"
                                "\r\n"
                                "RIFF\0x\r\n"
                                "--b0--\r\n";
    // sizeof - 1 drops only the literal's terminating NUL and keeps the embedded one.
    EXPECT_EQ(body, std::string(want, sizeof want - 1));
    // Each boundary is four dash-joined groups of 16 hex digits, and two calls differ.
    const std::string a = voice::new_boundary(), b = voice::new_boundary();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}(-[0-9a-f]{16}){3}"))) << a;
    EXPECT_NE(a, b);
}

// url_host lowercases and trims, then drops scheme, port and path. Input without a scheme works
// too, and empty gives empty.
TEST(VoiceSettings, UrlHostTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://API.Example.COM:8443/v1/x", "api.example.com"},
        {"api.example.com:8080/v1", "api.example.com"},
        {"  https://a.b/  ", "a.b"},
        {"", ""},
        {"https://user:pw@other.host/v1", "user"},  // display only: never used to decide a key
    };
    for (auto& [in, out] : cases) EXPECT_EQ(voice::url_host(in), out) << in;
}

// The AI key is lent only when both bases share scheme, host and effective port, ignoring case and
// path. The voice base is the default when unset. User-info in either base stops the borrowing.
TEST(VoiceSettings, BorrowingNeedsTheSameSchemeHostAndPort) {
    struct Case {
        const char* ai_base;
        const char* voice_base;
        bool borrows;
    };
    const Case cases[] = {
        {"https://api.siliconflow.cn/v1", nullptr, true},  // the default voice base
        {"HTTPS://API.SiliconFlow.cn/other/", nullptr, true},
        {"https://api.siliconflow.cn:443/v1", nullptr, true},  // the default port written out
        {"https://api.siliconflow.cn:8443/v1", nullptr, false},
        {"http://api.siliconflow.cn/v1", nullptr, false},
        {"https://other.example/v1", nullptr, false},
        {"https://api.siliconflow.cn:x@other.example/", nullptr, false},  // user-info: the host is other.example
        {"https://u:p@api.siliconflow.cn/v1", nullptr, false},
        {"https://h.example/v1", "https://u@h.example/v1", false},
        {"http://127.0.0.1:9000/v1", "http://127.0.0.1:9000/", true},
        {"http://127.0.0.1:9000/v1", "http://127.0.0.1:9001/", false},
    };
    for (const Case& c : cases) {
        ai::Settings s;
        s["ai.apiKey"] = "sk-ai";
        s["ai.baseUrl"] = c.ai_base;
        if (c.voice_base) s["voice.baseUrl"] = c.voice_base;
        auto key = voice::voice_api_key_in(s);
        EXPECT_EQ(key.has_value(), c.borrows) << c.ai_base;
        if (key) {
            EXPECT_TRUE(key->borrowed);
        }
        // The status's sameService flag agrees with the borrowing decision in every case.
        EXPECT_EQ(voice::voice_status_in(s)["sameService"].get<bool>(), c.borrows) << c.ai_base;
    }
    // No AI base, or an AI key saved for another service: nothing to borrow.
    ai::Settings s;
    s["ai.apiKey"] = "sk-ai";
    // With no AI base there is no origin to compare, so nothing is lent.
    EXPECT_FALSE(voice::voice_api_key_in(s));
    s["ai.baseUrl"] = "https://api.siliconflow.cn/v1";
    // The AI key's recorded origin must match the voice service too, even when the AI base does.
    s["ai.apiKeyOrigin"] = "https://elsewhere.example:443";
    EXPECT_FALSE(voice::voice_api_key_in(s));
    // An own key is never borrowed.
    s["voice.apiKey"] = " sk-voice ";
    auto own = voice::voice_api_key_in(s);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->key, "sk-voice");
    EXPECT_FALSE(own->borrowed);
}

// A saved key is kept while the origin stays the same: scheme, lowercased host and effective port.
// A move to another origin without a new key drops it, from memory and from the state file. An
// empty base also counts, since it restores the default.
TEST(VoiceSettings, TheKeyStaysWithTheAddressItWasSavedFor) {
    test::ShellFixture f;
    f.open();
    auto configure = [&](json args) {
        auto r = f.call("voice_configure", std::move(args));
        EXPECT_TRUE(r.ok()) << r.error();
        // Re-parses the answer into json so the result can be indexed by field name.
        return r ? json::parse(r->dump()) : json();
    };
    EXPECT_TRUE(configure({{"baseUrl", "https://a.example.com/v1"}, {"apiKey", "sk-voice-a"}})["hasKey"]);
    // The same origin written differently, another path, another model: kept.
    EXPECT_TRUE(configure({{"baseUrl", "HTTPS://A.example.com:443/v2"}, {"model", "m"}})["hasKey"]);
    // Another origin without a new key: the key goes, from the state file too.
    for (const char* other : {"https://b.example.com/v1", "http://127.0.0.1:9/v1", ""}) {
        EXPECT_TRUE(configure({{"baseUrl", "https://a.example.com/v1"}, {"apiKey", "sk-voice-a"}})["hasKey"]);
        EXPECT_FALSE(configure({{"baseUrl", other}})["hasKey"]) << other;
        EXPECT_EQ(f.state_json().find("sk-voice-a"), std::string::npos) << other;
        EXPECT_FALSE(voice::read_service(*f.app).key) << other;
    }
    // A key typed with the new address belongs to it.
    EXPECT_TRUE(configure({{"baseUrl", "https://b.example.com/v1"}, {"apiKey", "sk-voice-b"}})["hasKey"]);
    EXPECT_EQ(voice::read_service(*f.app).key->key, "sk-voice-b");
    // A key saved before keys were bound to an address stays until the address changes.
    {
        std::lock_guard lk(f.app->store_mutex);
        f.app->store.store.settings.erase("voice.apiKeyOrigin");
    }
    // With no recorded origin, a model-only change keeps the key while a base change drops it.
    EXPECT_TRUE(configure({{"model", "m2"}})["hasKey"]);
    EXPECT_FALSE(configure({{"baseUrl", "https://c.example.com/v1"}})["hasKey"]);
}

TEST(VoiceSettings, StatusAndConfigureOverTheStore) {
    test::ShellFixture f;
    f.open();
    auto status = f.call("voice_status");
    ASSERT_TRUE(status.ok());
    // The whole dump is compared, so both the set and the order of status fields matter.
    const Value fresh = {{"baseUrl", voice::kDefaultBaseUrl}, {"model", voice::kDefaultModel}, {"hasKey", false},
                         {"ready", false}, {"borrowed", false}, {"aiHost", ""}, {"sameService", false},
                         {"defaultBase", voice::kDefaultBaseUrl}, {"defaultModel", voice::kDefaultModel},
                         {"keyStore", "file"}};
    EXPECT_EQ(status->dump(), fresh.dump());
    EXPECT_EQ((*status)["baseUrl"], voice::kDefaultBaseUrl);
    EXPECT_EQ((*status)["model"], voice::kDefaultModel);
    for (const char* k : {"hasKey", "ready", "borrowed", "sameService"}) EXPECT_FALSE((*status)[k].get<bool>()) << k;
    EXPECT_EQ((*status)["aiHost"], "");

    // A borrowed AI key on the same service; the AI host is named either way.
    ASSERT_TRUE(f.call("ai_configure", {{"baseUrl", "https://API.siliconflow.cn/v1/"}, {"apiKey", "sk-ai-secret"}}).ok());
    status = f.call("voice_status");
    EXPECT_TRUE((*status)["ready"].get<bool>());
    EXPECT_TRUE((*status)["borrowed"].get<bool>());
    EXPECT_FALSE((*status)["hasKey"].get<bool>());
    EXPECT_EQ((*status)["aiHost"], "api.siliconflow.cn");

    // Stored trimmed; a refused address refuses the whole call and stores nothing.
    auto r = f.call("voice_configure", {{"baseUrl", " http://127.0.0.1:9/v1 "}, {"model", "  m1  "}, {"apiKey", " sk-v "}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ((*r)["model"], "m1");
    EXPECT_TRUE((*r)["hasKey"].get<bool>());
    EXPECT_FALSE((*r)["borrowed"].get<bool>());
    const std::string before = f.state_json();
    // The refused base refuses the model and key sent with it too, leaving the state file byte for
    // byte as before.
    r = f.call("voice_configure", {{"baseUrl", "http://speech.example/v1"}, {"model", "m2"}, {"apiKey", "sk-w"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "服务地址只支持 https，或本机/局域网 IP 的 http（例如 http://127.0.0.1:11434/v1），这次的设置没有保存");
    EXPECT_EQ(f.state_json(), before);

    // No apiKey keeps the key; an empty one removes it; an empty base restores the default.
    r = f.call("voice_configure", {{"model", "m3"}});
    EXPECT_TRUE((*r)["hasKey"].get<bool>());
    // A whitespace-only key counts as empty and removes the key, while empty base and model go
    // back to their defaults.
    r = f.call("voice_configure", {{"apiKey", "  "}, {"baseUrl", ""}, {"model", ""}});
    EXPECT_FALSE((*r)["hasKey"].get<bool>());
    EXPECT_EQ((*r)["baseUrl"], voice::kDefaultBaseUrl);
    EXPECT_EQ((*r)["model"], voice::kDefaultModel);

    // The key never reaches the page.
    ASSERT_TRUE(f.call("voice_configure", {{"apiKey", "sk-voice-secret"}}).ok());
    // Neither saved key may appear in window_init or voice_status.
    auto init = f.call("window_init");
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init->dump().find("sk-voice-secret"), std::string::npos);
    EXPECT_EQ(init->dump().find("sk-ai-secret"), std::string::npos);
    EXPECT_EQ(f.call("voice_status")->dump().find("sk-"), std::string::npos);
}

}  // namespace
}  // namespace nw
