#pragma once
// The AI commands as the dispatcher calls them.
#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

Result<Value> cmd_ai_available(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_status(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_configure(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_rewrite(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_cancel(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_complete(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_label(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_models(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_ai_test(Shell& shell, const CommandCall& call, const Args& args);

// The id an `ai-rewrite-chunk` event carries: the calling window's label,
// ":", and the page's request id, so windows never read each other's chunks.
std::string rewrite_chunk_id(const std::string& window, const std::string& request_id);

}  // namespace nw
