/*
 * Checks the text helpers used before peer text is shown or serialised. is_valid_utf8 and
 * repair_utf8 check and mend the encoding, and printable turns control characters into '?'.
 * bounded_quote and bounded_quote_lines cut text to a byte limit at a character boundary and
 * append the full input length.
 */
#include "framework/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using zelto::commons::is_valid_utf8;
using zelto::commons::repair_utf8;

TEST(Utf8, ValidityAndRepairTable) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        bool valid;
        std::string repaired;
    };
    // repair_utf8 writes one replacement character R per offending byte. So the two-byte overlong
    // form gives two, the surrogate three and the code point above the Unicode range four, while a
    // truncated lead byte at the end gives one.
    const std::vector<Case> cases{
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true, "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
        {"bad \xFF byte", false, "bad " + R + " byte"},
        {"cut \xC3", false, "cut " + R},
        {"overlong \xC0\xAF", false, "overlong " + R + R},
        {"surrogate \xED\xA0\x80", false, "surrogate " + R + R + R},
        {"too high \xF4\x90\x80\x80", false, "too high " + R + R + R + R},
        {"lone continuation \x80x", false, "lone continuation " + R + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(repair_utf8(c.text), c.repaired) << c.text;
        // What is repaired always serialises.
        EXPECT_NO_THROW(nlohmann::json(repair_utf8(c.text)).dump()) << c.text;
    }
}

TEST(Utf8, PrintableHidesControlCharacters) {
    EXPECT_EQ(zelto::commons::printable("plain caf\xC3\xA9"), "plain caf\xC3\xA9");
    EXPECT_EQ(zelto::commons::printable("esc\x1B[2Jbell\x07"
                                        "del\x7F\r\n"),
              "esc?[2Jbell?del???");
    // C1 controls written in UTF-8 (U+009B starts a control sequence on some terminals); the
    // characters around them stay.
    EXPECT_EQ(zelto::commons::printable("csi\xC2\x9B"
                                        "2J nbsp\xC2\xA0 end\xC2"),
              "csi?2J nbsp\xC2\xA0 end\xC2");
}

TEST(Utf8, BoundedQuoteCutsAtACharacterAndSaysTheLength) {
    using zelto::commons::bounded_quote;
    using zelto::commons::bounded_quote_lines;
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // The default limit is 256 bytes. With 255 x's the two-byte é would straddle byte 256 and is
    // dropped whole; with 254 x's it ends exactly at 256 and is kept. The length reported is the
    // input's, 255+2+4 = 261. In bounded_quote_lines carriage returns survive while line feeds
    // become '?', and a third argument of 2 keeps only the first two breaks. "head\r" plus 251 y's
    // fills the 256.
    const std::vector<Case> cases{
        {"short", bounded_quote("abc"), "abc"},
        {"empty", bounded_quote(""), ""},
        {"at the limit", bounded_quote(std::string(256, 'x')), std::string(256, 'x')},
        {"one byte over", bounded_quote(std::string(257, 'x')), std::string(256, 'x') + "... (257 bytes)"},
        {"huge", bounded_quote(std::string(3 * 1024 * 1024, 'x')), std::string(256, 'x') + "... (3145728 bytes)"},
        {"control bytes", bounded_quote("a\x1B[2J\r\nb"), "a?[2J??b"},
        {"a character across the cut", bounded_quote(std::string(255, 'x') + e_acute + "tail"),
         std::string(255, 'x') + "... (261 bytes)"},
        {"a character before the cut", bounded_quote(std::string(254, 'x') + e_acute + "tail"),
         std::string(254, 'x') + e_acute + "... (260 bytes)"},
        {"own limit", bounded_quote("abcdef", 3), "abc... (6 bytes)"},
        {"lines kept", bounded_quote_lines("Corrupted message\rtext\x1B\rreason"), "Corrupted message\rtext?\rreason"},
        {"lines: line feeds shown", bounded_quote_lines("a\nb\rc"), "a?b\rc"},
        {"lines: only the first breaks", bounded_quote_lines("a\rb\rc\rd", 256, 2), "a\rb\rc?d"},
        {"lines: cut", bounded_quote_lines("head\r" + std::string(300, 'y')),
         "head\r" + std::string(251, 'y') + "... (305 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

}  // namespace
