// The adapter record: its registry and browser records from what its client mirrors (the browser record's
// text kept while nothing it shows changes), and its status and source status following the link and the
// adapter's operative flag, against an adapter stand-in.
#include "dashboard/adapter_slave.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::dashboard;
using namespace zelto::testing;
using namespace std::chrono_literals;

// A fresh default configuration for each record, so no record shares configuration state with
// another test's record.
std::shared_ptr<zelto::InstanceConfiguration> configuration() {
    return std::make_shared<zelto::InstanceConfiguration>();
}

// Hands the client a message as its link would: the "@" text (ipn_text) as the adapter writes it.
void deliver(adapter_slave& record, const std::string& text) {
    record.client->handle_message(std::make_shared<zelto::ipn::RawEvent>(text));
}

// The expected text relies on nlohmann::json's default object, which keeps its keys in
// alphabetical order. A killed record dumps its status as 6, and an adapter's type is 3.
TEST(AdapterRecord, RegistryRecordHasTheFiveKeysWithType3) {
    const adapter_slave record(configuration(), "ad1", "127.0.0.2", 9100, slave_status::killed);
    EXPECT_EQ(record.dump().dump(), R"({"host":"127.0.0.2","id":"ad1","port":9100,"status":6,"type":3})");
}

// With nothing reported, all 26 keys are present and every string is empty except host, id,
// creator ("CLI") and symbol_group ("Futures"). unit_id stays null until a unit id arrives. Status
// and source_status are both 1 for a record built with the default status.
TEST(AdapterRecord, BrowserRecordOfAnAdapterThatReportedNothing) {
    adapter_slave record(configuration(), "ad1", "127.0.0.2", 9100);
    record.uid = zelto::uid(12345UL);
    const auto browser = record.dump_for_dbd();
    EXPECT_EQ(browser.size(), 26u);
    EXPECT_EQ(browser.dump(),
              R"({"EG_rest_api":"","EG_websocket_private_api":"","EG_websocket_public_api":"","account":"",)"
              R"("api_key":"","api_passphrase":"","api_secret":"","comment":"","core_address":"","core_id":"",)"
              R"("creator":"CLI","device":"","exchange":0,"host":"127.0.0.2","id":"ad1","letter":"","os":"",)"
              R"("port":9100,"source_status":1,"status":1,"symbol":"","symbol_group":"Futures","symbol_id":"",)"
              R"("type":3,"uid":12345,"unit_id":null})");
}

// Each payload is delivered in the adapter's own text form. The expected record shows symbol_id
// following the instrument, and the unit id "7" dumped as the number 7.0. api_secret stays empty
// because no secret topic is sent.
TEST(AdapterRecord, BrowserRecordShowsWhatTheAdapterReportedWithTheCredentialsMasked) {
    adapter_slave record(configuration(), "ad1", "127.0.0.2", 9100);
    record.uid = zelto::uid(77UL);
    for (const auto& [topic, payload] : std::vector<std::pair<int, std::string>>{
             {47141, "3"},                 // exchange: bybit
             {30654, "sub-\xFF-account"},  // account, with a byte that is not UTF-8
             {17106, "ETH-USDT-SWAP"},     // instrument
             {45999, "7"},                 // unit id
             {62098, "3"},                 // letter C
             {29653, "CORE0042"},
             {45024, "core.example"},
             {24654, "https://rest.example"},
             {36103, "wss://private.example"},
             {29102, "wss://public.example"},
             {51293, "AK-do-not-show"},
             {26866, "PP-do-not-show"},  // and no API secret
         }) {
        deliver(record, ipn_text(topic, payload));
    }
    const auto text = record.dump_for_dbd().dump();
    const std::string account = "sub-\xEF\xBF\xBD-account";  // U+FFFD in place of the byte
    EXPECT_EQ(text, R"({"EG_rest_api":"https://rest.example","EG_websocket_private_api":"wss://private.example",)"
                    R"("EG_websocket_public_api":"wss://public.example","account":")" +
                        account +
                        R"(","api_key":"********","api_passphrase":"********","api_secret":"","comment":"",)"
                        R"("core_address":"core.example","core_id":"CORE0042","creator":"CLI","device":"",)"
                        R"("exchange":3,"host":"127.0.0.2","id":"ad1","letter":"C","os":"","port":9100,)"
                        R"("source_status":1,"status":1,"symbol":"ETH-USDT-SWAP","symbol_group":"Futures",)"
                        R"("symbol_id":"ETH-USDT-SWAP","type":3,"uid":77,"unit_id":7.0})");
    // The raw credential text must appear nowhere in the dump, not just under its own key.
    EXPECT_EQ(text.find("do-not-show"), std::string::npos);
}

