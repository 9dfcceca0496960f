/*
 * Adapts the voice module to the dispatcher: each command delegates and returns a Value or an
 * Error. Stop and test pass their text through answer, so no stored key reaches the page.
 */
#include "voice/commands.hpp"

#include "ai/settings.hpp"
#include "voice/capture.hpp"
#include "voice/settings.hpp"
#include "voice/transcribe.hpp"

namespace nw {

namespace {

// A transcript or a service's message: no stored key in any form (the
// voice key, or the AI key dictation borrowed).
Result<Value> answer(AppState& app, Result<std::string> r) {
    // The mask covers both the transcript and the error text.
    const ai::KeyMask mask = ai::page_mask(app);
    if (!r) return Error{mask.apply(r.error())};
    return Value(mask.apply(*r));
}

}  // namespace

Result<Value> cmd_voice_start(Shell&, const CommandCall& call, const Args&) {
    // call.window ties the recording to the page that started it.
    auto r = voice::voice_start(call.window);
    if (!r) return Error{r.error()};
    return Value{{"ok", true}};
}

Result<Value> cmd_voice_cancel(Shell&, const CommandCall& call, const Args&) {
    voice::voice_cancel(call.window);
    return Value(nullptr);
}

Result<Value> cmd_voice_stop(Shell& shell, const CommandCall&, const Args&) {
    auto captured = voice::voice_take_and_stop();
    if (!captured) return Error{captured.error()};
    // The samples move on at the device rate; resampling happens in transcribe_recording.
    return answer(*shell.app, voice::transcribe_recording(*shell.app, std::move(captured->samples), captured->rate));
}

Result<Value> cmd_voice_status(Shell& shell, const CommandCall&, const Args&) { return voice::voice_status(*shell.app); }

Result<Value> cmd_voice_configure(Shell& shell, const CommandCall&, const Args& args) {
    return voice::voice_configure(*shell.app, args);
}

Result<Value> cmd_voice_test(Shell& shell, const CommandCall&, const Args&) { return answer(*shell.app, voice::voice_test(*shell.app)); }

}  // namespace nw
