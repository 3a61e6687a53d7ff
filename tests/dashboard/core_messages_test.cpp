/*
 * Checks the two-entry catalogue of topics and names, and that each message type reads its value
 * out of a raw event and writes one back.
 */
#include "dashboard/core_messages.hpp"

#include <gtest/gtest.h>

#include "framework/ipn/raw_event.hpp"

namespace {

using namespace zelto::ipn;

TEST(CoreMessages, TableAndValues) {
    ASSERT_EQ(std::size(cores::catalogue), 2u);
    EXPECT_EQ(cores::catalogue[0].topic, 39895);
    EXPECT_EQ(cores::catalogue[0].name, "Broadcast_QuotedSymbols");
    EXPECT_EQ(cores::catalogue[1].topic, 31406);
    EXPECT_EQ(cores::catalogue[1].name, "Broadcast_TemplateName");

    // The raw text is "@", the topic, a 0x1C byte, then the value; a 0x1F inside the value stays
    // in it.
    const cores::Broadcast_QuotedSymbols symbols(
        std::make_shared<RawEvent>("@39895\x1C"
                                   "BTC-USDT\x1F"
                                   "ETH"));
    EXPECT_EQ(symbols.value,
              "BTC-USDT\x1F"
              "ETH");
    EXPECT_EQ(symbols.get_topic(), 39895);
    // Nothing after the 0x1C byte gives an empty value.
    const cores::Broadcast_TemplateName empty(std::make_shared<RawEvent>("@31406\x1C"));
    EXPECT_EQ(empty.value, "");
    // Built from a value alone, the message writes its own topic in front.
    EXPECT_EQ(cores::Broadcast_TemplateName("tpl").raw_event()->dump(), "@31406\x1Ctpl");
}

}  // namespace
