#include "dashboard/snapshots.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dashboard/state.hpp"
#include "tests/support/bus_probe.hpp"

namespace {

using namespace zelto::dashboard;
using zelto::messaging::mt;

const std::string FS = "\x1c";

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
    const std::string core =
        R"({"account":"","api_key":"","api_passphrase":"","api_secret":"","comment":"","core_address":"",)"
        R"("core_id":"","creator":"CLI","device":"","eg_address":"","exchange":0,"host":"127.0.0.1","id":"c1",)"
        R"("letter":"","os":"","port":9001,"quoted_symbols":"","source_status":0,"status":1,"type":2,"uid":62,)"
        R"("unit_id":0})";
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
        if (c.fill) {
            registry_view view;
            c.fill(view);
        }
        EXPECT_EQ(snapshot_texts(c.sender), c.texts) << c.name;
    }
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
    EXPECT_EQ(seen.seen(), std::vector<std::string>{"9997 marker"});
}

}  // namespace
