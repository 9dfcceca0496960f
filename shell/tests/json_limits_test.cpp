// The one JSON depth limit: measured by a flat scan before the library
// parses (it recurses per level), for every JSON the shell reads from outside.
#include <gtest/gtest.h>

#include <string>

#include "core/json_limits.hpp"

namespace nw {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonLimits, DepthCountsArraysAndObjectsButNothingInsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    } cases[] = {
        {"1", 0, true},
        {"\"[[[[\"", 0, true},
        {"{}", 1, true},
        {"{}", 0, false},
        {nested(128), 128, true},
        {nested(129), 128, false},
        {"{\"a\":[{\"b\":[]}]}", 4, true},
        {"{\"a\":[{\"b\":[]}]}", 3, false},
        {"[\"]]]]\\\"[[[[\", [[1]]]", 3, true},   // brackets and an escaped quote inside a string
        {"[[1],[2],[3],[[4]]]", 3, true},           // siblings do not add up
        {std::string(100000, '['), 128, false},     // unbalanced, and refused long before its end
    };
    for (const Case& c : cases) EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text.substr(0, 40);
}

TEST(JsonLimits, ParsingRefusesTooDeepAndInvalidTextAlike) {
    EXPECT_EQ(parse_json_limited(nested(128)).value_or(nullptr).dump().size(), nested(128).size());
    EXPECT_FALSE(parse_json_limited(nested(129)));
    EXPECT_FALSE(parse_json_limited(nested(100000)));
    EXPECT_FALSE(parse_json_limited("{\"a\": 1"));
    EXPECT_FALSE(parse_json_limited("{\"a\": 1} // note"));
    EXPECT_EQ(json_value_depth(*parse_json_limited("{\"a\":[{\"b\":[]}],\"c\":3}")), 4u);
    EXPECT_EQ(json_value_depth(nlohmann::json(5)), 0u);
}

TEST(JsonLimits, TheScanNamesTheTopLevelMemberThatWentTooDeep) {
    struct Case {
        std::string text;
        std::optional<std::string> key;
    } cases[] = {
        {"{\"key\": \"theme\", \"value\": " + nested(200) + "}", "value"},
        {"{\"value\": " + nested(200) + ", \"key\": \"x\"}", "value"},
        {"{\"a\": {\"inner\": " + nested(200) + "}}", "a"},
        {"{\"po\\u0073ition\": " + nested(200) + "}", "position"},  // unescaped
        {"{\"a\": \"b\", \"c\": 1, \"d\": " + nested(200) + "}", "d"},
        {nested(200), std::nullopt},  // no object around it
    };
    for (const Case& c : cases) {
        const JsonDepthScan scan = scan_json_depth(c.text);
        EXPECT_FALSE(scan.within) << c.text.substr(0, 40);
        EXPECT_EQ(scan.key, c.key) << c.text.substr(0, 40);
    }
}

}  // namespace
}  // namespace nw
