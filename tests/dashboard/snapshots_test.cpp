/*
 * Tests the texts a newly ready browser is sent: one bus record for each of topics 308, 311, 573
 * and 574, in that order, each carrying the last published payload and the sender it is asked for.
 * Each test fills the shared registry through a registry_view, then publishes or broadcasts. It
 * compares snapshot_texts either with hand-built records or with what a bus probe received.
 * reset_registry_state runs before and after, so each test starts from an empty registry and
 * leaves one behind.
 */
#include "dashboard/snapshots.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dashboard/fundings_view.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/state.hpp"
#include "dashboard/units.hpp"
#include "tests/support/bus_probe.hpp"

namespace {

using namespace zelto::dashboard;
using zelto::messaging::mt;

const std::string FS = "\x1c";

// Builds a record as the tests expect it: '#' and the topic, then sender and payload, each
// followed by FS. Topic 308, sender "Qq11" and payload "null" give "#308", FS, "Qq11", FS, "null",
// FS.
std::string bus_text(int topic, const std::string& sender, const std::string& payload) {
    return "#" + std::to_string(topic) + FS + sender + FS + payload + FS;
}

TEST(Snapshots, ABrowserGetsInstancesUnitsAndFundingsInThatOrder) {
    struct Case {
        const char* name;
        std::function<void(registry_view&)> fill;
        std::string sender;
        std::vector<std::string> texts;
    };
    // The expected JSON of the one core: keys in alphabetical order, unset texts empty, and the
    // host, id, port 9001 and uid 62 set by the fill below.
    const std::string core =
        R"({"account":"","api_key":"","api_passphrase":"","api_secret":"","comment":"","core_address":"",)"
        R"("core_id":"","creator":"CLI","device":"","eg_address":"","exchange":0,"host":"127.0.0.1","id":"c1",)"
        R"("letter":"","os":"","port":9001,"quoted_symbols":"","source_status":0,"status":1,"type":2,"uid":62,)"
        R"("unit_id":0})";
    // With nothing registered, 308 and 311 carry "null" and 573 and 574 empty arrays. A funding
    // task under key 5 shows up in 573 as [5].
    const std::vector<Case> cases{
        {"nothing registered",
         nullptr,
         "",
         {bus_text(308, "", "null"), bus_text(311, "", "null"), bus_text(573, "", "[]"), bus_text(574, "", "[]")}},
        {"a core and a funding task, with the instance's identity as sender",
         [](registry_view& view) {
             auto record = std::make_shared<slave>("c1", "127.0.0.1", 9001, zelto::application::CORE);
             record->uid = 62ul;
             view->slaves.push_back(record);
             view->funding_task[5] = {1, 0, 0};
         },
         "Qq11",
         {bus_text(308, "Qq11", "[" + core + "]"), bus_text(311, "Qq11", "null"), bus_text(573, "Qq11", "[5]"),
          bus_text(574, "Qq11", "[]")}},
    };
    for (const auto& c : cases) {
        reset_registry_state();
        // Without a fill nothing is published, so the texts must be the ones a reset leaves.
        if (c.fill) {
            registry_view view;
            c.fill(view);
            publish_snapshots(view);
        }
        EXPECT_EQ(snapshot_texts(c.sender), c.texts) << c.name;
    }
    reset_registry_state();
}

TEST(Snapshots, ANewBrowsersTextsAreReadWithoutTheRegistryLock) {
    reset_registry_state();
    // Held as a rewrite that waits for a stalling disk holds it: the texts come all the same.
    const registry_view view;
    EXPECT_EQ(snapshot_texts("").size(), 4u);
}

TEST(Snapshots, EachBroadcastIsPublishedForNewBrowsersBeforeItGoesOut) {
    reset_registry_state();
    zelto::testing::bus::Probe seen;
    zelto::testing::bus::RegisteredPipe pipe;
    for (const int topic : {308, 311, 573, 574}) pipe->subscribe(mt{topic}, seen.handler(std::to_string(topic) + " "));
    {
        registry_view view;
        auto record = std::make_shared<slave>("c1", "127.0.0.1", 9001, zelto::application::CORE);
        record->device = "changed, not yet published";
        view->slaves.push_back(record);
        view->funding_task[5] = {1, 0, 0};
        view->units.push_back(std::make_shared<unit>());
        // Not published yet: a new browser is sent what was last published.
        EXPECT_EQ(snapshot_texts("")[0], bus_text(308, "", "null"));
        broadcast_slaves(view);
        broadcast_units(view);
        broadcast_fundings(view);
    }
    // Broadcasts reach the probe asynchronously, so all four must have arrived before anything is
    // compared.
    ASSERT_TRUE(seen.wait_for_count(4));
    const auto texts = snapshot_texts("");
    const auto broadcasts = seen.seen();
    ASSERT_EQ(broadcasts.size(), 4u);
    // Each probe entry starts with a three-digit topic and a space, so substr(4) leaves the
    // broadcast payload. The snapshot must carry that same payload under an empty sender.
    EXPECT_EQ(texts[0], bus_text(308, "", broadcasts[0].substr(4)));
    EXPECT_EQ(texts[1], bus_text(311, "", broadcasts[1].substr(4)));
    EXPECT_EQ(texts[2], bus_text(573, "", broadcasts[2].substr(4)));
    EXPECT_EQ(texts[3], bus_text(574, "", broadcasts[3].substr(4)));
    // The device was changed before the broadcast, so finding it here shows the snapshot holds
    // what was broadcast.
    EXPECT_NE(texts[0].find("changed, not yet published"), std::string::npos);
    EXPECT_EQ(texts[2], bus_text(573, "", "[5]"));
    reset_registry_state();
}

TEST(Snapshots, NothingIsPublishedToTheOtherBrowsers) {
    reset_registry_state();
    zelto::testing::bus::Probe seen;
    zelto::testing::bus::RegisteredPipe pipe;
    for (const int topic : {308, 311, 573, 574, 9997}) pipe->subscribe(mt{topic}, seen.handler(std::to_string(topic)));
    snapshot_texts("");
    // A marker sent now arrives after anything published before it.
    zelto::messaging::evloop::notify(zelto::testing::bus::record(9997, " marker"));
    ASSERT_TRUE(seen.wait_for_count(1));
    // Only the marker arrived: asking for the snapshot texts put nothing on the four snapshot
    // topics.
    EXPECT_EQ(seen.seen(), std::vector<std::string>{"9997 marker"});
}

}  // namespace
