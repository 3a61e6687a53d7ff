// The bound on the texts an instance chose that browser records carry: the cut and its mark, every such
// field of the core, adapter and unit records, and the size of an instance list of hostile instances.
#include "dashboard/mirrored_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "dashboard/adapter_slave.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/slave.hpp"
#include "dashboard/state.hpp"
#include "dashboard/unit.hpp"
#include "framework/common/utf8.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/link_certificates.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::dashboard;
using namespace zelto::testing;
using nlohmann::json;

constexpr std::size_t LIMIT = MIRRORED_TEXT_LIMIT;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// The bytes of `text` between the quotes of its JSON form, as the snapshots write it.
std::size_t json_length(const std::string& text) { return snapshot_text(json(text)).size() - 2; }

// What a field of 4 MiB shows: as much as fits before the mark.
const std::string HUGE_TEXT(4u << 20, 'x');
const std::string HUGE_SHOWN = std::string(LIMIT - 19, 'x') + "... (4194304 bytes)";

TEST(MirroredText, ShortTextsStayWholeAndLongOnesAreCutWithAMark) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string replacement = "\xEF\xBF\xBD";
    struct example {
        const char* what;
        std::string text;
        std::string shown;
    };
    const std::vector<example> examples{
        {"empty", "", ""},
        {"a device name", "core-device", "core-device"},
        {"at the bound", std::string(LIMIT, 'a'), std::string(LIMIT, 'a')},
        {"one byte over", std::string(LIMIT + 1, 'a'), std::string(LIMIT - 15, 'a') + "... (257 bytes)"},
        {"4 MiB", HUGE_TEXT, HUGE_SHOWN},
        {"invalid UTF-8, short", std::string("a\xFF") + "b", "a" + replacement + "b"},
        // Each character whole: 80 of them take 240 bytes, the 81st would not fit before the mark.
        {"three-byte characters", repeat(euro, 100), repeat(euro, 80) + "... (300 bytes)"},
        {"two-byte characters", repeat("\xC3\xA9", 200), repeat("\xC3\xA9", 120) + "... (400 bytes)"},
        // A character split by the first LIMIT bytes is never shown as a replacement character.
        {"a character across the bound", std::string(LIMIT - 1, 'a') + euro,
         std::string(LIMIT - 15, 'a') + "... (258 bytes)"},
        // The bound is on the JSON form: escapes count with their length.
        {"quotes that fit escaped", std::string(LIMIT / 2, '"'), std::string(LIMIT / 2, '"')},
        {"quotes that do not", std::string(LIMIT / 2 + 1, '"'), std::string(120, '"') + "... (129 bytes)"},
        {"line breaks", std::string(200, '\n'), std::string(120, '\n') + "... (200 bytes)"},
        {"control characters", std::string(50, '\x01'), std::string(40, '\x01') + "... (50 bytes)"},
        // Each invalid byte becomes three.
        {"invalid bytes", std::string(100, '\xFF'), repeat(replacement, 80) + "... (100 bytes)"},
    };
    for (const auto& e : examples) {
        const auto shown = mirrored_text(e.text);
        EXPECT_EQ(shown, e.shown) << e.what;
        EXPECT_TRUE(zelto::commons::is_valid_utf8(shown)) << e.what;
        EXPECT_LE(json_length(shown), LIMIT) << e.what;
    }
}

// A list of as many instances as the registry takes, with records at the bound, must stay under this
// share of a session's send bound.
constexpr std::size_t LIST_SHARE_OF_SEND_BOUND = 4;
constexpr std::size_t INSTANCES = INSTANCE_LIMIT;

std::size_t send_bound() {
    const zelto::ipn::Server server(zelto::application::DASHBOARD, 0, nullptr);
    return server.send_queue_limit;
}

