#pragma once
// The upload to an OpenAI-compatible speech-to-text service and its texts.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "state/app_state.hpp"

namespace nw::voice {

// The whole-request limit of an upload.
long upload_timeout_ms();
// Test programs only.
void set_upload_timeout_for_tests(long ms);

std::string voice_error_text(long status);

// Sends the WAV; the trimmed transcript, or (with allow_empty) "" when the
// service heard nothing.
Result<std::string> transcribe(AppState& app, const std::string& wav, bool allow_empty);

// The steps after capture: checks, resampling, WAV, upload.
Result<std::string> transcribe_recording(AppState& app, std::vector<float> samples, std::uint32_t rate);

// The connection test: 0.8 s of a quiet 440 Hz tone.
Result<std::string> voice_test(AppState& app);

}  // namespace nw::voice
