/*
 * Tests the text form of a raw_event: "#", the topic, then sender, payload and source, split by
 * FS. Parsing splits only at the first three separators, so any later FS stays in the source.
 * dump() writes the same layout back from the fields. The peer fields come from the constructor's
 * second argument, or are set directly, and never appear in the text. The last two tests cover the
 * event base class, which builds a record from its virtual members and takes the sender back from
 * a record it is given.
 */
#include "framework/messaging/raw_event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "framework/common/exception.hpp"
#include "framework/messaging/event.hpp"

namespace {

using namespace zelto::messaging;

const std::string FS = "\x1c";

struct ParseCase {
    const char* name;
    std::string text;
    std::int32_t topic;
    std::string sender, payload, source;
    // False where the topic text had blanks, a plus sign, trailing letters or leading zeros,
    // because dump() writes the topic in its plain form.
    bool canonical;  // dump() gives the text back
};

TEST(BusRawEventText, ParsesAndDumpsTable) {
    const std::vector<ParseCase> cases{
        {"source keeps its FS", "#7" + FS + "a" + FS + "b" + FS + "c" + FS + "d", 7, "a", "b", "c" + FS + "d", true},
        {"all empty", "#0" + FS + FS + FS, 0, "", "", "", true},
        {"negative topic", "#-5" + FS + "s" + FS + "p" + FS + "q", -5, "s", "p", "q", true},
        {"any topic", "#65535" + FS + "x" + FS + FS, 65535, "x", "", "", true},
        {"largest topic", "#2147483647" + FS + FS + "p" + FS, 2147483647, "", "p", "", true},
        {"smallest topic", "#-2147483648" + FS + FS + FS + "s", -2147483647 - 1, "", "", "s", true},
        {"payload with US",
         "#575" + FS + "core" + FS +
             "A\x1f"
             "1" +
             FS + "A",
         575, "core",
         "A\x1f"
         "1",
         "A", true},
        {"spaces kept", "#1" + FS + " " + FS + "  " + FS + " ", 1, " ", "  ", " ", true},
        {"leading blanks in topic", "# 12" + FS + "a" + FS + "b" + FS + "c", 12, "a", "b", "c", false},
        {"plus sign", "#+3" + FS + "a" + FS + "b" + FS + "c", 3, "a", "b", "c", false},
        {"digits then letters", "#12abc" + FS + "a" + FS + "b" + FS + "c", 12, "a", "b", "c", false},
        {"leading zeros", "#007" + FS + FS + FS, 7, "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument becomes peer_id; host, port and unit id are not parsed and stay at
        // their defaults.
        const raw_event record(c.text, "peer-1");
        EXPECT_EQ(static_cast<std::int32_t>(record.topic), c.topic);
        EXPECT_EQ(record.sender, c.sender);
        EXPECT_EQ(record.payload, c.payload);
        EXPECT_EQ(record.source, c.source);
        EXPECT_EQ(record.peer_id, "peer-1");
        EXPECT_EQ(record.peer_host, "");
        EXPECT_EQ(record.peer_port, 0);
        EXPECT_EQ(record.peer_unit_id, 0);
        if (c.canonical) {
            EXPECT_EQ(record.dump(), c.text);
        }
    }
}

TEST(BusRawEventText, DumpsExactTexts) {
    // The single string is the sender, so the record dumps as topic 0 with empty payload and
    // source.
    raw_event record("dashboard");
    EXPECT_EQ(record.dump(), "#0" + FS + "dashboard" + FS + FS);
    record.topic = mt{455};
    record.payload =
        "A\x1f"
        "1.50000000";
    record.source = "A";
    // Peer fields are set here only to show that dump() leaves them out of the text.
    record.peer_id = "never written";
    record.peer_host = "127.0.0.1";
    record.peer_port = 443;
    EXPECT_EQ(record.dump(), "#455" + FS + "dashboard" + FS +
                                 "A\x1f"
                                 "1.50000000" +
                                 FS + "A");
}

TEST(BusRawEventText, DefaultRecordIsEmpty) {
    const raw_event record;
    EXPECT_EQ(record.topic, mt{0});
    EXPECT_EQ(record.sender, "");
    EXPECT_EQ(record.payload, "");
    EXPECT_EQ(record.source, "");
    EXPECT_EQ(record.peer_id, "");
    EXPECT_EQ(record.peer_host, "");
    EXPECT_EQ(record.peer_port, 0);
    EXPECT_EQ(record.peer_unit_id, 0);
}

// prefix and format arrive as zelto::exception with different message heads; the other two are the
// standard exceptions raised while reading the topic.
enum class Failure { prefix, format, invalid_argument, out_of_range };

struct BadCase {
    const char* name;
    std::string text;
    Failure failure;
};

// Checks run in order: a leading "#" first, then at least one separator, then the topic, and only
// then the other separators. That is why "#abc" fails on format but "#x" followed by one FS fails
// on the topic.
TEST(BusRawEventText, RejectsMalformedTextsWithExactErrors) {
    const std::vector<BadCase> cases{
        {"empty text", "", Failure::prefix},
        {"no hash", "7" + FS + "a" + FS + "b" + FS + "c", Failure::prefix},
        {"blank before hash", " #7" + FS + "a" + FS + "b" + FS + "c", Failure::prefix},
        {"IPN form", "@7" + FS + "a", Failure::prefix},
        {"hash only", "#", Failure::format},
        {"no separator", "#7", Failure::format},
        {"no separator, bad topic", "#abc", Failure::format},
        {"one separator", "#7" + FS + "a", Failure::format},
        {"two separators", "#7" + FS + "a" + FS + "b", Failure::format},
        {"empty topic", "#" + FS + "a" + FS + "b" + FS + "c", Failure::invalid_argument},
        {"letters for topic", "#abc" + FS + "a" + FS + "b" + FS + "c", Failure::invalid_argument},
        {"bad topic is read before the other separators", "#x" + FS, Failure::invalid_argument},
        {"sign only", "#-" + FS + FS + FS, Failure::invalid_argument},
        {"topic above 32 bits", "#2147483648" + FS + "a" + FS + "b" + FS + "c", Failure::out_of_range},
        {"topic below 32 bits", "#-2147483649" + FS + FS + FS, Failure::out_of_range},
        {"huge topic", "#99999999999999999999999" + FS + FS + FS, Failure::out_of_range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            raw_event record(c.text, "");
            // Reached only when the constructor accepted a text the table marks as bad.
            ADD_FAILURE() << "parsed";
        } catch (const zelto::exception& e) {
            const std::string head =
                c.failure == Failure::prefix ? "Invalid message prefix\r" : "Invalid message format\r";
            // A case that expects a topic error but lands in this handler fails here.
            EXPECT_TRUE(c.failure == Failure::prefix || c.failure == Failure::format);
            // The message is the head, which ends in "\r", followed by the whole rejected text.
            EXPECT_EQ(std::string(e.what()), head + c.text);
            EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::messaging::raw_event::constructor"});
        } catch (const std::invalid_argument&) {
            EXPECT_EQ(c.failure, Failure::invalid_argument);
        } catch (const std::out_of_range&) {
            EXPECT_EQ(c.failure, Failure::out_of_range);
        }
    }
}

// A small event of this file's own, to look at the record that event::raw_event() makes.
class probe_event final : public event {
public:
    std::string text;
    using event::event;
    // The fixed topic, payload and source let the dump below be checked as an exact string.
    mt topic() const override { return mt{4242}; }
    std::string payload() const override { return "p:" + text; }
    std::string source() const override { return "s:" + text; }
    // Drops the first two characters, the "p:" that payload() adds, so parse reads back what
    // payload() wrote.
    void parse(raw_event_ptr record) override { text = record->payload.substr(2); }
};

// raw_event() takes topic, payload and source from the virtuals and the sender from the base
// field, and leaves the peer fields empty.
TEST(BusEventBase, MakesRecordFromItsVirtuals) {
    probe_event e;
    EXPECT_EQ(e.sender, "");
    e.sender = "me";
    e.text = "x";
    const auto record = e.raw_event();
    EXPECT_EQ(record->dump(), "#4242" + FS + "me" + FS + "p:x" + FS + "s:x");
    EXPECT_EQ(record->peer_id, "");
    EXPECT_EQ(record->peer_port, 0);

    // The sender comes from the record; the concrete class reads the rest.
    auto incoming = std::make_shared<raw_event>("#4242" + FS + "them" + FS + "p:y" + FS + "s:y", "peer");
    // Constructing from a record sets only the sender; text stays empty until parse is called.
    probe_event back(incoming);
    back.parse(incoming);
    EXPECT_EQ(back.sender, "them");
    EXPECT_EQ(back.text, "y");
}

// Building an event from a null record pointer throws zelto::error.
TEST(BusEventBase, RefusesANullRecord) { EXPECT_THROW(probe_event(raw_event_ptr{}), zelto::error); }

}  // namespace
