/*
 * Prepares recorded audio for upload. The samples are folded to mono, checked for length and
 * loudness, cleared of non-finite values and linearly resampled to kWavRate. They are then written
 * as 16-bit mono PCM WAV and wrapped, with a model name, in a multipart form that uses a random
 * boundary. The functions keep no shared state; each takes its input and returns or appends its
 * result.
 */
#include "voice/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace nw::voice {

// Averages each frame of interleaved channels into one appended sample. A trailing partial frame
// is dropped, so five stereo samples give two, and zero channels is read as one.
void mix_to_mono(const float* samples, std::size_t count, unsigned channels, std::vector<float>& out) {
    const unsigned n = channels == 0 ? 1 : channels;
    const float div = static_cast<float>(n);
    for (std::size_t i = 0; i + n <= count; i += n) {
        float sum = 0.0f;
        for (unsigned c = 0; c < n; ++c) sum += samples[i + c];
        out.push_back(sum / div);
    }
}

// At least 0.4 s of samples is needed, which is 19200 at 48000 Hz. Non-finite samples are skipped
// when finding the peak. With a rate of 0 the length test passes, so the empty check below is what
// catches an empty recording.
std::optional<std::string> check_recording(const std::vector<float>& samples, std::uint32_t rate) {
    const float least = static_cast<float>(rate) * 0.4f;
    if (samples.size() < static_cast<std::size_t>(least)) return "说话时间太短，点一下开始，说完再点一下";
    float peak = 0.0f;
    for (float s : samples)
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    if (samples.empty() || peak < 0.001f) return "没有收到声音：检查系统设置里是否允许 NoteWisp 使用麦克风";
    return std::nullopt;
}

void silence_non_finite(std::vector<float>& samples) {
    for (float& s : samples)
        if (!std::isfinite(s)) s = 0.0f;
}

std::vector<float> resample_to_16k(const std::vector<float>& s, std::uint32_t rate) {
    // Output j sits at input position j*ratio and blends the two neighbouring samples. For a rate
    // three times kWavRate, 4800 samples give 1600, and j = 1 takes s[3] with weight 0 toward
    // s[4]. Indices clamp to the last sample at the end.
    if (rate == kWavRate || rate == 0 || s.empty()) return s;
    const double ratio = static_cast<double>(rate) / kWavRate;
    const std::size_t c = s.size();
    const auto m = static_cast<std::size_t>(static_cast<double>(c) / ratio);
    std::vector<float> out(m);
    for (std::size_t j = 0; j < m; ++j) {
        const double p = static_cast<double>(j) * ratio;
        const auto k = static_cast<std::size_t>(p);
        const std::size_t i0 = std::min(k, c - 1), i1 = std::min(k + 1, c - 1);
        const double a = s[i0], b = s[i1];
        out[j] = static_cast<float>(a + (b - a) * (p - static_cast<double>(k)));
    }
    return out;
}

namespace {

void put16(std::string& o, std::uint16_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string encode_wav(const std::vector<float>& samples) {
    const auto n = static_cast<std::uint32_t>(samples.size());
    std::string o;
    o.reserve(2 * samples.size() + 44);
    o += "RIFF";
    // The RIFF size counts everything after these eight bytes: 36 header bytes plus two bytes per
    // sample.
    put32(o, 2 * n + 36);
    o += "WAVEfmt ";
    // The format chunk is 16 bytes: PCM format 1, one channel, kWavRate, a byte rate of two bytes
    // per sample, block align 2 and 16 bits.
    put32(o, 16);
    put16(o, 1);
    put16(o, 1);
    put32(o, kWavRate);
    put32(o, kWavRate * 2);
    put16(o, 2);
    put16(o, 16);
    o += "data";
    put32(o, 2 * n);
    for (float s : samples) {
        // Clamped first, so the product stays inside i16; NaN is silence.
        const float v = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f) * 32767.0f;
        put16(o, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    }
    return o;
}

// Joins four 64-bit random values, 16 hex digits each, with hyphens, giving 67 characters; piece
// holds the 16 digits plus the terminator.
std::string new_boundary() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    std::string out;
    char piece[17];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(piece, sizeof piece, "%016llx", static_cast<unsigned long long>(gen()));
        if (i) out += '-';
        out += piece;
    }
    return out;
}

// Builds two parts, the model name and then the WAV file, each opened by "--" and the boundary,
// and closes with a delimiter that ends in "--". The boundary must not occur in model or wav.
std::string multipart_body(std::string_view boundary, std::string_view model, std::string_view wav) {
    std::string b;
    b.reserve(wav.size() + model.size() + 4 * boundary.size() + 200);
    b.append("--").append(boundary).append("\r\n");
    b.append("Content-Disposition: form-data; name=\"model\"\r\n\r\n");
    b.append(model).append("\r\n");
    b.append("--").append(boundary).append("\r\n");
    b.append("Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n");
    b.append("Content-Type: audio/wav\r\n\r\n");
    b.append(wav).append("\r\n");
    b.append("--").append(boundary).append("--\r\n");
    return b;
}

}  // namespace nw::voice
