/*
 * Checks the conversions of uid between an unsigned number and base-62 text whose digits run from
 * '0' to 'z' at 61, with 'A' at 10. The text keeps its exact form while the number ignores leading
 * zeros, and at most the last 11 characters are decoded. A bad character throws without changing
 * the identifier, a default-built uid gets a generated eight-digit value, and JSON carries the
 * text form. Letter and application code texts are checked as well.
 */
#include "framework/common/uid.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/common/codes.hpp"

namespace {

using zelto::uid;

TEST(Uid, NumberAndTextTable) {
    struct Case {
        unsigned long number;
        std::string text;
    };
    // 3521614606208 is 62^7, the smallest eight-digit value, and 218340105584895 is 62^8 - 1, the
    // largest; the 64-bit maximum needs 11 digits.
    const std::vector<Case> cases{
        {0, "0"},
        {61, "z"},
        {62, "10"},
        {3521614606208UL, "10000000"},
        {218340105584895UL, "zzzzzzzz"},
        {18446744073709551615UL, "LygHa16AHYF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uid(c.number).as_string(), c.text) << c.number;
        EXPECT_EQ(uid(c.text).as_number(), c.number) << c.text;
    }
}

TEST(Uid, TextForms) {
    const uid empty(std::string(""));
    EXPECT_EQ(empty.as_string(), "0");
    EXPECT_EQ(empty.as_number(), 0u);

    const uid padded("00A"), plain("A");
    EXPECT_EQ(padded.as_number(), 10u);
    // Equal although the stored texts differ, so == does not compare the text.
    EXPECT_TRUE(padded == plain);
    EXPECT_EQ(padded.as_string(), "00A");
    EXPECT_EQ(plain.as_string(), "A");

    // Only the last 11 characters count; what stands left of them is kept but not checked.
    const uid long_text("-0000000000A");
    EXPECT_EQ(long_text.as_number(), 10u);
    EXPECT_EQ(long_text.as_string(), "-0000000000A");

    // An 11-character text beyond 2^64 wraps.
    EXPECT_EQ(uid("zzzzzzzzzzz").as_number(), 15143072536417990655ULL);  // 62^11 - 1 modulo 2^64
}

TEST(Uid, BadTextThrowsAndLeavesTheIdentifier) {
    uid id(std::string("abc"));
    const auto before = id.as_number();
    try {
        // Throws std::invalid_argument naming the whole text. The check runs before anything is
        // stored, so text and number stay as they were, and assignment from a string takes the
        // same path.
        id.set_string_value("A-B");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unexpected character in UID <A-B>");
    }
    EXPECT_EQ(id.as_string(), "abc");
    EXPECT_EQ(id.as_number(), before);
    EXPECT_THROW(id = std::string("a b"), std::invalid_argument);
    EXPECT_EQ(id.as_string(), "abc");
    EXPECT_THROW(uid("é"), std::invalid_argument);
}

TEST(Uid, GeneratedIdentifiersHaveEightCharacters) {
    for (int i = 0; i < 1000; ++i) {
        const uid id;
        ASSERT_EQ(id.as_string().size(), 8u);
        // The bounds 62^7 and 62^8 - 1 are what make every generated text exactly eight characters
        // with no leading zero.
        ASSERT_GE(id.as_number(), 3521614606208UL);
        ASSERT_LE(id.as_number(), 218340105584895UL);
        ASSERT_NE(id.as_string()[0], '0');
    }
}

TEST(Uid, TablesAndJson) {
    EXPECT_EQ(uid::digits().size(), 62u);
    EXPECT_EQ(uid::digits()[61], 'z');
    const auto powers = uid::powers();
    ASSERT_EQ(powers.size(), 11u);
    EXPECT_EQ(powers[0], 1u);
    // powers holds 62^0 through 62^10, one per position, matching the 11 characters that are
    // decoded.
    EXPECT_EQ(powers[10], 839299365868340224ULL);
    EXPECT_EQ(nlohmann::json(uid("Ab3")).dump(), "\"Ab3\"");
    EXPECT_EQ(nlohmann::json("Ab3").get<uid>().as_string(), "Ab3");
}

TEST(Codes, LetterAndApplicationTexts) {
    using zelto::Letter;
    using zelto::LetterHelper;
    // str_to_code trims surrounding whitespace and accepts lowercase letters; "E" and empty text
    // give Letter::NONE.
    EXPECT_EQ(LetterHelper::str_to_code(" b "), Letter::B);
    EXPECT_EQ(LetterHelper::str_to_code("\td\r\n"), Letter::D);
    EXPECT_EQ(LetterHelper::str_to_code("E"), Letter::NONE);
    EXPECT_EQ(LetterHelper::str_to_code(""), Letter::NONE);
    EXPECT_EQ(LetterHelper::code_to_str(Letter::A), "A");
    EXPECT_EQ(LetterHelper::code_to_str(Letter::NONE), "");
    EXPECT_EQ(LetterHelper::code_to_str(static_cast<Letter>(5)), "");
    // The code is 32 bits wide: codes past one byte keep their value and have no letter.
    EXPECT_EQ(LetterHelper::code_to_str(static_cast<Letter>(260)), "");
    EXPECT_EQ(static_cast<std::int32_t>(static_cast<Letter>(260)), 260);
    EXPECT_EQ(LetterHelper::code_to_str(static_cast<Letter>(-4)), "");

    using zelto::application;
    namespace ah = zelto::application_helper;
    // The boolean picks the short form for CORE and DASHBOARD, while UI has a single form; NONE
    // and unknown codes give empty text.
    EXPECT_EQ(ah::code_to_str(application::CORE, true), "zt-cor");
    EXPECT_EQ(ah::code_to_str(application::CORE, false), "zt-core");
    EXPECT_EQ(ah::code_to_str(application::UI, true), "zt-ui");
    EXPECT_EQ(ah::code_to_str(application::UI, false), "zt-ui");
    EXPECT_EQ(ah::code_to_str(application::DASHBOARD, true), "zt-dbd");
    EXPECT_EQ(ah::code_to_str(application::NONE, false), "");
    EXPECT_EQ(ah::code_to_str(static_cast<application>(7), false), "");
}

}  // namespace