TEST(MirroredText, EveryTextOfACoreRecordIsBounded) {
    using text_field = std::string slave::*;
    const std::vector<std::pair<const char*, text_field>> fields{
        {"letter", &slave::letter},
        {"account", &slave::account},
        {"device", &slave::device},
        {"os", &slave::os},
        {"comment", &slave::comment},
        {"core_address", &slave::core_address},
        {"core_id", &slave::core_id},
        {"eg_address", &slave::eg_address},
        {"quoted_symbols", &slave::quoted_symbols},
        {"api_key", &slave::api_key},
        {"api_passphrase", &slave::api_passphrase},
        {"api_secret", &slave::api_secret},
    };
    slave worst("c1", "127.0.0.1", 9000, zelto::application::CORE);
    for (const auto& [key, field] : fields) {
        slave record("c1", "127.0.0.1", 9000, zelto::application::CORE);
        record.*field = HUGE_TEXT;
        const auto browser = record.dump_for_dbd();
        EXPECT_EQ(browser[key], HUGE_SHOWN) << key;
        // The others are as they were.
        auto rest = browser;
        rest.erase(key);
        auto plain = slave("c1", "127.0.0.1", 9000, zelto::application::CORE).dump_for_dbd();
        plain.erase(key);
        plain["uid"] = rest["uid"];
        EXPECT_EQ(rest, plain) << key;
        // The worst a core can do: every text at the bound and all of it escaped in JSON.
        worst.*field = std::string(1u << 20, '\x01');
    }
    const auto worst_size = snapshot_text(worst.dump_for_dbd()).size();
    EXPECT_LT(worst_size, fields.size() * (LIMIT + 40) + 400);
    EXPECT_LT(INSTANCES * worst_size, send_bound() / LIST_SHARE_OF_SEND_BOUND) << worst_size;
}

TEST(MirroredText, TheTemplateOfAUnitIsBounded) {
    unit u;
    u.template_name = HUGE_TEXT;
    EXPECT_EQ(u.dump_for_dbd()["template"], HUGE_SHOWN);
    u.template_name = "grid-v2";
    EXPECT_EQ(u.dump_for_dbd()["template"], "grid-v2");
}

// Hands the client a message as its link would.
void deliver(adapter_slave& record, int topic, const std::string& payload) {
    record.client->handle_message(std::make_shared<zelto::ipn::RawEvent>(ipn_text(topic, payload)));
}

// The adapter's texts that its messages set, by topic, with the keys that show them.
struct adapter_field {
    int topic;
    std::vector<const char*> keys;
};
const std::vector<adapter_field> ADAPTER_MESSAGE_FIELDS{
    {17106, {"symbol", "symbol_id"}},
    {30654, {"account"}},
    {29653, {"core_id"}},
    {45024, {"core_address"}},
    {24654, {"EG_rest_api"}},
    {36103, {"EG_websocket_private_api"}},
    {29102, {"EG_websocket_public_api"}},
};

std::shared_ptr<zelto::InstanceConfiguration> configuration() {
    return std::make_shared<zelto::InstanceConfiguration>();
}

TEST(MirroredText, EveryTextAnAdapterMessageSetsIsBounded) {
    for (const auto& field : ADAPTER_MESSAGE_FIELDS) {
        adapter_slave record(configuration(), "a1", "127.0.0.1", 9100);
        const auto before = record.dump_for_dbd();
        deliver(record, field.topic, HUGE_TEXT);
        auto after = record.dump_for_dbd();
        for (const char* key : field.keys) {
            EXPECT_EQ(after[key], HUGE_SHOWN) << field.topic << " " << key;
            after[key] = before[key];
        }
        EXPECT_EQ(after, before) << field.topic;
        // A legitimate value shows whole.
        deliver(record, field.topic, "wss://ws.exchange.test/public");
        EXPECT_EQ(record.dump_for_dbd()[field.keys.front()], "wss://ws.exchange.test/public") << field.topic;
    }
}

// An adapter stand-in whose greeting names a long device, OS and comment (long enough to be cut; a link
// that reads slowly, as in a sanitizer build, would time out on megabytes).
const std::string LONG_TEXT(64u << 10, 'x');
const std::string LONG_SHOWN = std::string(LIMIT - 17, 'x') + "... (65536 bytes)";

class HugeGreeting : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", trusted_link_certificates().ca_file().c_str(), 1);
        auto identity = adapter_identity();
        identity.device = std::string(LONG_TEXT.size(), '\x01');
        identity.os = LONG_TEXT;
        identity.comment = LONG_TEXT;
        auto options = adapter_options();
        options.greeting = core_greeting(identity);
        adapter = std::make_unique<AdapterStandIn>(options);
    }
    void TearDown() override {
        adapter.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    // A record whose client has taken the greeting: its link turns operative only after it.
    std::unique_ptr<adapter_slave> greeted_record() {
        auto record = std::make_unique<adapter_slave>(configuration(), "a1", "127.0.0.1", adapter->port());
        record->client->hook_on_connected([this](zelto::adapters::Client*) { connected = true; });
        record->client->run();
        if (!wait_until([this] { return connected.load(); }, 20s)) return nullptr;
        return record;
    }

    std::unique_ptr<AdapterStandIn> adapter;
    std::atomic<bool> connected{false};
};

