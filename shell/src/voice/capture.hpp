#pragma once
// Microphone capture: the one recording slot of the process, a capture thread
// per recording on PortAudio's default input device, and stopping, taking and
// cancelling a recording.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace nw::voice {

struct Recording;

// Starts a recording for `window` in the slot: "已经在录音了" when one exists
// (before or after the device opened), else the device's refusal.
Result<bool> voice_start(const std::string& window);

// Stops and discards the recording, when there is one, whichever window
// started it; a start of `window` still waiting for its device ends cancelled.
void voice_cancel(const std::string& window);

// Only when `window` owns the recording (its window closed or its page reloaded).
void voice_cancel_for_window(const std::string& window);

struct Captured {
    std::vector<float> samples;  // mono
    std::uint32_t rate = 0;
};

// Takes the recording out of the slot, stops it and hands over its samples;
// an error when there is none.
Result<Captured> voice_take_and_stop();

// The capture limit; test programs may shorten it.
void set_capture_limit_for_tests(long ms);

}  // namespace nw::voice
