#pragma once
// The link-import commands of the dispatcher table.
#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"

namespace nw {

Result<Value> cmd_open_from_url(Shell& shell, const CommandCall& call, const Args& args);
Result<Value> cmd_fetch_remote_image(Shell& shell, const CommandCall& call, const Args& args);

}  // namespace nw