TEST_F(HugeGreeting, TheDeviceOSAndCommentOfAnAdapterAreBounded) {
    const auto record = greeted_record();
    ASSERT_TRUE(record);
    const auto browser = record->dump_for_dbd();
    EXPECT_EQ(browser["device"], std::string(39, '\x01') + "... (65536 bytes)");
    EXPECT_EQ(browser["os"], LONG_SHOWN);
    EXPECT_EQ(browser["comment"], LONG_SHOWN);
}

TEST_F(HugeGreeting, AListOfAsManyHostileAdaptersAsTheRegistryTakesStaysUnderItsShareOfTheSendBound) {
    const auto record = greeted_record();
    ASSERT_TRUE(record);
    // Every other text at the bound too, all of it escaped in JSON.
    for (const auto& field : ADAPTER_MESSAGE_FIELDS)
        deliver(*record, field.topic, std::string(LONG_TEXT.size(), '\x01'));
    for (const int credential : {51293, 64108, 26866}) deliver(*record, credential, LONG_TEXT);
    const auto worst = record->dump_for_dbd();
    for (const auto& field : ADAPTER_MESSAGE_FIELDS)
        EXPECT_EQ(worst[field.keys.front()], std::string(39, '\x01') + "... (65536 bytes)") << field.topic;
    const auto worst_size = snapshot_text(worst).size();
    EXPECT_LT(worst_size, 13 * (LIMIT + 40) + 700);
    EXPECT_LT(INSTANCES * worst_size, send_bound() / LIST_SHARE_OF_SEND_BOUND) << worst_size;
}

// ---- The instance list with every registered instance at its bounds ----

// An id at its bound, twice as long in JSON; the longest host name; a text whose JSON form is at the
// mirrored bound; the widest texts of the numbers a peer chooses.
const std::string WORST_ID(INSTANCE_ID_LIMIT, '"');
const std::string AT_BOUND(LIMIT, 'm');
constexpr auto LOWEST_INT = std::numeric_limits<std::int32_t>::min();
const std::string WIDEST_DOUBLE = "-2.2250738585072014e-308";

std::string longest_host() {
    const std::string label(63, 'h');
    return label + "." + label + "." + label + "." + std::string(61, 'h');
}

TEST(InstanceList, AThousandCoresAtTheirBoundsStayWithinTheBudget) {
    ASSERT_EQ(longest_host().size(), 253u);
    ASSERT_TRUE(is_valid_instance_host(longest_host()));
    ASSERT_TRUE(is_valid_instance_id(WORST_ID));
    EXPECT_LE(INSTANCE_LIST_BUDGET, send_bound() / LIST_SHARE_OF_SEND_BOUND);
    using text_field = std::string slave::*;
    const text_field mirrored[] = {&slave::letter,  &slave::account,        &slave::device,
                                   &slave::os,      &slave::comment,        &slave::core_address,
                                   &slave::core_id, &slave::eg_address,     &slave::quoted_symbols,
                                   &slave::api_key, &slave::api_passphrase, &slave::api_secret};
    // Built without running its link: nothing connects. The same record a thousand times: the list of
    // a thousand such cores.
    const auto record = std::make_shared<slave>(WORST_ID, longest_host(), 65535,
                                                static_cast<zelto::application>(LOWEST_INT), slave_status::killed);
    record->uid = zelto::uid(std::numeric_limits<unsigned long>::max());
    record->unit_id = LOWEST_INT;
    for (const auto field : mirrored) (*record).*field = AT_BOUND;
    reset_registry_state();
    std::string list;
    {
        registry_view view;
        view->slaves.assign(INSTANCE_LIMIT, record);
        list = instance_list_text(view);
        view->slaves.clear();
    }
    RecordProperty("instance_list_bytes_cores", std::to_string(list.size()));
    EXPECT_LT(list.size(), INSTANCE_LIST_BUDGET) << list.size();
    const auto records = json::parse(list);
    ASSERT_EQ(records.size(), INSTANCE_LIMIT);
    EXPECT_EQ(records[0]["id"], WORST_ID);
    EXPECT_EQ(records[0]["quoted_symbols"], AT_BOUND);
    EXPECT_EQ(snapshot_text(records[0]).size() * INSTANCE_LIMIT + INSTANCE_LIMIT + 1, list.size());
}

// An adapter whose greeting names a device, OS and comment at the bound.
class AdapterAtItsBounds : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", trusted_link_certificates().ca_file().c_str(), 1);
        reset_registry_state();
        auto identity = adapter_identity();
        identity.device = AT_BOUND;
        identity.os = AT_BOUND;
        identity.comment = AT_BOUND;
        auto options = adapter_options();
        options.greeting = core_greeting(identity);
        adapter = std::make_unique<AdapterStandIn>(options);
    }
    void TearDown() override {
        reset_registry_state();
        adapter.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::unique_ptr<AdapterStandIn> adapter;
};

