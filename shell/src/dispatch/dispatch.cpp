/*
 * Routes each named command from the page to its body through one fixed table. dispatch_command
 * finds the entry by name length. It then hands the reply to a later body, runs a Main body at
 * once, or moves the call to the heap and runs the body on a host worker, posting the result back
 * with run_on_main. run_body refuses calls that nest too deep and turns ArgsError into an error
 * result. dispatch_command_text follows the same path, but for plain async bodies it also writes
 * the JSON text on the worker.
 */
#include "dispatch/dispatch.hpp"

#include <array>
#include <vector>

#include "ai/commands.hpp"
#include "dialogs/dialogs.hpp"
#include "dispatch/args.hpp"
#include "dispatch/window_commands.hpp"
#include "export/export.hpp"
#include "files/documents.hpp"
#include "files/drafts.hpp"
#include "files/folders.hpp"
#include "files/save_as.hpp"
#include "images/images.hpp"
#include "import/commands.hpp"
#include "pinned/pinned.hpp"
#include "update/updater.hpp"
#include "voice/commands.hpp"

namespace nw {

namespace {

// Main bodies run and reply inside dispatch_command. Async bodies run on a host worker, and their
// reply is posted back to the main thread.
enum class Runs { Main, Async };
using Body = Result<Value> (*)(Shell&, const CommandCall&, const Args&);
// Starts on the main thread and answers later, also from the main thread.
using LaterBody = void (*)(Shell&, const CommandCall&, Reply);

// An entry has a body, a later, or neither. When later is set it is chosen before runs is looked
// at, and it must call the Reply itself.
struct Command {
    std::string_view name;
    Runs runs;
    Body body;  // nullptr: known name whose body this build does not have yet
    LaterBody later = nullptr;
};

// Every command the page may call, grouped by the feature that owns it.
constexpr Command kCommands[] = {
    // windows and settings
    {"window_init", Runs::Main, cmd_window_init},
    {"set_title", Runs::Main, cmd_set_title},
    {"set_close_guard", Runs::Main, cmd_set_close_guard},
    {"cancel_quit", Runs::Main, cmd_cancel_quit},
    {"close_window", Runs::Main, cmd_close_window},
    {"remember_position", Runs::Main, cmd_remember_position},
    {"set_setting", Runs::Main, cmd_set_setting},
    {"get_setting", Runs::Main, cmd_get_setting},
    {"test_report", Runs::Main, cmd_test_report},
    // dialogs and the system
    {"confirm_close_draft", Runs::Async, cmd_confirm_close_draft},
    {"confirm", Runs::Async, cmd_confirm},
    {"pick_documents", Runs::Async, cmd_pick_documents},
    {"pick_folder", Runs::Async, cmd_pick_folder},
    {"pick_image", Runs::Async, cmd_pick_image},
    {"open_in_new_window", Runs::Async, cmd_open_in_new_window},
    {"native_action", Runs::Async, cmd_native_action},
    {"new_window", Runs::Async, cmd_new_window},
    {"open_url", Runs::Async, cmd_open_url},
    {"reveal", Runs::Async, cmd_reveal},
    // documents
    {"read_document", Runs::Async, cmd_read_document},
    {"write_document", Runs::Main, cmd_write_document},
    {"check_document", Runs::Async, cmd_check_document},
    {"close_tab", Runs::Main, cmd_close_tab},
    {"activate_tab", Runs::Main, cmd_activate_tab},
    {"save_as", Runs::Async, cmd_save_as},
    {"draft_write", Runs::Main, cmd_draft_write},
    {"draft_delete", Runs::Main, cmd_draft_delete},
    {"history_save", Runs::Main, cmd_history_save},
    {"history_latest", Runs::Main, cmd_history_latest},
    {"list_dir", Runs::Main, cmd_list_dir},
    {"list_documents", Runs::Async, cmd_list_documents},
    {"set_root", Runs::Main, cmd_set_root},
    {"create_document", Runs::Main, cmd_create_document},
    {"rename_path", Runs::Main, cmd_rename_path},
    {"image_data_url", Runs::Main, cmd_image_data_url},
    {"allow_image", Runs::Main, cmd_allow_image},
    {"import_image", Runs::Main, cmd_import_image},
    {"save_image", Runs::Main, cmd_save_image},
    {"pin_file", Runs::Main, cmd_pin_file},
    {"unpin_file", Runs::Main, cmd_unpin_file},
    {"relink_pinned", Runs::Main, cmd_relink_pinned},
    {"list_pinned", Runs::Main, cmd_list_pinned},
    // AI
    {"ai_available", Runs::Async, cmd_ai_available},
    {"ai_status", Runs::Async, cmd_ai_status},
    {"ai_configure", Runs::Async, cmd_ai_configure},
    {"ai_rewrite", Runs::Async, cmd_ai_rewrite},
    {"ai_cancel", Runs::Main, cmd_ai_cancel},
    {"ai_complete", Runs::Async, cmd_ai_complete},
    {"ai_label", Runs::Async, cmd_ai_label},
    {"ai_models", Runs::Async, cmd_ai_models},
    {"ai_test", Runs::Async, cmd_ai_test},
    // voice
    {"voice_start", Runs::Async, cmd_voice_start},
    {"voice_cancel", Runs::Async, cmd_voice_cancel},
    {"voice_stop", Runs::Async, cmd_voice_stop},
    {"voice_status", Runs::Async, cmd_voice_status},
    {"voice_configure", Runs::Async, cmd_voice_configure},
    {"voice_test", Runs::Async, cmd_voice_test},
    // links
    {"open_from_url", Runs::Async, cmd_open_from_url},
    {"fetch_remote_image", Runs::Async, cmd_fetch_remote_image},
    // export
    {"export_html", Runs::Async, cmd_export_html},
    {"export_docx", Runs::Async, cmd_export_docx},
    {"export_image", Runs::Async, cmd_export_image},
    {"print_page", Runs::Main, nullptr, cmd_print_page},
    // updates
    {"check_update", Runs::Async, cmd_check_update},
    {"update_status", Runs::Main, cmd_update_status},
    {"download_update", Runs::Async, cmd_download_update},
    {"update_cancel", Runs::Main, cmd_update_cancel},
    {"restart_to_update", Runs::Main, cmd_restart_to_update},
};

// These bounds must cover every name in kCommands, because by_length indexes its array by name
// size. For example, reveal has 6 bytes and confirm_close_draft has 19.
constexpr std::size_t kShortest = 6, kLongest = 19;

// Names by length: the length picks a handful of candidates, then bytes decide.
const std::array<std::vector<const Command*>, kLongest + 1>& by_length() {
    // Built once, on first use. Each bucket holds pointers into kCommands in table order.
    static const auto table = [] {
        std::array<std::vector<const Command*>, kLongest + 1> t;
        for (const Command& c : kCommands) t[c.name.size()].push_back(&c);
        return t;
    }();
    return table;
}

const Command* find_command(std::string_view name) {
    // Lengths outside the table's range return before indexing, so an empty or very long name
    // cannot reach past the array.
    if (name.size() < kShortest || name.size() > kLongest) return nullptr;
    for (const Command* c : by_length()[name.size()])
        if (c->name == name) return c;
    return nullptr;
}

Result<Value> run_body(const Command& c, Shell& shell, const CommandCall& call) {
    // A call whose arguments nested too deep gets the depth error, and its body never runs.
    if (call.too_deep) return Error{too_deep_text(call)};
    try {
        // Args keeps a reference to call, and both live in this frame. Only ArgsError is caught
        // here; any other exception from a body passes on.
        Args args(call);
        return c.body(shell, call, args);
    } catch (const ArgsError& e) {
        return Error{e.what()};
    }
}

}  // namespace

const std::vector<std::string_view>& command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const Command& c : kCommands) v.push_back(c.name);
        return v;
    }();
    return names;
}

