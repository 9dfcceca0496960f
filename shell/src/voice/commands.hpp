/*
 * Declares the voice command handlers in the dispatcher's signature: the shell, the call carrying
 * the window, and the parsed arguments.
 */
#pragma once
// The voice commands as the dispatcher calls them.
#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

Result<Value> cmd_voice_start(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_voice_cancel(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_voice_stop(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_voice_status(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_voice_configure(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_voice_test(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
