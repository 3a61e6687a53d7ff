#include "framework/common/utf8.hpp"

#include <gtest/gtest.h>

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
}

}  // namespace
