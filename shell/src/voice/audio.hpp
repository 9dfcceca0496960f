#pragma once
// The pure audio steps between the microphone and the upload: mix-down to
// mono, the length and silence checks, resampling to 16 kHz, the 16-bit WAV
// and the multipart body of the upload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nw::voice {

inline constexpr std::uint32_t kWavRate = 16000;

// Appends one mean sample per whole frame of `count` interleaved samples;
// a trailing partial frame is dropped; 0 channels count as 1.
void mix_to_mono(const float* samples, std::size_t count, unsigned channels, std::vector<float>& out);

// The length and loudness rules of a finished recording: nullopt when it may
// be sent, else the text that refuses it. Non-finite samples are silence.
std::optional<std::string> check_recording(const std::vector<float>& samples, std::uint32_t rate);

// Non-finite samples become 0, so nothing downstream spreads them.
void silence_non_finite(std::vector<float>& samples);

// Linear interpolation from `rate` to 16 kHz; 0 or 16000 leave the samples as they are.
std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate);

// A 16 kHz mono 16-bit PCM WAV file.
std::string encode_wav(const std::vector<float>& samples);

// Four random 64-bit values, 16 lower-case hex digits each, joined by "-".
std::string new_boundary();

// The multipart/form-data body: part "model", then the file "speech.wav".
std::string multipart_body(std::string_view boundary, std::string_view model, std::string_view wav);

}  // namespace nw::voice