// The mask is the same eight asterisks for any non-empty value, one character or 64, so neither
// length nor content shows. An empty credential stays empty, so the browser can still tell an
// unset one apart.
TEST(AdapterRecord, MasksShowOnlyWhetherACredentialIsSet) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"k", "********"},
        {std::string(64, 'x'), "********"},
        {"********", "********"},
    };
    for (const auto& [credential, shown] : cases) EXPECT_EQ(masked_credential(credential), shown) << credential;
}

// The account is delivered first, so the empty value afterwards comes from the missing client and
// not from nothing having been reported.
TEST(AdapterRecord, ARecordWithoutItsClientShowsTheInitialValues) {
    adapter_slave record(configuration(), "ad1", "127.0.0.2", 9100);
    deliver(record,
            "@30654\x1C"
            "acc");
    record.client.reset();  // as when the record is retired
    const auto browser = record.dump_for_dbd();
    EXPECT_EQ(browser["account"], "");
    EXPECT_TRUE(browser["unit_id"].is_null());
}

// Each step changes one thing, and `changes` says whether the cached browser text must differ
// afterwards. Delivering the same account again, or a second secret that masks the same, must
// leave the text as it was. The text also has to match a fresh dump after every step, so a cached
// text that was not rebuilt would fail here.
TEST(AdapterRecord, TheBrowserTextIsTheBrowserRecordMadeAgainWhenAValueItShowsChanges) {
    adapter_slave record(configuration(), "ad1", "127.0.0.2", 9100);
    record.uid = zelto::uid(5UL);
    struct Step {
        const char* name;
        std::function<void(adapter_slave&)> change;
        bool changes;
    };
    const std::vector<Step> steps{
        {"nothing", [](adapter_slave&) {}, false},
        {"the account the client mirrors", [](adapter_slave& r) { deliver(r, ipn_text(30654, "acc")); }, true},
        {"the same account again", [](adapter_slave& r) { deliver(r, ipn_text(30654, "acc")); }, false},
        {"the unit id", [](adapter_slave& r) { deliver(r, ipn_text(45999, "7")); }, true},
        {"the record's status", [](adapter_slave& r) { r.status = slave_status::online; }, true},
        {"the source status", [](adapter_slave& r) { r.source_status = 2; }, true},
        {"the creator", [](adapter_slave& r) { r.creator = "API"; }, true},
        {"an API secret, shown masked", [](adapter_slave& r) { deliver(r, ipn_text(64108, "S1")); }, true},
        {"another API secret: the same mask", [](adapter_slave& r) { deliver(r, ipn_text(64108, "S2")); }, false},
        {"the client gone", [](adapter_slave& r) { r.client.reset(); }, true},
        {"nothing, without a client", [](adapter_slave&) {}, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Copied, so it keeps the old text whatever browser_text does afterwards.
        const std::string before = record.browser_text();
        step.change(record);
        const std::string& after = record.browser_text();
        EXPECT_EQ(after, snapshot_text(record.dump_for_dbd()));
        EXPECT_EQ(after != before, step.changes);
    }
}

// Records that follow an adapter stand-in over a real link.
class AdapterRecordLink : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", deployment_.certificates().ca_file().c_str(), 1);
        reset_registry_state();
        start_adapter(0);
    }
    void TearDown() override {
        reset_registry_state();
        adapter_.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    void start_adapter(unsigned short port) {
        CoreStandInOptions options;
        options.address = "127.0.0.1";
        options.port = port;
        options.certificates = deployment_.tls_dir();
        options.greeting = core_greeting(adapter_identity());
        adapter_ = std::make_unique<AdapterStandIn>(options);
    }

    // The record is added while a registry_view is held. As the killed case below shows, a record
    // added as killed has no running client.
    std::shared_ptr<adapter_slave> add(slave_status status) {
        auto record = make_adapter_slave(configuration(), "a1", "127.0.0.1", adapter_->port(), status);
        registry_view view;
        view->adapters.push_back(record);
        return record;
    }

    // Waits until the record shows `status` and `source_status`; the last pair seen otherwise.
    static std::pair<int, int> wait_for(const std::shared_ptr<adapter_slave>& record, slave_status status,
                                        int source_status) {
        // Polls every 2 ms for up to 10 s, reading both fields under one registry_view so the pair
        // comes from the same moment. On timeout the last pair is returned, so a failing EXPECT_EQ
        // prints what was actually seen.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::pair<int, int> seen;
        while (true) {
            {
                const registry_view view;
                seen = {static_cast<int>(record->status), record->source_status};
            }
            if (seen == std::pair<int, int>(static_cast<int>(status), source_status)) return seen;
            if (std::chrono::steady_clock::now() > deadline) return seen;
            std::this_thread::sleep_for(2ms);
        }
    }
    // Builds the expected pair in the same int form that wait_for returns.
    static std::pair<int, int> pair_of(slave_status status, int source_status) {
        return {static_cast<int>(status), source_status};
    }

    // The adapter goes away and comes back on the same port.
    void restart_adapter(const std::function<void()>& while_away) {
        const auto port = adapter_->port();
        adapter_.reset();
        while_away();
        start_adapter(port);
    }

    TempDeployment deployment_;
    std::unique_ptr<AdapterStandIn> adapter_;
};

