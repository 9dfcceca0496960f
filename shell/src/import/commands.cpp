/*
 * Exposes the import code as two dispatcher commands. The image command returns the fetched text
 * or its error text. The URL command passes the calling window and the allowHosts list (empty when
 * absent), then copies the import result into a plain object.
 */
#include "import/commands.hpp"

#include "import/images.hpp"
#include "import/link.hpp"

namespace nw {

Result<Value> cmd_fetch_remote_image(Shell&, const CommandCall&, const Args& args) {
    auto image = import::fetch_remote_image(args.string("url"));
    if (!image.ok) return Error{image.text};
    return Value(image.text);
}

Result<Value> cmd_open_from_url(Shell& shell, const CommandCall& call, const Args& args) {
    const std::string url = args.string("url");
    const std::vector<std::string> allow = args.opt_string_list("allowHosts").value_or(std::vector<std::string>{});
    auto r = import::open_from_url(*shell.app, call.window, url, allow);
    if (!r) return Error{r.error()};
    Value v = Value::object();
    v["path"] = r->path.string();
    v["root"] = r->root.string();
    v["kind"] = r->kind;
    v["title"] = r->title;
    v["files"] = r->files;
    v["skipped"] = r->skipped;
    v["replaced"] = r->replaced;
    return v;
}

}  // namespace nw
