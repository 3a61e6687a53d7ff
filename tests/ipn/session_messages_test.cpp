/*
 * Tests the session messages built on the generic event bases, each with a fixed topic. Every
 * message except IPN_Subscribe can also be constructed from a RawEvent. The tables check the
 * catalogue of topics, names and base names against the real types, and the exact text each
 * constructor writes. They also check how a handshake's five US-separated items map to its fields,
 * which errors bad payloads raise, and that a failed parse leaves the object as it was.
 */
#include "framework/ipn/session_messages.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/common/exception.hpp"

namespace {

using namespace zelto::ipn;
using namespace zelto::ipn::ev;
using zelto::application;

const std::string FS = "\x1C";
const std::string US = "\x1F";

// Wraps text in a shared RawEvent, the form taken by the parsing constructors and by parse().
std::shared_ptr<RawEvent> read(const std::string& text) { return std::make_shared<RawEvent>(text); }

TEST(SessionMessages, CatalogueTable) {
    struct Row {
        std::uint16_t topic;
        std::string name;
        std::string base;
    };
    const std::vector<Row> expected{
        {1, "IPN_Handshake", "StringVectorEvent"},  {2, "IPN_Ready", "VoidEvent"},
        {3, "IPN_Subscribe", "IntegerVectorEvent"}, {5, "IPN_UnitID", "IntegerEvent"},
        {6, "IPN_DeviceName", "StringEvent"},       {7, "IPN_OSName", "StringEvent"},
        {8, "IPN_Comment", "StringEvent"},
    };
    ASSERT_EQ(session_catalogue.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(session_catalogue[i].topic, expected[i].topic);
        EXPECT_EQ(session_catalogue[i].name, expected[i].name);
        EXPECT_EQ(session_catalogue[i].base, expected[i].base);
    }

    // The catalogue's base names are only strings, so these asserts tie each one to the real class
    // base. Topic 4 has no entry in the catalogue.
    static_assert(std::is_base_of_v<StringVectorEvent, IPN_Handshake>);
    static_assert(std::is_base_of_v<VoidEvent, IPN_Ready>);
    static_assert(std::is_base_of_v<IntegerVectorEvent, IPN_Subscribe>);
    static_assert(std::is_base_of_v<IntegerEvent, IPN_UnitID>);
    static_assert(std::is_base_of_v<StringEvent, IPN_DeviceName>);
    static_assert(std::is_base_of_v<StringEvent, IPN_OSName>);
    static_assert(std::is_base_of_v<StringEvent, IPN_Comment>);
    // No parsing constructor for the subscription list.
    static_assert(!std::is_constructible_v<IPN_Subscribe, std::shared_ptr<RawEvent>>);

    const std::vector<std::uint16_t> topics{IPN_Handshake::topic, IPN_Ready::topic,      IPN_Subscribe::topic,
                                            IPN_UnitID::topic,    IPN_DeviceName::topic, IPN_OSName::topic,
                                            IPN_Comment::topic};
    EXPECT_EQ(topics, (std::vector<std::uint16_t>{1, 2, 3, 5, 6, 7, 8}));
}

TEST(SessionMessages, Texts) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // A handshake writes its application as a number, 4 for DASHBOARD and 2 for CORE here, then
    // identity, version, user and password, joined by US. An empty handshake item is written as a
    // single blank. A subscription joins its topics by US and writes nothing for an empty list,
    // and a string event writes an empty value as nothing.
    const std::vector<Case> cases{
        {IPN_Handshake(application::DASHBOARD, "I", "V", "", "").raw_event()->dump(),
         "@1" + FS + "4" + US + "I" + US + "V" + US + " " + US + " "},
        {IPN_Handshake(application::CORE, "7kQ2xB9a", "24.05.17.1230", "operator", "s3cret").raw_event()->dump(),
         "@1" + FS + "2" + US + "7kQ2xB9a" + US + "24.05.17.1230" + US + "operator" + US + "s3cret"},
        {IPN_Ready().raw_event()->dump(), "@2" + FS},
        {IPN_Subscribe(44911).raw_event()->dump(), "@3" + FS + "44911"},
        {IPN_Subscribe(std::vector<int>{3, 40, 65535}).raw_event()->dump(), "@3" + FS + "3" + US + "40" + US + "65535"},
        {IPN_Subscribe(std::vector<int>{}).raw_event()->dump(), "@3" + FS},
        {IPN_UnitID(7).raw_event()->dump(), "@5" + FS + "7"},
        {IPN_UnitID(-12).raw_event()->dump(), "@5" + FS + "-12"},
        {IPN_DeviceName("srv-1").raw_event()->dump(), "@6" + FS + "srv-1"},
        {IPN_OSName("Debian GNU/Linux 12").raw_event()->dump(), "@7" + FS + "Debian GNU/Linux 12"},
        {IPN_Comment("").raw_event()->dump(), "@8" + FS},
        {IPN_Comment("main desk").raw_event()->dump(), "@8" + FS + "main desk"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(SessionMessages, HandshakeFieldsAndItems) {
    const IPN_Handshake sent(application::DASHBOARD, "I", "V", "", "");
    EXPECT_EQ(sent.application, application::DASHBOARD);
    EXPECT_EQ(sent.identity, "I");
    // items keeps the empty strings; the blank appears only in the written text.
    EXPECT_EQ(sent.items, (std::vector<std::string>{"4", "I", "V", "", ""}));

    const IPN_Handshake back(read(sent.raw_event()->dump()));
    EXPECT_EQ(back.application, application::DASHBOARD);
    EXPECT_EQ(back.identity, "I");
    EXPECT_EQ(back.version, "V");
    EXPECT_EQ(back.user, "");
    EXPECT_EQ(back.password, "");
    EXPECT_EQ(back.get_topic(), 1);
}

TEST(SessionMessages, HandshakeReadingTable) {
    struct Case {
        std::string payload;
        application app;
        std::string identity, version, user, password;
    };
    // Reading turns a blank item back into an empty string and reads the application by integer
    // rules, so "4x" is DASHBOARD. An unknown number such as 99 is kept as cast, and items past
    // the fifth are ignored.
    const std::vector<Case> cases{
        {"2" + US + "id" + US + "v1" + US + "u" + US + "p", application::CORE, "id", "v1", "u", "p"},
        {"3" + US + "id" + US + "v1" + US + " " + US + " " + US + "extra", application::ADAPTER, "id", "v1", "", ""},
        {"4x" + US + " " + US + " " + US + " " + US + " ", application::DASHBOARD, "", "", "", ""},
        {"99" + US + "a" + US + "b" + US + "c" + US + "d" + US, static_cast<application>(99), "a", "b", "c", "d"},
    };
    for (const auto& c : cases) {
        const IPN_Handshake h(read("@1" + FS + c.payload));
        EXPECT_EQ(h.application, c.app) << c.payload;
        EXPECT_EQ(h.identity, c.identity);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.user, c.user);
        EXPECT_EQ(h.password, c.password);
    }
}

TEST(SessionMessages, ShortOrBadHandshakesThrow) {
    struct Case {
        std::string payload;
        std::string message;
    };
    // The count is of items found, and a trailing US adds none: the last row has four separators
    // and counts 4 of 5. The message holds only the counts, so no user or password text ends up in
    // it.
    const std::vector<Case> short_lists{
        {"", "Incomplete handshake\r0 of 5 items"},
        {"4", "Incomplete handshake\r1 of 5 items"},
        {"4" + US + "id" + US + "v" + US + "user-with-secret" + US, "Incomplete handshake\r4 of 5 items"},
    };
    for (const auto& c : short_lists) {
        try {
            IPN_Handshake h(read("@1" + FS + c.payload));
            ADD_FAILURE() << "no exception for " << c.payload;
        } catch (const zelto::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.input_text, "");
            EXPECT_EQ(e.trace, std::vector<std::string>{"zelto::ipn::ev::IPN_Handshake::parse()"});
        }
    }
    // With all five items present, a bad application item raises the integer reader's own
    // exception, not zelto::exception.
    EXPECT_THROW(IPN_Handshake(read("@1" + FS + "x" + US + "i" + US + "v" + US + "u" + US + "p")),
                 std::invalid_argument);
    EXPECT_THROW(IPN_Handshake(read("@1" + FS + " " + US + "i" + US + "v" + US + "u" + US + "p")),
                 std::invalid_argument);
    EXPECT_THROW(IPN_Handshake(read("@1" + FS + "99999999999" + US + "i" + US + "v" + US + "u" + US + "p")),
                 std::out_of_range);
}

TEST(SessionMessages, FailedHandshakeParseChangesNothing) {
    IPN_Handshake h(application::CORE, "id", "v", "u", "p");
    // Both failing parses must leave every field and items as they were, whether the failure is in
    // the application item or in the item count.
    EXPECT_THROW(h.parse(read("@1" + FS + "x" + US + "j" + US + "w" + US + "t" + US + "q")), std::invalid_argument);
    EXPECT_THROW(h.parse(read("@1" + FS + "4" + US + "j")), zelto::exception);
    EXPECT_EQ(h.application, application::CORE);
    EXPECT_EQ(h.identity, "id");
    EXPECT_EQ(h.password, "p");
    EXPECT_EQ(h.items, (std::vector<std::string>{"2", "id", "v", "u", "p"}));
    // Parsing through the base's slot fills the handshake's own fields too.
    Event& event = h;
    // Application 6 reads as KELVO and the blank user as empty, which shows that the handshake's
    // own field mapping ran.
    event.parse(read("@1" + FS + "6" + US + "k" + US + "x" + US + " " + US + " "));
    EXPECT_EQ(h.application, application::KELVO);
    EXPECT_EQ(h.identity, "k");
    EXPECT_EQ(h.user, "");
}

TEST(SessionMessages, SubscribeReadsThroughParse) {
    IPN_Subscribe subscribe(std::vector<int>{});
    subscribe.parse(read(IPN_Subscribe(std::vector<int>{3, 44911}).raw_event()->dump()));
    EXPECT_EQ(subscribe.items, (std::vector<int>{3, 44911}));
    // An empty first item is not a number, so the parse throws invalid_argument and items keeps
    // the earlier list.
    EXPECT_THROW(subscribe.parse(read("@3" + FS + US + "1")), std::invalid_argument);
    EXPECT_EQ(subscribe.items, (std::vector<int>{3, 44911}));
    EXPECT_EQ(IPN_Subscribe(65535).items, std::vector<int>{65535});
}

TEST(SessionMessages, PlainMessagesRoundTrip) {
    EXPECT_EQ(IPN_Ready(read(IPN_Ready().raw_event()->dump())).get_topic(), 2);
    for (const int v : {0, 7, -1, 2147483647}) EXPECT_EQ(IPN_UnitID(read(IPN_UnitID(v).raw_event()->dump())).value, v);
    // A value containing FS survives because the payload is everything after the first FS; an
    // empty string comes back empty.
    for (const std::string& v : {std::string(""), std::string("srv 1"), "a" + FS + "b"}) {
        EXPECT_EQ(IPN_DeviceName(read(IPN_DeviceName(v).raw_event()->dump())).value, v);
        EXPECT_EQ(IPN_OSName(read(IPN_OSName(v).raw_event()->dump())).value, v);
        EXPECT_EQ(IPN_Comment(read(IPN_Comment(v).raw_event()->dump())).value, v);
    }
    // An integer payload with no digits, whether letters or nothing at all, raises
    // invalid_argument.
    EXPECT_THROW(IPN_UnitID(read("@5" + FS + "abc")), std::invalid_argument);
    EXPECT_THROW(IPN_UnitID(read("@5" + FS)), std::invalid_argument);
}

}  // namespace
