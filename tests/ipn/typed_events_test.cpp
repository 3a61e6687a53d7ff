/*
 * These tests check how typed IPN events write and read their wire text. A catalogue message binds
 * a topic number to a typed base. `raw_event()->dump()` gives "@<topic>", the FS separator, then
 * the payload; reading goes the other way, either through a constructor that takes a `RawEvent` or
 * through `parse`. The tests fix each base's text format, how tolerant its parser is, what a
 * failed parse leaves behind, and which values survive a round trip through text.
 */
#include "framework/ipn/typed_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/common/exception.hpp"
#include "framework/ipn/catalogue_message.hpp"

namespace {

using namespace zelto::ipn;
namespace cur = zelto::currency;

// ASCII file separator: it ends the topic in the wire text.
const std::string FS = "\x1C";
// ASCII unit separator: it sits between the items of a list payload.
const std::string US = "\x1F";
constexpr double inf = std::numeric_limits<double>::infinity();

// One concrete message per typed base, as a catalogue makes them.
ZELTO_IPN_MESSAGE(901, TestVoid, VoidEvent)
ZELTO_IPN_MESSAGE(902, TestInteger, IntegerEvent)
ZELTO_IPN_MESSAGE(903, TestDouble, DoubleEvent)
ZELTO_IPN_MESSAGE(904, TestBoolean, BooleanEvent)
ZELTO_IPN_MESSAGE(905, TestString, StringEvent)
ZELTO_IPN_MESSAGE(906, TestStrings, StringVectorEvent)
ZELTO_IPN_MESSAGE(907, TestIntegers, IntegerVectorEvent)
ZELTO_IPN_MESSAGE(908, TestUsd, CurrencyEvent<cur::USD>)
ZELTO_IPN_MESSAGE(909, TestAsset, CurrencyEvent<cur::ASSET>)
ZELTO_IPN_MESSAGE(910, TestPercent, CurrencyEvent<cur::PERCENT>)

std::shared_ptr<RawEvent> raw(std::uint16_t topic, const std::string& payload) {
    return std::make_shared<RawEvent>(topic, payload);
}

// The message's text form, as it goes on the wire.
std::string wire(const Event& event) { return event.raw_event()->dump(); }

TEST(TypedEvents, CatalogueMessageFixesTheTopic) {
    EXPECT_EQ(TestInteger::topic, 902);
    const TestInteger message(5);
    const Event& event = message;
    EXPECT_EQ(event.get_topic(), 902);
    const auto made = event.raw_event();
    EXPECT_EQ(made->topic, 902);
    // The payload holds only the value; the topic is kept separately in the `RawEvent`.
    EXPECT_EQ(made->payload, "5");
}

TEST(TypedEvents, ValuesWriteTheirTexts) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Doubles use six decimals ("1.500000") and keep the sign of zero. Booleans are "1" or "0". An
    // empty list item is written as a single space. An FS inside a string goes out unchanged.
    const std::vector<Case> cases{
        {wire(TestVoid()), "@901" + FS},
        {wire(TestInteger(-7)), "@902" + FS + "-7"},
        {wire(TestInteger(0)), "@902" + FS + "0"},
        {wire(TestDouble(1.5)), "@903" + FS + "1.500000"},
        {wire(TestDouble(-0.0)), "@903" + FS + "-0.000000"},
        {wire(TestDouble(inf)), "@903" + FS + "inf"},
        {wire(TestBoolean(true)), "@904" + FS + "1"},
        {wire(TestBoolean(false)), "@904" + FS + "0"},
        {wire(TestString("a" + FS + "b")), "@905" + FS + "a" + FS + "b"},
        {wire(TestString("")), "@905" + FS},
        {wire(TestStrings(std::vector<std::string>{"a", "", "b"})), "@906" + FS + "a" + US + " " + US + "b"},
        {wire(TestStrings(std::vector<std::string>{})), "@906" + FS},
        {wire(TestIntegers(std::vector<int>{3, -4})), "@907" + FS + "3" + US + "-4"},
        {wire(TestIntegers(std::vector<int>{})), "@907" + FS},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(TypedEvents, InitialValues) {
    EXPECT_EQ(TestStrings().items, std::vector<std::string>{});
    EXPECT_EQ(TestIntegers().items, std::vector<int>{});
    // The currency tag fixes the precision: 2 decimals for USD, 8 for ASSET.
    EXPECT_EQ(TestUsd(raw(908, "0")).value.precision(), 2);
    EXPECT_EQ(TestAsset(raw(909, "0")).value.precision(), 8);
}

TEST(TypedEvents, IntegerReading) {
    EXPECT_EQ(TestInteger(raw(902, "-7")).value, -7);
    // Integer reading takes the leading number and ignores what follows, as `std::stoi` does.
    // Without digits it throws `invalid_argument`; past 2147483647 it throws `out_of_range`.
    EXPECT_EQ(TestInteger(raw(902, "12abc")).value, 12);
    EXPECT_EQ(TestInteger(raw(902, "2147483647")).value, 2147483647);
    EXPECT_THROW(TestInteger(raw(902, "abc")), std::invalid_argument);
    EXPECT_THROW(TestInteger(raw(902, "")), std::invalid_argument);
    EXPECT_THROW(TestInteger(raw(902, "2147483648")), std::out_of_range);
}

TEST(TypedEvents, DoubleReading) {
    // Double reading behaves like `std::stod`: trailing text is ignored, "nan" and "-inf" are
    // accepted, and "1e999" overflows.
    EXPECT_EQ(TestDouble(raw(903, "1.5x")).value, 1.5);
    EXPECT_EQ(TestDouble(raw(903, "-inf")).value, -inf);
    EXPECT_TRUE(std::isnan(TestDouble(raw(903, "nan")).value));
    EXPECT_THROW(TestDouble(raw(903, "x")), std::invalid_argument);
    EXPECT_THROW(TestDouble(raw(903, "1e999")), std::out_of_range);
}

TEST(TypedEvents, BooleanReadsOnlyExactlyOneAsTrue) {
    struct Case {
        std::string payload;
        bool value;
    };
    // There is no trimming or number reading: only the exact text "1" is true, so "01", " 1" and
    // "2" are false.
    const std::vector<Case> cases{{"1", true}, {"0", false},  {"true", false}, {"01", false},
                                  {"", false}, {" 1", false}, {"1 ", false},   {"2", false}};
    for (const auto& c : cases) EXPECT_EQ(TestBoolean(raw(904, c.payload)).value, c.value) << c.payload;
}

TEST(TypedEvents, StringVectorReadingAndCheckedItems) {
    // A trailing US ends the list without adding an item, and the single-space item reads back as
    // "".
    const TestStrings message(raw(906, "a" + US + " " + US + "b" + US));
    EXPECT_EQ(message.items, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(message.item(0), "a");
    EXPECT_EQ(message.item(2), "b");
    try {
        message.item(3);
        ADD_FAILURE() << "no exception";
    } catch (const zelto::exception& e) {
        // `what()` joins the message and its detail with "\r"; `trace` names the throwing method.
        EXPECT_EQ(std::string(e.what()), "Missing message item\ritem 3 of a list of 3");
        EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::ipn::StringVectorEvent::item()"});
    }
    // An empty payload is a list of zero items, so even item 0 is missing.
    EXPECT_THROW(TestStrings(raw(906, "")).item(0), zelto::exception);
}

TEST(TypedEvents, IntegerVectorReadsOnlyThroughParse) {
    TestIntegers message(std::vector<int>{9});
    Event& event = message;
    // A trailing US is accepted and "1" + US reads as {1}, but a leading or doubled US makes an
    // empty item, and an empty item is refused.
    event.parse(raw(907, "1" + US));
    EXPECT_EQ(message.items, std::vector<int>{1});
    event.parse(raw(907, ""));
    EXPECT_EQ(message.items, std::vector<int>{});
    event.parse(raw(907, "3" + US + "-4"));
    EXPECT_EQ(message.items, (std::vector<int>{3, -4}));
    EXPECT_THROW(event.parse(raw(907, US + "1")), std::invalid_argument);
    EXPECT_THROW(event.parse(raw(907, "1" + US + US + "2")), std::invalid_argument);
    // A failed reading changes nothing.
    EXPECT_EQ(message.items, (std::vector<int>{3, -4}));
}

// Each failed parse throws before the value is replaced, so 5, 2.5 and 3 stay.
TEST(TypedEvents, FailedParseKeepsTheOldValue) {
    TestInteger integer(5);
    EXPECT_THROW(integer.parse(raw(902, "x")), std::invalid_argument);
    EXPECT_EQ(integer.value, 5);
    TestDouble number(2.5);
    EXPECT_THROW(number.parse(raw(903, "")), std::invalid_argument);
    EXPECT_EQ(number.value, 2.5);
    TestUsd usd(raw(908, "3"));
    EXPECT_THROW(usd.parse(raw(908, "1e999")), std::out_of_range);
    EXPECT_EQ(usd.value.value, 3.0);
}

TEST(TypedEvents, ParsingNoMessageIsALogicError) {
    TestString message("x");
    // A null `RawEvent` throws `zelto::error`, whether it reaches `parse` or the constructor, and
    // the value is left alone.
    EXPECT_THROW(message.parse(nullptr), zelto::error);
    EXPECT_THROW(TestInteger(std::shared_ptr<RawEvent>{}), zelto::error);
    EXPECT_EQ(message.value, "x");
}

TEST(TypedEvents, CurrencyTable) {
    struct Case {
        std::string payload;
        std::string usd;
        std::string asset;
        std::string percent;
    };
    // The payload rounds to the precision: 0.123456789 becomes "0.12" with 2 decimals and
    // "0.12345679" with 8. Negative zero keeps its sign ("-0.00"), infinities print bare, and
    // trailing text is ignored.
    const std::vector<Case> cases{
        {"-0", "-0.00", "-0.00000000", "-0.00000000"},
        {"inf", "inf", "inf", "inf"},
        {"-inf", "-inf", "-inf", "-inf"},
        {"2", "2.00", "2.00000000", "2.00000000"},
        {"1234.5", "1234.50", "1234.50000000", "1234.50000000"},
        {"0.5", "0.50", "0.50000000", "0.50000000"},
        {"0.123456789", "0.12", "0.12345679", "0.12345679"},
        {"-1.5abc", "-1.50", "-1.50000000", "-1.50000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(TestUsd(raw(908, c.payload)).payload(), c.usd);
        EXPECT_EQ(TestAsset(raw(909, c.payload)).payload(), c.asset);
        EXPECT_EQ(TestPercent(raw(910, c.payload)).payload(), c.percent);
    }
    const TestUsd negative_zero(raw(908, "-0"));
    EXPECT_TRUE(std::signbit(negative_zero.value.value));
    EXPECT_EQ(negative_zero.value.precision(), 2);
    // `get_value` returns a copy that keeps the negative sign bit.
    const cur::Currency<cur::USD> copy = negative_zero.get_value();
    EXPECT_TRUE(std::signbit(copy.value));
    EXPECT_THROW(TestUsd(raw(908, "abc")), std::invalid_argument);
    EXPECT_THROW(TestPercent(raw(910, "")), std::invalid_argument);
}

// Build, write, read back through the text form, and compare.
template <typename Message>
Message through_text(const Message& sent) {
    // The full dump is read back as one `RawEvent` string, so the topic is recovered from
    // "@<topic>" too.
    return Message(std::make_shared<RawEvent>(RawEvent(sent.raw_event()->dump())));
}

TEST(TypedEvents, RoundTripsOfWhatTheFormsKeep) {
    EXPECT_EQ(through_text(TestVoid()).payload(), "");
    // Every `int` survives, from -2147483648 to 2147483647.
    for (const int v : {0, 1, -1, 44911, 2147483647, -2147483647 - 1}) EXPECT_EQ(through_text(TestInteger(v)).value, v);
    // These doubles survive because none needs more than six decimals: 0.000001 is exactly the
    // sixth, and 1e15 has none.
    for (const double v : {0.0, 1.5, -2.25, 123456.789, 0.000001, 1e15, inf, -inf})
        EXPECT_EQ(through_text(TestDouble(v)).value, v);
    for (const bool v : {true, false}) EXPECT_EQ(through_text(TestBoolean(v)).value, v);
    // A string payload is the whole text after the first FS, so FS, US and "\r\n" inside it come
    // back intact.
    for (const std::string& v : {std::string(""), std::string(" "), "a" + FS + "b" + US + "c", std::string("\r\n")})
        EXPECT_EQ(through_text(TestString(v)).value, v);
    for (const std::vector<std::string>& v :
         std::vector<std::vector<std::string>>{{}, {""}, {"a", "", "b"}, {"x y", "z" + FS}})
        EXPECT_EQ(through_text(TestStrings(v)).items, v);
    // USD texts that already fit two decimals come back with the same payload and the same sign of
    // zero.
    for (const char* text : {"-0", "12.34", "inf", "-inf", "0.01"}) {
        const TestUsd first(raw(908, text));
        const TestUsd again = through_text(first);
        EXPECT_EQ(again.payload(), first.payload());
        EXPECT_EQ(std::signbit(again.value.value), std::signbit(first.value.value));
    }
    // Eight decimals hold these exactly; 1e-8 is written "0.00000001".
    for (const char* text : {"0.12345678", "-3", "1e-8"}) {
        const TestAsset first(raw(909, text));
        EXPECT_EQ(through_text(first).value.value, first.value.value);
    }
    // Integer lists read back only through parse().
    const TestIntegers sent(std::vector<int>{3, -4, 0, 65535});
    TestIntegers back;
    // Reading back goes through `parse` on a default-made message.
    back.parse(std::make_shared<RawEvent>(sent.raw_event()->dump()));
    EXPECT_EQ(back.items, sent.items);
}

TEST(TypedEvents, WhatTheFormsDoNotKeep) {
    // Six decimals: smaller values come back as zero.
    EXPECT_EQ(through_text(TestDouble(1e-9)).value, 0.0);
    EXPECT_EQ(through_text(TestDouble(0.1234567)).value, 0.123457);
    // A single-space item is the text of an empty item.
    EXPECT_EQ(through_text(TestStrings(std::vector<std::string>{" "})).items, std::vector<std::string>{""});
    // Two decimals for USD.
    EXPECT_EQ(TestUsd(raw(908, TestUsd(raw(908, "1.234")).payload())).value.value, 1.23);
}

}  // namespace
