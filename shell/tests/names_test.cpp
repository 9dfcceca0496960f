// Names the program makes (link imports, posts, proposed save names, stored
// images) never carry a character that shows as nothing or reorders what
// shows: a file manager would display "report\u202Efdp.md" as "reportdm.pdf".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "dialogs/dialogs.hpp"
#include "images/images.hpp"
#include "import/link.hpp"
#include "import/post.hpp"

namespace nw {
namespace {

std::string utf8(char32_t c) {
    std::string s;
    encode_utf8(c, s);
    return s;
}

std::string percent_encoded(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
}

// Both ends of every default-ignorable range and every range of format
// characters (Cf), the line separators, the bidirectional controls and the
// blank braille pattern.
const std::vector<char32_t> kHidden = {
    0x00AD, 0x034F, 0x0600, 0x0605, 0x061C, 0x06DD, 0x070F, 0x0890, 0x0891, 0x08E2, 0x115F, 0x1160,
    0x17B4, 0x17B5, 0x180B, 0x180E, 0x180F, 0x200B, 0x200E, 0x200F, 0x2028, 0x2029, 0x202A, 0x202E,
    0x2060, 0x2064, 0x2065, 0x2066, 0x2069, 0x206F, 0x2800, 0x3164, 0xFE00, 0xFE0F, 0xFEFF, 0xFFA0,
    0xFFF0, 0xFFF8, 0xFFF9, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x13438, 0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173,
    0x1D17A, 0xE0000, 0xE0001, 0xE0041, 0xE007F, 0xE0100, 0xE01EF, 0xE0FFF,
};

// Their neighbours, which are ordinary characters.
const std::vector<char32_t> kShown = {
    0x00AC, 0x00AE, 0x034E, 0x0350, 0x0606, 0x061B, 0x06DC, 0x06DE, 0x0710, 0x08E1, 0x08E3, 0x115E,
    0x1161, 0x17B3, 0x17B6, 0x180A, 0x1810, 0x200A, 0x2010, 0x2027, 0x202F, 0x205F, 0x2070, 0x27FF,
    0x2801, 0x3163, 0x3165, 0xFDFF, 0xFE10, 0xFEFE, 0xFF9F, 0xFFA1, 0xFFEF, 0xFFFC, 0x110BC, 0x110BE,
    0x1342E, 0x1BC9F, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFF, 0xE1000, 0x4E2D, 0x1F600,
};

TEST(Names, HiddenCharactersAreTheDefaultIgnorablesFormatCharactersControlsAndSeparators) {
    for (char32_t c : kHidden) EXPECT_TRUE(is_hidden_name_char(c)) << std::hex << static_cast<unsigned>(c);
    for (unsigned c : {0x00u, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu}) EXPECT_TRUE(is_hidden_name_char(c)) << c;
    for (char32_t c : kShown) EXPECT_FALSE(is_hidden_name_char(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(without_hidden_name_chars("report\u202Efdp.md"), "reportfdp.md");
    EXPECT_EQ(without_hidden_name_chars("\u3164\U000E0041\u2060"), "");
}

// Every maker of names, each hidden character between two letters.
TEST(Names, EveryNameTheProgramMakesLeavesThemOut) {
    for (char32_t c : kHidden) {
        const std::string h = utf8(c);
        const std::string where = "U+" + [&] {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
            return std::string(buf);
        }();
        auto linked = import::url_segment_file_name("a" + percent_encoded(h) + "b.md");
        ASSERT_TRUE(linked.ok()) << where << ": " << linked.error();
        EXPECT_EQ(*linked, "ab.md") << where;
        EXPECT_EQ(*import::url_segment_file_name("a" + h + "b.md"), "ab.md") << where;
        EXPECT_EQ(safe_save_name("a" + h + "b", {"html"}, "未命名.html"), "ab.html") << where;
        EXPECT_EQ(safe_save_name(h + h, {"html"}, "未命名.html"), "未命名.html") << where;
        // In a post's title the line separators part words, as a line break does.
        EXPECT_EQ(import::post_file_name("a" + h + "b", "42"), is_white_space(c) ? "a b.md" : "ab.md") << where;
        EXPECT_EQ(saved_image_name("a" + h + "b.png"), (std::pair<std::string, std::string>{"ab", "png"})) << where;
    }
    for (char32_t c : kShown) {
        const std::string s = utf8(c);
        EXPECT_EQ(safe_save_name("a" + s + "b", {"html"}, "未命名.html"), "a" + s + "b.html")
            << std::hex << static_cast<unsigned>(c);
    }
    // A link's name of only such characters is no name.
    EXPECT_EQ(import::url_segment_file_name("%E2%80%AE%E3%85%A4").error(), "链接里有不正常的文件名");
    // Controls inside a link's name still refuse it.
    EXPECT_EQ(import::url_segment_file_name("a%0Ab.md").error(), "链接里的文件名不能用来保存");
}

}  // namespace
}  // namespace nw
