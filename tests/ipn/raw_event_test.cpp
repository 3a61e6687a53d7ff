/*
 * Tests RawEvent's text form: "@", the decimal topic, one FS byte, then the payload unchanged.
 * dump() writes this form and the string constructor reads it back. The constructor throws
 * zelto::exception when the leading @ or the FS is missing, and lets the topic reader's standard
 * exceptions through when the topic digits are bad. The round-trip test joins both directions over
 * many topics and payloads.
 */
#include "framework/ipn/raw_event.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/common/exception.hpp"

namespace {

using zelto::ipn::RawEvent;

// FS ends the topic. US is only an ordinary payload byte here, and the corrupted table shows it
// cannot take the place of FS.
const std::string FS = "\x1C";
const std::string US = "\x1F";

TEST(RawEvent, DefaultIsTopicZeroAndEmpty) {
    const RawEvent raw;
    EXPECT_EQ(raw.topic, 0);
    EXPECT_EQ(raw.payload, "");
    EXPECT_EQ(raw.dump(), "@0" + FS);
}

TEST(RawEvent, DumpTable) {
    struct Case {
        std::uint16_t topic;
        std::string payload;
        std::string text;
    };
    const std::vector<Case> cases{
        {44911, "x", "@44911" + FS + "x"},
        {0, "", "@0" + FS},
        {5, "42", "@5" + FS + "42"},
        {65535, "a" + FS + "b", "@65535" + FS + "a" + FS + "b"},
        {1, "4" + US + "I", "@1" + FS + "4" + US + "I"},
    };
    for (const auto& c : cases) EXPECT_EQ(RawEvent(c.topic, c.payload).dump(), c.text);
}

TEST(RawEvent, ParseTable) {
    struct Case {
        std::string text;
        std::uint16_t topic;
        std::string payload;
    };
    // The topic follows the same rules as read_topic's table, so "@70000" gives 4464 and "@5abc"
    // gives 5. The payload is everything after the first FS, so a later FS, or a whole second "@6"
    // message, stays inside it.
    const std::vector<Case> cases{
        {"@5" + FS + "42", 5, "42"},
        {"@5" + FS + "a" + FS + "b", 5, "a" + FS + "b"},
        {"@5" + FS, 5, ""},
        {"@44911" + FS + "x", 44911, "x"},
        {"@70000" + FS, 4464, ""},
        {"@-1" + FS, 65535, ""},
        {"@+7" + FS + "x", 7, "x"},
        {"@ 7" + FS + "x", 7, "x"},
        {"@007" + FS + "x", 7, "x"},
        {"@5abc" + FS + "p", 5, "p"},
        {"@5" + FS + "@6" + FS + "y", 5, "@6" + FS + "y"},
    };
    for (const auto& c : cases) {
        const RawEvent raw(c.text);
        EXPECT_EQ(raw.topic, c.topic) << c.text;
        EXPECT_EQ(raw.payload, c.payload) << c.text;
    }
}

TEST(RawEvent, CorruptedTextsTable) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The message is "Corrupted message", the text, the reason and the text again, joined by CR.
    // The @ must be the very first byte, so a leading blank fails. Text with no FS fails as an
    // empty topic even when a US is present.
    const std::vector<Case> cases{
        {"5" + FS + "x", "Corrupted message\r5" + FS + "x\rInvalid message prefix\r5" + FS + "x"},
        {"", "Corrupted message\r\rInvalid message prefix\r"},
        {" @5" + FS, "Corrupted message\r @5" + FS + "\rInvalid message prefix\r @5" + FS},
        {"#5" + FS + "a" + FS + "b" + FS + "c", "Corrupted message\r#5" + FS + "a" + FS + "b" + FS +
                                                    "c\rInvalid message prefix\r#5" + FS + "a" + FS + "b" + FS + "c"},
        {"@5", "Corrupted message\r@5\rEmpty message topic\r@5"},
        {"@", "Corrupted message\r@\rEmpty message topic\r@"},
        {"@5" + US + "x", "Corrupted message\r@5" + US + "x\rEmpty message topic\r@5" + US + "x"},
    };
    for (const auto& c : cases) {
        try {
            RawEvent raw(c.text);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const zelto::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::ipn::RawEvent::constructor"});
            // input_text stays empty; the text appears only inside the message.
            EXPECT_EQ(e.input_text, "");
        }
    }
}

// These texts pass the prefix and FS checks, so the topic reader's exceptions arrive unwrapped. A
// topic with no digits, even a lone blank or sign, gives invalid_argument. A value past the int
// range gives out_of_range, although topics are 16-bit.
TEST(RawEvent, BadTopicsRaiseTheStandardErrors) {
    const std::vector<std::string> invalid{"@" + FS + "x", "@abc" + FS, "@" + FS, "@-" + FS, "@ " + FS + "1"};
    for (const auto& text : invalid) EXPECT_THROW(RawEvent{text}, std::invalid_argument) << text;
    const std::vector<std::string> out_of_range{"@99999999999" + FS, "@2147483648" + FS, "@-2147483649" + FS + "x"};
    for (const auto& text : out_of_range) EXPECT_THROW(RawEvent{text}, std::out_of_range) << text;
}

TEST(RawEvent, RoundTripsThroughTheTextForm) {
    const std::vector<std::uint16_t> topics{0, 1, 5, 4464, 44911, 65535};
    const std::vector<std::string> payloads{"",
                                            "x",
                                            " ",
                                            "a" + FS + "b",
                                            FS,
                                            "@1" + FS + "y",
                                            "a" + US + " " + US,
                                            std::string("\0z", 2),
                                            "\r\n",
                                            std::string(70000, 'p')};
    // Payloads holding FS, NUL, CR LF or 70000 bytes must come back unchanged, so reading splits
    // only at the first FS and does not stop at a NUL.
    for (const auto topic : topics) {
        for (const auto& payload : payloads) {
            const RawEvent back(RawEvent(topic, payload).dump());
            EXPECT_EQ(back.topic, topic);
            EXPECT_EQ(back.payload, payload);
        }
    }
}

}  // namespace