TEST_F(AdapterAtItsBounds, AThousandAdaptersAtTheirBoundsStayWithinTheBudget) {
    auto record = std::make_shared<adapter_slave>(configuration(), "a1", "127.0.0.1", adapter->port());
    std::atomic<bool> connected{false};
    record->client->hook_on_connected([&connected](zelto::adapters::Client*) { connected = true; });
    record->client->run();
    ASSERT_TRUE(wait_until([&] { return connected.load(); }, 20s));
    for (const auto& field : ADAPTER_MESSAGE_FIELDS) deliver(*record, field.topic, AT_BOUND);
    for (const int credential : {51293, 64108, 26866}) deliver(*record, credential, AT_BOUND);
    deliver(*record, 47141, std::to_string(LOWEST_INT));  // the exchange's code
    deliver(*record, 45999, WIDEST_DOUBLE);               // the unit id
    record->id = WORST_ID;
    record->host = longest_host();
    record->port = 65535;
    record->status = slave_status::killed;
    record->source_status = 3;
    record->uid = zelto::uid(std::numeric_limits<unsigned long>::max());

    const auto one = record->dump_for_dbd();
    for (const char* key : {"device", "os", "comment", "symbol", "symbol_id", "account", "core_id", "core_address",
                            "EG_rest_api", "EG_websocket_private_api", "EG_websocket_public_api"}) {
        EXPECT_EQ(one[key], AT_BOUND) << key;
    }
    EXPECT_EQ(one["exchange"], LOWEST_INT);
    EXPECT_EQ(one["unit_id"].dump(), WIDEST_DOUBLE);

    // The same record a thousand times: the list of a thousand such adapters.
    std::string list;
    {
        registry_view view;
        view->adapters.assign(INSTANCE_LIMIT, record);
        list = instance_list_text(view);
        view->adapters.clear();
    }
    RecordProperty("instance_list_bytes_adapters", std::to_string(list.size()));
    EXPECT_LT(list.size(), INSTANCE_LIST_BUDGET) << list.size();
    EXPECT_EQ(snapshot_text(one).size() * INSTANCE_LIMIT + INSTANCE_LIMIT + 1, list.size());
}

// A core whose greeting names a long device, OS and comment.
class CoreWithLongTexts : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", trusted_link_certificates().ca_file().c_str(), 1);
        CoreIdentity identity;
        identity.device = LONG_TEXT;
        identity.os = std::string(LONG_TEXT.size(), '\x01');
        identity.comment = "a comment";
        CoreStandInOptions options;
        options.certificates = trusted_link_certificates().folder;
        options.greeting = core_greeting(identity);
        core = std::make_unique<CoreStandIn>(options);
    }
    void TearDown() override {
        core.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::unique_ptr<CoreStandIn> core;
};

TEST_F(CoreWithLongTexts, WhatACoreReportsIsKeptAsItsRecordShowsIt) {
    const auto record = make_slave("c1", "127.0.0.1", core->port(), zelto::application::CORE);
    ASSERT_TRUE(core->wait_for_open(1, 20s));
    core->push(ipn_text(39895, LONG_TEXT));
    core->push(ipn_text(31406, std::string(LONG_TEXT.size(), '"')));
    const auto reported = [&] {
        const registry_view view;
        return !record->quoted_symbols.empty() && !record->template_name.empty() && !record->comment.empty();
    };
    ASSERT_TRUE(wait_until(reported, 20s));
    {
        // Kept as shown: nothing more of a long text waits for the worker or stays in the record.
        const registry_view view;
        EXPECT_EQ(record->quoted_symbols, LONG_SHOWN);
        EXPECT_EQ(record->template_name, std::string((LIMIT - 17) / 2, '"') + "... (65536 bytes)");
        EXPECT_EQ(record->device, LONG_SHOWN);
        EXPECT_EQ(record->os, std::string(39, '\x01') + "... (65536 bytes)");
        EXPECT_EQ(record->comment, "a comment");
        // And shown the same.
        const auto browser = record->dump_for_dbd();
        EXPECT_EQ(browser["quoted_symbols"], LONG_SHOWN);
        EXPECT_EQ(browser["device"], LONG_SHOWN);
        EXPECT_EQ(browser["comment"], "a comment");
    }
    record->client->stop(false);
}

}  // namespace
