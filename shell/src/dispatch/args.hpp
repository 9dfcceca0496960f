#pragma once
// Reads one command's arguments. The first failure ends the call with the
// shell's English text: "invalid args `KEY` for command `NAME`: CAUSE".
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.hpp"

namespace nw {

struct ArgsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Args {
public:
    explicit Args(const CommandCall& call) : call_(call) {}

    std::string string(const char* key) const;
    bool boolean(const char* key) const;
    std::filesystem::path path(const char* key) const;
    nlohmann::json value(const char* key) const;  // any JSON, null included
    std::vector<std::string> string_list(const char* key) const;

    // Absent and null both mean "not given".
    std::optional<std::string> opt_string(const char* key) const;
    std::optional<bool> opt_boolean(const char* key) const;
    std::optional<std::filesystem::path> opt_path(const char* key) const;
    std::optional<std::vector<std::string>> opt_string_list(const char* key) const;
    std::optional<nlohmann::json> opt_value(const char* key) const;

    // Ends the call with this argument's error, for checks a body makes itself.
    [[noreturn]] void fail(const char* key, const std::string& cause) const;

    // The raw byte body of an upload command.
    const std::string& bytes() const { return call_.body; }
    bool is_raw() const { return call_.raw; }

private:
    const nlohmann::json* find(const char* key) const;      // nullptr when absent
    const nlohmann::json& require(const char* key) const;  // absent: missing-key error
    std::string as_string(const char* key, const nlohmann::json& v) const;
    std::filesystem::path as_path(const char* key, const nlohmann::json& v) const;
    std::vector<std::string> as_string_list(const char* key, const nlohmann::json& v) const;

    const CommandCall& call_;
};

// How the JSON reader describes a value of the wrong kind.
std::string invalid_type(const nlohmann::json& v, const char* expected);

}  // namespace nw
