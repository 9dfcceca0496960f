/*
 * Turns one command's JSON argument object into typed values, throwing ArgsError at the first bad
 * key. Every getter goes through find, which refuses any key lookup on a raw byte call and treats
 * a non-object argument value as having no keys. require adds the missing-key error, and the as_
 * helpers check the kind before converting. The opt_ getters return nullopt for an absent or null
 * key, and otherwise apply the same checks as their required forms.
 */
#include "dispatch/args.hpp"

namespace nw {

// Describes what actually arrived. Scalars quote their JSON text, so an integer 5 read as a string
// gives "invalid type: integer `5`, expected a string". Strings keep the quotes that dump adds,
// while arrays and objects are named only by their kind.
std::string invalid_type(const nlohmann::json& v, const char* expected) {
    std::string got;
    switch (v.type()) {
        case nlohmann::json::value_t::null: got = "null"; break;
        case nlohmann::json::value_t::boolean: got = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: got = "integer `" + v.dump() + "`"; break;
        case nlohmann::json::value_t::number_float: got = "floating point `" + v.dump() + "`"; break;
        case nlohmann::json::value_t::string: got = "string " + v.dump(); break;
        case nlohmann::json::value_t::array: got = "sequence"; break;
        case nlohmann::json::value_t::object: got = "map"; break;
        default: got = "value"; break;
    }
    return "invalid type: " + got + ", expected " + expected;
}

// Always throws. run_body in the dispatcher catches ArgsError and turns its text into the call's
// error answer, so nothing in a body after fail runs.
void Args::fail(const char* key, const std::string& cause) const {
    throw ArgsError("invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + cause);
}

const nlohmann::json* Args::find(const char* key) const {
    // A raw call carries bytes rather than an object, so asking it for any key is an error, not an
    // absent key. This test comes before the object test, so the opt_ getters fail on raw calls
    // too.
    if (call_.raw) {
        fail(key, "command " + call_.name + " expected a value for key " + key +
                      " but the IPC call used a bytes payload");
    }
    // Arguments that are an array or a scalar read as if every key were absent: required keys
    // report "missing" and optional keys give nullopt.
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
}

const nlohmann::json& Args::require(const char* key) const {
    const nlohmann::json* v = find(key);
    // fail throws, so the dereference below only runs on a found value.
    if (!v) fail(key, "command " + call_.name + " missing required key " + key);
    return *v;
}

std::string Args::as_string(const char* key, const nlohmann::json& v) const {
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::filesystem::path Args::as_path(const char* key, const nlohmann::json& v) const {
    if (!v.is_string()) fail(key, invalid_type(v, "a path string"));
    const auto& s = v.get_ref<const std::string&>();
    // Every system call would silently cut the path at the NUL.
    if (s.find('\0') != std::string::npos) fail(key, "invalid value: a path with a NUL character");
    return std::filesystem::path(s);
}

std::vector<std::string> Args::as_string_list(const char* key, const nlohmann::json& v) const {
    if (!v.is_array()) fail(key, invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    // Stops at the first element that is not a string. The error names the list's key, not the
    // element's index.
    for (auto& e : v) {
        if (!e.is_string()) fail(key, invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string Args::string(const char* key) const { return as_string(key, require(key)); }

bool Args::boolean(const char* key) const {
    const auto& v = require(key);
    if (!v.is_boolean()) fail(key, invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::filesystem::path Args::path(const char* key) const { return as_path(key, require(key)); }

// Any JSON that is present is returned, null included; only an absent key fails.
nlohmann::json Args::value(const char* key) const { return require(key); }

std::optional<nlohmann::json> Args::opt_value(const char* key) const {
    const auto* v = find(key);
    // Unlike value, a stored null comes back as nullopt here.
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

std::vector<std::string> Args::string_list(const char* key) const { return as_string_list(key, require(key)); }

std::optional<std::string> Args::opt_string(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_string(key, *v);
}

std::optional<bool> Args::opt_boolean(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) fail(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

std::optional<std::filesystem::path> Args::opt_path(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_path(key, *v);
}

std::optional<std::vector<std::string>> Args::opt_string_list(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_string_list(key, *v);
}

}  // namespace nw
