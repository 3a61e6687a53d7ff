#include "dashboard/snapshots.hpp"

#include <gtest/gtest.h>

#include "dashboard/fundings_table.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"
#include "tests/support/bus_probe.hpp"

namespace {

using namespace zelto::dashboard;
using zelto::messaging::mt;

TEST(Snapshots, ABrowserGetsInstancesUnitsAndFundingsInThatOrder) {
    reset_registry_state();
    {
        registry_view view;
        view->funding_task[5] = {1, 0, 0};
    }
    zelto::testing::bus::Probe seen;
    zelto::testing::bus::RegisteredPipe pipe;
    pipe->subscribe(mt{308}, seen.handler("308 "));
    pipe->subscribe(mt{311}, seen.handler("311 "));
    pipe->subscribe(mt{573}, seen.handler("573 "));
    pipe->subscribe(mt{574}, seen.handler("574 "));
    publish_snapshots();
    ASSERT_TRUE(seen.wait_for_count(4));
    EXPECT_EQ(seen.seen(), (std::vector<std::string>{"308 null", "311 null", "573 [5]", "574 []"}));
    reset_registry_state();
}

}  // namespace
