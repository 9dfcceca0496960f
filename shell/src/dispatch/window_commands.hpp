#pragma once
// The window and settings commands answered by the dispatcher itself.
#include <nlohmann/json.hpp>

#include "dispatch/args.hpp"
#include "dispatch/dispatch.hpp"
#include "state/store.hpp"

namespace nw {

// Every setting except the secret ones, keys in ascending byte order.
nlohmann::ordered_json settings_without_secrets(const SettingsMap& settings);
bool is_secret_setting(std::string_view key);
// Keys the page may not write through set_setting: the secret ones and those
// whose owners check their values (AI, voice, update bookkeeping).
bool is_shell_owned_setting(std::string_view key);

Result<Value> cmd_window_init(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_set_title(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_set_close_guard(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_cancel_quit(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_close_window(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_remember_position(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_set_setting(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_get_setting(Shell&, const CommandCall&, const Args&);
Result<Value> cmd_test_report(Shell&, const CommandCall&, const Args&);

}  // namespace nw
