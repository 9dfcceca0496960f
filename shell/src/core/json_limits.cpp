/*
 * Measures JSON nesting with one flat pass over the text, so that deep input is refused before the
 * recursive library parser sees it. The scan tracks whether it is inside a string, so brackets in
 * strings do not count. When the limit is passed inside a top-level object's member, it reports
 * that member's key. parse_json_limited runs this scan and then a non-throwing parse.
 * json_value_depth measures a value already parsed, using its own stack.
 */
#include "core/json_limits.hpp"

#include <utility>
#include <vector>

namespace nw {

// A string that closes at depth 1 becomes the key only when a ":" follows it. Any other token at
// that depth clears it. With max_depth 2, `{"a":[[1]]}` goes as follows: "a" is pending, ":" makes
// it the key, and the second "[" reaches depth 3, so the result is {false, "a"}.
JsonDepthScan scan_json_depth(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool top_is_object = false;
    bool in_string = false;
    bool escaped = false;
    std::size_t string_start = 0;
    // A string that ended directly in the top-level object: a key once a ":" follows.
    std::optional<std::string_view> last_top_string;
    std::optional<std::string_view> key;

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash makes the next character literal, so `\"` does not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') {
                in_string = false;
                if (depth == 1 && top_is_object) last_top_string = text.substr(string_start, i - string_start);
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                string_start = i + 1;
                break;
            case ':':
                if (depth == 1 && last_top_string) key = last_top_string;
                last_top_string.reset();
                break;
            case '{':
            case '[':
                // Only the outermost bracket decides whether keys are reported.
                if (depth == 0) top_is_object = c == '{';
                if (++depth > max_depth) {
                    JsonDepthScan out{false, std::nullopt};
                    if (top_is_object && key) {
                        // Keys are short; unescaping one through the library is safe.
                        const std::string quoted = "\"" + std::string(*key) + "\"";
                        // Parsing without exceptions means a key whose escapes do not parse leaves
                        // out.key empty.
                        const auto k = nlohmann::json::parse(quoted, nullptr, false);
                        if (k.is_string()) out.key = k.get<std::string>();
                    }
                    return out;
                }
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                // Returning to the top object drops a pending string that closed inside the member
                // value.
                if (depth <= 1) last_top_string.reset();
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                if (depth == 1) last_top_string.reset();
                break;
        }
    }
    // Unterminated or unbalanced text also ends here as within; the parser rejects it afterwards.
    return {};
}

std::optional<nlohmann::json> parse_json_limited(std::string_view text, std::size_t max_depth) {
    if (!json_depth_within(text, max_depth)) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                             /*ignore_comments=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::size_t json_value_depth(const nlohmann::json& value) {
    std::size_t deepest = 0;
    // Each entry pairs a value with its parent's depth, and only arrays and objects add a level.
    // For `{"a":[1]}`, the object is 1, the array is 2 and the scalar adds nothing, so the result
    // is 2.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [v, above] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        const std::size_t here = above + 1;
        if (here > deepest) deepest = here;
        for (const auto& child : *v) stack.emplace_back(&child, here);
    }
    return deepest;
}

}  // namespace nw
