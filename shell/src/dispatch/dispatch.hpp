#pragma once
// The one entry point for every command of every document window.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "host/host.hpp"
#include "state/app_state.hpp"
#include "update/update_state.hpp"

namespace nw {

// Everything a command body may reach.
struct Shell {
    Host& host;
    std::shared_ptr<AppState> app;
    UpdateState& updates;
};

struct CommandCall {
    std::string name;
    std::string window;  // the calling window's label, as the transport knows it
    bool raw = false;    // a raw byte body instead of a JSON argument object
    nlohmann::json args = nlohmann::json::object();
    std::string body;                            // raw bytes when `raw`
    std::map<std::string, std::string> headers;  // lower-case names: x-file-name, x-parts
    // Set by read_json_args when the value of this argument nests deeper than
    // kMaxJsonDepth: the call is refused before its body runs.
    std::optional<std::string> too_deep;
};

// A command's answer. Ordered, because some answers fix their key order.
using Value = nlohmann::ordered_json;

// Called exactly once, on the main thread.
using Reply = std::function<void(Result<Value>)>;

// Runs on the main thread. "main" commands answer before it returns; "async"
// ones answer later from the main thread.
void dispatch_command(Shell& shell, CommandCall call, Reply reply);

// A command's answer as the transports send it: JSON text, and whether it is
// an answer (true) or an error text (false).
struct AnswerText {
    bool ok = true;
    std::string json;
};
using TextReply = std::function<void(AnswerText)>;

// The answer as JSON text, invalid UTF-8 replaced.
AnswerText answer_text(const Result<Value>& r);

// The same as dispatch_command, with the answer written out as JSON text. An
// async command's text is written on its worker, so that a large answer (a
// document of tens of megabytes) never holds up the main thread.
void dispatch_command_text(Shell& shell, CommandCall call, TextReply reply);

// Every command name the dispatcher knows, in table order.
const std::vector<std::string_view>& command_names();

}  // namespace nw