// Source status reads 3 when linked but not operative, 2 once topic 30595 carries "1", and 1 while
// the link is down. The flag can go back and forth, and a reconnection starts again at 3.
TEST_F(AdapterRecordLink, StatusFollowsTheLinkAndSourceStatusTheOperativeFlag) {
    const auto record = add(slave_status::offline);
    const auto online = slave_status::online;
    EXPECT_EQ(wait_for(record, online, 3), pair_of(online, 3));  // connected, the adapter not operative yet
    adapter_->publish(30595, "1");
    EXPECT_EQ(wait_for(record, online, 2), pair_of(online, 2));
    adapter_->publish(30595, "0");
    EXPECT_EQ(wait_for(record, online, 3), pair_of(online, 3));
    adapter_->publish(30595, "1");
    EXPECT_EQ(wait_for(record, online, 2), pair_of(online, 2));
    restart_adapter([&] { EXPECT_EQ(wait_for(record, slave_status::offline, 1), pair_of(slave_status::offline, 1)); });
    // Back, and not operative until the adapter says so again.
    EXPECT_EQ(wait_for(record, online, 3), pair_of(online, 3));
}

TEST_F(AdapterRecordLink, AKilledRecordKeepsItsStatusThroughConnectionEvents) {
    const auto killed = slave_status::killed;
    const auto record = add(killed);
    // Its client never runs: nothing connects and it shows not connected.
    EXPECT_FALSE(adapter_->wait_for_accepted(1, 1500ms));
    EXPECT_EQ(wait_for(record, killed, 1), pair_of(killed, 1));

    // Started again (as a start request does): the link comes up, the status stays killed.
    {
        // run_client_if_idle is called with the view held, as the registry's other callers do.
        registry_view view;
        run_client_if_idle(record, view);
    }
    ASSERT_TRUE(adapter_->wait_for_open(1));
    adapter_->publish(30595, "1");
    // The source status still follows the link and the operative flag, while the status stays
    // killed.
    EXPECT_EQ(wait_for(record, killed, 2), pair_of(killed, 2));
    restart_adapter([&] { EXPECT_EQ(wait_for(record, killed, 1), pair_of(killed, 1)); });
    ASSERT_TRUE(adapter_->wait_for_open(1));
    adapter_->publish(30595, "1");
    EXPECT_EQ(wait_for(record, killed, 2), pair_of(killed, 2));
}

// Unlike killed, restarting is not kept: losing the link replaces it with offline, and the link's
// return brings online.
TEST_F(AdapterRecordLink, ATransitionalStatusGivesWayToTheLink) {
    const auto record = add(slave_status::offline);
    ASSERT_EQ(wait_for(record, slave_status::online, 3), pair_of(slave_status::online, 3));
    {
        const registry_view view;
        record->status = slave_status::restarting;
    }
    restart_adapter([&] { EXPECT_EQ(wait_for(record, slave_status::offline, 1), pair_of(slave_status::offline, 1)); });
    EXPECT_EQ(wait_for(record, slave_status::online, 3), pair_of(slave_status::online, 3));
}

}  // namespace
