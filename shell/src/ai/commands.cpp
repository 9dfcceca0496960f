/*
 * Turns the dispatcher's AI commands into calls of the ai:: feature functions: each reads its
 * named arguments, hands over the shell's app state and returns what comes back through answer,
 * which masks stored keys in answers and error texts before they reach the page. The rewrite
 * command also streams, wrapping each delta and the answer so far in an ai-rewrite-chunk event
 * tagged with a window-scoped id. Cancelling goes to the same window's registry under the page's
 * request id.
 */
#include "ai/commands.hpp"

#include "ai/chat.hpp"
#include "ai/features.hpp"
#include "ai/settings.hpp"

namespace nw {

namespace {

// What a service sent back, on its way to the page: no stored key in any
// form, in answers or in error texts.
Result<Value> answer(AppState& app, Result<std::string> r) {
    // The mask is built once per call from the app's stored keys and applied to whichever side of
    // the result is present.
    const ai::KeyMask mask = ai::page_mask(app);
    if (!r) return Error{mask.apply(r.error())};
    return Value(mask.apply(*r));
}

// Each item is masked on its own; an empty list comes back as an empty array.
Result<Value> answer(AppState& app, Result<std::vector<std::string>> r) {
    const ai::KeyMask mask = ai::page_mask(app);
    if (!r) return Error{mask.apply(r.error())};
    Value list = Value::array();
    for (const std::string& item : *r) list.push_back(mask.apply(item));
    return list;
}

}  // namespace

// For window "main" and request "7" the id is "main:7".
std::string rewrite_chunk_id(const std::string& window, const std::string& request_id) {
    return window + ":" + request_id;
}

Result<Value> cmd_ai_available(Shell& shell, const CommandCall&, const Args&) {
    return Value(ai::ai_available(*shell.app));
}

Result<Value> cmd_ai_status(Shell& shell, const CommandCall&, const Args&) { return ai::ai_status(*shell.app); }

Result<Value> cmd_ai_configure(Shell& shell, const CommandCall&, const Args& args) {
    return ai::ai_configure(*shell.app, args);
}

Result<Value> cmd_ai_rewrite(Shell& shell, const CommandCall& call, const Args& args) {
    ai::RewriteArgs a;
    a.text = args.string("text");
    a.instruction = args.string("instruction");
    a.request_id = args.opt_string("requestId");
    a.light = args.opt_boolean("light").value_or(false);
    // Without a request id the id stays empty, and ai_rewrite_run's sink then sends no chunks at
    // all.
    const std::string id = a.request_id ? rewrite_chunk_id(call.window, *a.request_id) : std::string();
    Host& host = shell.host;
    // The sink runs only inside ai_rewrite_run, while host and id are still alive; the byte count
    // it returns is what ChunkPacer adds to its sent total and uses to learn the framing.
    return answer(*shell.app, ai::ai_rewrite_run(*shell.app, call.window, a, [&](const std::string& delta, const std::string& text) {
        Value payload{{"id", id}, {"delta", delta}, {"text", text}};
        // Counted as the hosts write it, so the pace holds for what is sent.
        const std::size_t bytes = payload.dump(-1, ' ', false, Value::error_handler_t::replace).size();
        host.emit_all("ai-rewrite-chunk", payload);
        return bytes;
    }));
}

Result<Value> cmd_ai_cancel(Shell&, const CommandCall& call, const Args& args) {
    // Answers null whether or not the id was known to this window.
    ai::cancel_request(call.window, args.string("requestId"));
    return Value(nullptr);
}

Result<Value> cmd_ai_complete(Shell& shell, const CommandCall&, const Args& args) {
    std::string before = args.string("before");
    std::string after = args.string("after");
    // No window or request id goes along, so a completion cannot be cancelled from the page.
    return answer(*shell.app, ai::ai_complete_run(*shell.app, before, after));
}

Result<Value> cmd_ai_label(Shell& shell, const CommandCall& call, const Args& args) {
    auto lines = args.string_list("lines");
    auto id = args.opt_string("requestId");
    // The window and optional id register the labelling for cancellation.
    return answer(*shell.app, ai::ai_label_run_all(*shell.app, call.window, lines, id));
}

Result<Value> cmd_ai_models(Shell& shell, const CommandCall&, const Args& args) {
    auto base = args.opt_string("baseUrl");
    auto key = args.opt_string("apiKey");
    return answer(*shell.app, ai::ai_models_run(*shell.app, base, key));
}

Result<Value> cmd_ai_test(Shell& shell, const CommandCall&, const Args&) { return answer(*shell.app, ai::ai_test_run(*shell.app)); }

}  // namespace nw
