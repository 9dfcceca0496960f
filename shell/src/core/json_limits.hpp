#pragma once
// One depth limit for every JSON the shell reads from outside: the page's
// command arguments, the test host's control bodies, a second launch's
// hand-over and state.json. The JSON library walks, prints and frees a value
// by recursion, one level per nesting; a value nested tens of thousands deep
// overflows the stack (every window closes, unsaved edits are lost) and a few
// thousand stall the main thread for seconds. So the depth is measured by a
// flat scan of the text before the library sees a byte, and anything deeper
// than the limit is refused whole. Depth counts nested arrays and objects: a
// scalar is 0, `{}` is 1, `{"a":[1]}` is 2. Code that reads JSON from outside
// calls parse_json_limited (or scans first with scan_json_depth) rather than
// nlohmann::json::parse.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nw {

inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonDepthScan {
    bool within = true;
    // When the limit was passed inside the value of a top-level object's
    // member: that member's key (unescaped), so a command can name the argument.
    std::optional<std::string> key;
};

// Measures nesting only; whether the text is valid JSON is the parser's job.
JsonDepthScan scan_json_depth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

inline bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
    return scan_json_depth(text, max_depth).within;
}

// The parsed value, or nullopt when the text is not JSON or nests deeper than
// `max_depth`. Comments are not accepted.
std::optional<nlohmann::json> parse_json_limited(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The nesting of a value already in memory, measured without recursion.
std::size_t json_value_depth(const nlohmann::json& value);

}  // namespace nw