void dispatch_command(Shell& shell, CommandCall call, Reply reply) {
    const Command* c = find_command(call.name);
    // A known name with neither a body nor a later answers exactly like an unknown name.
    if (!c || (!c->body && !c->later)) {
        reply(Error{"Command " + call.name + " not found"});
        return;
    }
    // later is tested before runs, so print_page's Runs::Main has no effect on how it is
    // dispatched.
    if (c->later) {
        c->later(shell, call, std::move(reply));
        return;
    }
    if (c->runs == Runs::Main) {
        reply(run_body(*c, shell, call));
        return;
    }
    // The worker must own the call after this function returns, so it is moved into a shared_ptr.
    // shell is captured by reference and must outlive the worker.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    shell.host.run_async([&shell, c, owned, reply = std::move(reply)]() mutable {
        // The result is boxed so the main-thread task can capture it by copy and still move it
        // into reply.
        auto result = std::make_shared<Result<Value>>(run_body(*c, shell, *owned));
        shell.host.run_on_main([reply = std::move(reply), result] { reply(std::move(*result)); });
    });
}

AnswerText answer_text(const Result<Value>& r) {
    // Writes compact JSON with no indent and non-ASCII left unescaped. Invalid UTF-8 is replaced
    // rather than making dump throw.
    if (r.ok()) return {true, r->dump(-1, ' ', false, Value::error_handler_t::replace)};
    // The error text becomes a JSON string, so the transport always gets JSON text; ok=false marks
    // it as an error.
    return {false, Value(r.error()).dump(-1, ' ', false, Value::error_handler_t::replace)};
}

void dispatch_command_text(Shell& shell, CommandCall call, TextReply reply) {
    const Command* c = find_command(call.name);
    // Everything except a plain async body goes through dispatch_command, and its text is written
    // on the main thread when the reply arrives. dispatch_command repeats this lookup.
    if (!c || (!c->body && !c->later) || c->later || c->runs == Runs::Main) {
        dispatch_command(shell, std::move(call), [reply = std::move(reply)](Result<Value> r) { reply(answer_text(r)); });
        return;
    }
    auto owned = std::make_shared<CommandCall>(std::move(call));
    shell.host.run_async([&shell, c, owned, reply = std::move(reply)]() mutable {
        // The answer is serialised on the worker. Only the finished text is handed to the main
        // thread.
        auto text = std::make_shared<AnswerText>(answer_text(run_body(*c, shell, *owned)));
        shell.host.run_on_main([reply = std::move(reply), text] { reply(std::move(*text)); });
    });
}

}  // namespace nw
