/*
 * Tests the dashboard's registry and its file. `read_registry_entries` turns a parsed
 * registry.json into entries, skipping records without a type and throwing `invalid_argument`
 * naming a malformed record. `flush_slaves` schedules a rewrite that `wait_files_written` awaits,
 * and the writer copies the registry only when no view holds the lock. `instance_list_text` gives
 * the browser a list that matches the file on disk, so it holds back a change still waiting for
 * its write. `load_registry` builds cores and adapters, leaves out records over the bounds, and
 * removes a leftover temporary file. The last tests cover the browser record, startup failures in
 * a child dashboard process, and the expiry of transitional statuses.
 */
#include "dashboard/registry.hpp"
#include "dashboard/state.hpp"

#include "dashboard/instance_checks.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/kept_files.hpp"

#include <gtest/gtest.h>

#include "framework/common/clock.hpp"
#include "framework/common/commons.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::dashboard;
using nlohmann::json;
using zelto::application;

// Each loaded entry is rendered as id/host/port/type/status, and "!" stands for a throw, which no
// case expects. Transitional statuses such as 4, and online (2) in the "a" case, read back as 1.
// Killed (6) is kept, and a missing status becomes 1.
TEST(RegistryEntries, LoadingTable) {
    struct Case {
        const char* name;
        std::string document;
        std::string expected;  // id/host/port/type/status per entry, ";"-joined
    };
    // For an object document, its member values are visited in key order, so "a" comes before "z".
    // A lone record's members are strings and numbers, not records, so nothing is loaded from it.
    const std::vector<Case> cases{
        {"null", "null", ""},
        {"empty array", "[]", ""},
        {"core with a transitional status reads as offline",
         R"([{"id":"c1","host":"127.0.0.1","port":9001,"type":2,"status":4}])", "c1/127.0.0.1/9001/2/1"},
        {"killed stays killed", R"([{"id":"c1","host":"h","port":9001,"type":2,"status":6}])", "c1/h/9001/2/6"},
        {"no status", R"([{"id":"c1","host":"h","port":1,"type":5}])", "c1/h/1/5/1"},
        {"without type skipped",
         R"([{"id":"x","host":"h","port":1},{"id":"a","host":"h","port":2,"type":3,"status":2}])", "a/h/2/3/1"},
        {"non-objects skipped", R"([1,"text",null,[],{"id":"c","host":"h","port":3,"type":2}])", "c/h/3/2/1"},
        {"object: member values in key order",
         R"({"z":{"id":"second","host":"h","port":1,"type":2},"a":{"id":"first","host":"h","port":1,"type":2}})",
         "first/h/1/2/1;second/h/1/2/1"},
        // A lone object is taken as a map of records: its member values are visited, not itself.
        {"single record object", R"({"id":"solo","host":"h","port":7,"type":2})", ""},
        {"single value", "5", ""},
        {"unknown type code kept", R"([{"id":"k","host":"h","port":1,"type":9}])", "k/h/1/9/1"},
        {"duplicates loaded as they stand",
         R"([{"id":"d","host":"h","port":1,"type":2},{"id":"d","host":"h","port":1,"type":2}])", "d/h/1/2/1;d/h/1/2/1"},
    };
    for (const auto& c : cases) {
        std::string actual;
        // The catch turns a throw into "!", so a throwing case fails its comparison instead of
        // ending the loop.
        try {
            for (const auto& e : read_registry_entries(json::parse(c.document))) {
                if (!actual.empty()) actual += ";";
                actual += e.id + "/" + e.host + "/" + std::to_string(e.port) + "/" + std::to_string(e.type) + "/" +
                          std::to_string(static_cast<int>(e.status));
            }
        } catch (const std::invalid_argument&) {
            actual = "!";
        }
        EXPECT_EQ(actual, c.expected) << c.name;
    }
}

// Once "type" is present, id, host and port are required and every field must have its JSON kind.
// The record index counts every array element, including skipped ones: the empty first record in
// the third case makes the faulty one record 1.
TEST(RegistryEntries, MalformedRecordsThrowNamingTheProblem) {
    struct Case {
        std::string document;
        std::string message;
    };
    const std::vector<Case> cases{
        {R"([{"type":2,"host":"h","port":1}])", "record 0 has \"type\" but no \"id\""},
        {R"([{"type":2,"id":"c","port":1}])", "record 0 has \"type\" but no \"host\""},
        {R"([{},{"type":2,"id":"c","host":"h"}])", "record 1 has \"type\" but no \"port\""},
        {R"([{"type":"2","id":"c","host":"h","port":1}])", "record 0: \"type\" must hold a number, not string"},
        {R"([{"type":2,"id":5,"host":"h","port":1}])", "record 0: \"id\" must hold a text, not number"},
        {R"([{"type":2,"id":"c","host":"h","port":"1"}])", "record 0: \"port\" must hold a number, not string"},
        {R"([{"type":2,"id":"c","host":"h","port":1,"status":"6"}])",
         "record 0: \"status\" must hold a number, not string"},
    };
    for (const auto& c : cases) {
        try {
            read_registry_entries(json::parse(c.document));
            // Reached only if the document was accepted, which makes the case fail.
            ADD_FAILURE() << "no exception for " << c.document;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Runs without certificates, since no TLS link is opened.
class RegistryFile : public zelto::testing::DeploymentRootTest {
protected:
    RegistryFile() : DeploymentRootTest(zelto::testing::without_certificates()) {}
};

// An empty registry is written as the text "null". Otherwise each record's keys are in sorted
// order, with no spaces, and cores precede adapters. Statuses here are starting 3, the default 1
// and killed 6, and types are configurator 1, core 2 and adapter 3.
TEST_F(RegistryFile, TextIsCompactSortedSlavesFirstOrNull) {
    {
        const registry_view view;
        EXPECT_EQ(registry_text(view), "null");
        flush_slaves(view);
    }
    // Waits only after the view's scope ends, because the writer cannot take its copy while a view
    // holds the lock.
    wait_files_written();
    EXPECT_EQ(deployment_.read("dashboard/registry.json"), "null");

    {
        registry_view view;
        view->adapters.push_back(make_adapter_slave(std::make_shared<zelto::InstanceConfiguration>(), "ad1",
                                                    "127.0.0.2", 9100, slave_status::killed));
        view->slaves.push_back(
            std::make_shared<slave>("c1", "127.0.0.1", 9001, application::CORE, slave_status::starting));
        view->slaves.push_back(std::make_shared<slave>("cf", "host-b", 9002, application::CONFIGURATOR));
        flush_slaves(view);
    }
    wait_files_written();
    EXPECT_EQ(deployment_.read("dashboard/registry.json"),
              R"([{"host":"127.0.0.1","id":"c1","port":9001,"status":3,"type":2},)"
              R"({"host":"host-b","id":"cf","port":9002,"status":1,"type":1},)"
              R"({"host":"127.0.0.2","id":"ad1","port":9100,"status":6,"type":3}])");

    const registry_view view;
    // `has_slave` matches the id and host exactly and case-sensitively: "C1" and a different host
    // are not found.
    EXPECT_TRUE(has_slave(view, "c1", "127.0.0.1"));
    EXPECT_TRUE(has_slave(view, "ad1", "127.0.0.2"));
    EXPECT_FALSE(has_slave(view, "c1", "127.0.0.2"));
    EXPECT_FALSE(has_slave(view, "C1", "127.0.0.1"));
}

// The instance list shows what a browser is told as the registry file on disk has it: a change waiting
// for its write is held back, and only that. While this test's view lives, the file writer cannot take
// its copy: the disk stalls.
class ListOnDisk : public RegistryFile {
protected:
    // Renders the browser list as id:status:device for each record.
    static std::string shown(registry_view& view) {
        std::string text;
        for (const auto& record : json::parse(instance_list_text(view))) {
            text += record["id"].get<std::string>() + ":" + std::to_string(record["status"].get<int>()) + ":" +
                    record["device"].get<std::string>() + " ";
        }
        return text;
    }
    // Registers a core as a registration does: shown once the write that holds it is settled.
    static void register_core(registry_view& view, const std::string& id) {
        // `flush_slaves` is called before the push, yet its write holds the record, because the
        // writer copies the registry only after this view is released. The list hides the record
        // until the write named in `added_in` is settled.
        auto added = std::make_shared<slave>(id, "127.0.0.1", 9001, application::CORE);
        added->added_in = flush_slaves(view);
        view->slaves.push_back(std::move(added));
    }
};

// While the view lives, the kill of c1, the removal of c2 and the addition of c4 all wait for one
// write, so the list still shows c1:1, c2 and no c4. After the write, c2 is gone, c1 shows 6 and
// c4 appears.
TEST_F(ListOnDisk, HoldsBackOnlyTheChangeThatWaitsForItsWrite) {
    {
        registry_view view;
        for (const auto* id : {"c1", "c2", "c3"}) register_core(view, id);
    }
    wait_files_written();
    {
        registry_view view;
        EXPECT_EQ(shown(view), "c1:1: c2:1: c3:1: ");
        // A kill (as the control routine marks it), an unregister and a registration: none shows before
        // the write that holds it; the removed record keeps its place.
        auto& killed = *view->slaves[0];
        // The status before the kill is saved, then the kill is marked as waiting for its write
        // through `killed_in`.
        killed.status_before_kill = killed.status;
        killed.status = slave_status::killed;
        killed.killed_in = flush_slaves(view);
        EXPECT_TRUE(remove_records(view, "c2", "127.0.0.1"));
        register_core(view, "c4");
        EXPECT_EQ(shown(view), "c1:1: c2:1: c3:1: ");
        // Values the file does not hold show at once, a change waiting or not.
        view->slaves[0]->device = "dev";
        view->slaves[1]->status = slave_status::online;
        EXPECT_EQ(shown(view), "c1:1:dev c2:1: c3:2: ");
        // An unregister of what is not registered changes nothing.
        EXPECT_FALSE(remove_records(view, "c2", "127.0.0.1"));
    }
    wait_files_written();
    // Each rewrite stores every record's status of its moment.
    EXPECT_EQ(deployment_.read("dashboard/registry.json"),
              R"([{"host":"127.0.0.1","id":"c1","port":9001,"status":6,"type":2},)"
              R"({"host":"127.0.0.1","id":"c3","port":9001,"status":2,"type":2},)"
              R"({"host":"127.0.0.1","id":"c4","port":9001,"status":1,"type":2}])");
    registry_view view;
    EXPECT_EQ(shown(view), "c1:6:dev c3:2: c4:1: ");
}

// A value that the registry file does not hold, once listed, is never shown older again, whatever
// registry change waits for its write meanwhile.
TEST_F(ListOnDisk, AValueTheFileDoesNotHoldIsNeverShownOlderWhileAChangeWaits) {
    // For each case, a value changed outside the file must be listed at once, and it must keep
    // showing while a later registration waits for its write, and after that write too.
    struct Case {
        const char* name;
        std::function<void(registry_view&)> change;
        const char* key;
        json listed;
    };
    const std::vector<Case> cases{
        {"quoted symbols", [](registry_view& v) { v->slaves[0]->quoted_symbols = "Q1"; }, "quoted_symbols", "Q1"},
        {"operative fields",
         [](registry_view& v) {
             v->slaves[0]->unit_id = 17;
             v->slaves[0]->os = "os-2";
         },
         "unit_id", 17},
        {"a link's status", [](registry_view& v) { v->slaves[0]->status = slave_status::online; }, "status", 2},
        {"an adapter's source status", [](registry_view& v) { v->adapters[0]->source_status = 3; }, "source_status", 3},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty registry holding one fresh core and one fresh adapter.
        reset_registry_state();
        {
            registry_view view;
            register_core(view, "c1");
            auto adapter = std::make_shared<adapter_slave>(nullptr, "a1", "127.0.0.1", 9002);
            adapter->added_in = flush_slaves(view);
            view->adapters.push_back(std::move(adapter));
        }
        wait_files_written();
        // The adapter is listed after the cores, so its `source_status` is read from the last
        // record and the other keys from the first.
        const auto value_of = [&](registry_view& view) {
            const auto list = json::parse(instance_list_text(view));
            // The cores first, then the adapter.
            return (std::string(c.key) == "source_status" ? list.back() : list.front())[c.key];
        };
        {
            registry_view view;
            c.change(view);
            EXPECT_EQ(value_of(view), c.listed) << c.name;
            // Gives the list a pending write, which must not bring back an older value.
            register_core(view, "c" + std::string(c.name));  // a registry change waits for its write
            EXPECT_EQ(value_of(view), c.listed) << c.name;
        }
        wait_files_written();
        registry_view view;
        EXPECT_EQ(value_of(view), c.listed) << c.name;
    }
}

// Status 4 loads as offline and killed stays killed, while the record without a type is skipped.
TEST_F(RegistryFile, LoadBuildsSlavesAndAdapters) {
    deployment_.write("dashboard/registry.json",
                      R"([{"id":"c1","host":"127.0.0.1","port":9001,"type":2,"status":4},)"
                      R"({"id":"a1","host":"127.0.0.1","port":9002,"type":3,"status":6},{"id":"skip"}])");
    load_registry();
    const registry_view view;
    ASSERT_EQ(view->slaves.size(), 1u);
    ASSERT_EQ(view->adapters.size(), 1u);
    EXPECT_EQ(view->slaves[0]->status, slave_status::offline);
    EXPECT_EQ(view->slaves[0]->type, application::CORE);
    EXPECT_EQ(view->adapters[0]->status, slave_status::killed);
    // Loading does not rewrite the file.
    EXPECT_NE(deployment_.read("dashboard/registry.json").find("skip"), std::string::npos);
}

// With or without a registry file present, a leftover temporary file of the registry is removed
// and reported. A temporary file of the fundings table is left alone.
TEST_F(RegistryFile, LoadRemovesTheTemporaryFilesOfAnInterruptedRewrite) {
    for (const bool with_file : {false, true}) {
        reset_registry_state();
        if (with_file) deployment_.write("dashboard/registry.json", "null");
        deployment_.write("dashboard/.registry.json.tmp-a1B2c3", "[{\"id\":");
        deployment_.write("dashboard/.fundings.json.tmp-a1B2c3", "{");
        zelto::testing::ConsoleRecorder console;
        load_registry();
        EXPECT_FALSE(deployment_.exists("dashboard/.registry.json.tmp-a1B2c3")) << with_file;
        EXPECT_TRUE(deployment_.exists("dashboard/.fundings.json.tmp-a1B2c3")) << with_file;  // not this file's
        EXPECT_NE(console.text().find("dashboard/.registry.json.tmp-a1B2c3\", left by an interrupted rewrite of the "
                                      "registry file"),
                  std::string::npos)
            << console.text();
    }
}

// Links off while it lives: the records a test loads never connect.
struct links_off {
    // Links stay disabled for the guard's lifetime and are re-enabled when it is destroyed.
    links_off() { set_links_enabled(false); }
    ~links_off() { set_links_enabled(true); }
};

// Builds one core record with status 1 at a fixed host and port.
json registry_record(const std::string& id) {
    return {{"id", id}, {"host", "127.0.0.1"}, {"port", 9001}, {"type", 2}, {"status", 1}};
}

// Of 1004 records, the 60000-byte id (record 0) and the 204-byte id (record 2) exceed the id
// bound. Records 1 and 3 to 1001 load as c-0 to c-999, filling all 1000 places, so records 1002
// and 1003 are refused for the cap. Each refusal is logged once, with its index and rule.
TEST_F(RegistryFile, LoadLeavesOutWhatRegistrationRefusesNamingEachRecordAndItsRule) {
    const links_off no_links;
    // Written before the bounds: ids over 128 bytes, then more records than the dashboard takes.
    const std::string hostile_id = "\x1b[2J" + std::string(200, 'z');
    json file = json::array();
    file.push_back(registry_record(std::string(60000, 'x')));
    file.push_back(registry_record("c-0"));
    file.push_back(registry_record(hostile_id));
    for (int i = 1; i <= 1000; ++i) file.push_back(registry_record("c-" + std::to_string(i)));
    file.push_back(registry_record(std::string(INSTANCE_ID_LIMIT, 'k')));  // at the bound, but the registry is full
    deployment_.write("dashboard/registry.json", file.dump());

    zelto::testing::ConsoleRecorder console;
    load_registry();
    {
        const registry_view view;
        ASSERT_EQ(view->slaves.size(), INSTANCE_LIMIT);
        for (std::size_t i = 0; i < view->slaves.size(); ++i) EXPECT_EQ(view->slaves[i]->id, "c-" + std::to_string(i));
    }
    const auto text = console.text();
    // A long id is quoted up to 256 bytes and then ended with its full length in bytes.
    for (const auto& told : {
             "Registry record 0 (id \"" + std::string(256, 'x') +
                 "... (60000 bytes)\") is not loaded: an id has at most 128 bytes, this one has 60000",
             "Registry record 2 (id \"?[2J" + std::string(200, 'z') +
                 "\") is not loaded: an id has at most 128 bytes, this one has 204",
             std::string("Registry record 1002 (id \"c-1000\") is not loaded: the dashboard holds at most 1000 "
                         "instances, and the records before it fill them"),
             "Registry record 1003 (id \"" + std::string(INSTANCE_ID_LIMIT, 'k') +
                 "\") is not loaded: the dashboard holds at most 1000 instances, and the records before it fill "
                 "them",
         }) {
        EXPECT_EQ(console.count(told), 1u) << told << "\n" << text.substr(0, 4096);
    }
    EXPECT_EQ(console.count("is not loaded"), 4u);
    EXPECT_EQ(console.count("The registry file is rewritten without it at the next change"), 4u);
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);

    // Loading rewrote nothing; the next rewrite leaves them out, and the file then loads whole.
    EXPECT_EQ(json::parse(deployment_.read("dashboard/registry.json")).size(), 1004u);
    // Rewriting through a temporary view drops the four refused records: the file keeps 1000, from
    // c-0 to c-999.
    flush_slaves(registry_view{});
    wait_files_written();
    const auto kept = json::parse(deployment_.read("dashboard/registry.json"));
    EXPECT_EQ(kept.size(), INSTANCE_LIMIT);
    EXPECT_EQ(kept.front()["id"], "c-0");
    EXPECT_EQ(kept.back()["id"], "c-999");
    // Reloading the rewritten file from an emptied registry must load all of it without refusing
    // any record.
    reset_registry_state();
    zelto::testing::ConsoleRecorder again;
    load_registry();
    EXPECT_EQ(
        registry_view {} -> slaves.size(), INSTANCE_LIMIT);
    EXPECT_EQ(again.count("is not loaded"), 0u);
}

// The browser record has exactly 22 keys in byte order. `template_name` is not among them, and
// `creator` defaults to "CLI".
TEST(SlaveRecord, BrowserRecordHas22KeysInByteOrder) {
    slave s("c1", "127.0.0.1", 9001, application::CORE, slave_status::online);
    s.uid = zelto::uid(12345UL);
    s.device = "dev";
    s.unit_id = 7;
    s.quoted_symbols = "BTC";
    s.template_name = "never sent";
    EXPECT_EQ(s.dump_for_dbd().dump(),
              R"({"account":"","api_key":"","api_passphrase":"","api_secret":"","comment":"","core_address":"",)"
              R"("core_id":"","creator":"CLI","device":"dev","eg_address":"","exchange":0,"host":"127.0.0.1",)"
              R"("id":"c1","letter":"","os":"","port":9001,"quoted_symbols":"BTC","source_status":0,"status":2,)"
              R"("type":2,"uid":12345,"unit_id":7})");
    EXPECT_EQ(s.dump_for_dbd().size(), 22u);
}

// After each change of a shown value, `browser_text` must differ from before and match
// `snapshot_text` of `dump_for_dbd`. Changing `template_name` or `unit_not_made` must leave it as
// it was.
TEST(SlaveRecord, BrowserTextFollowsEveryValueTheRecordShows) {
    slave s("c1", "127.0.0.1", 9001, application::CORE);
    // Each change of a shown value in turn; the text is made again for each, and only for those.
    const std::vector<std::pair<std::string, std::function<void(slave&)>>> changes{
        {"uid", [](slave& r) { r.uid = zelto::uid(99UL); }},
        {"status", [](slave& r) { r.status = slave_status::online; }},
        {"type", [](slave& r) { r.type = application::CONFIGURATOR; }},
        {"creator", [](slave& r) { r.creator = "dashboard"; }},
        {"letter", [](slave& r) { r.letter = "B"; }},
        {"exchange", [](slave& r) { r.exchange = 4; }},
        {"account", [](slave& r) { r.account = "acc"; }},
        {"device", [](slave& r) { r.device = "dev\xff"; }},  // invalid UTF-8, replaced as the list writes it
        {"os", [](slave& r) { r.os = "linux"; }},
        {"comment", [](slave& r) { r.comment = std::string(100'000, 'c'); }},  // cut as the list shows it
        {"unit_id", [](slave& r) { r.unit_id = 77; }},
        {"core_address", [](slave& r) { r.core_address = "10.0.0.1"; }},
        {"core_id", [](slave& r) { r.core_id = "CORE0001"; }},
        {"eg_address", [](slave& r) { r.eg_address = "wss://eg"; }},
        {"quoted_symbols", [](slave& r) { r.quoted_symbols = "BTC,ETH"; }},
        {"api_key", [](slave& r) { r.api_key = "k"; }},
        {"api_passphrase", [](slave& r) { r.api_passphrase = "p"; }},
        {"api_secret", [](slave& r) { r.api_secret = "s"; }},
    };
    std::string before = s.browser_text();
    EXPECT_EQ(before, snapshot_text(s.dump_for_dbd()));
    for (const auto& [name, change] : changes) {
        change(s);
        EXPECT_NE(s.browser_text(), before) << name;
        EXPECT_EQ(s.browser_text(), snapshot_text(s.dump_for_dbd())) << name;
        before = s.browser_text();
    }
    s.template_name = "not shown";
    s.unit_not_made = 5;
    EXPECT_EQ(s.browser_text(), before);
}

// Each case starts the dashboard binary in a fresh deployment. An unreadable, unparsable or
// malformed registry file must make it exit with code 1 within 20 seconds, print an ERROR line
// with the case's message, and make no sudo call.
TEST(RegistryStartup, UnreadableUnparsableOrMalformedRegistryStopsStartup) {
    using namespace zelto::testing;
    struct Case {
        std::string content;  // "-" makes the file a folder
        std::string message;
    };
    const std::vector<Case> cases{
        {"-", "Can't read registry file \""},
        {"[{", "Error while parsing the registry file \""},
        {R"([{"type":2,"id":"c"}])", "record 0 has \"type\" but no \"host\""},
        {R"([{"type":2,"id":"c","host":"h","port":"x"}])", "\"port\" must hold a number"},
    };
    for (const auto& c : cases) {
        TempDeployment::Options o;
        o.certificates = false;
        TempDeployment deployment(o);
        if (c.content == "-") {
            // Turning the file's path into a directory makes the file unreadable.
            std::filesystem::create_directories(deployment.root() / "dashboard/registry.json");
        } else {
            deployment.write("dashboard/registry.json", c.content);
        }
        ChildProcess child(dashboard_binary(), {}, deployment.environment());
        EXPECT_EQ(child.wait_exit(20s), std::optional<int>(1)) << c.content;
        const auto text = console_words(child.output());
        EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.content << "\n" << text;
        EXPECT_TRUE(deployment.sudo_calls().empty());
    }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(InstanceList, NullWhenEmptyAndTransitionalStatusesExpireAfterFiveSeconds) {
    auto now = std::chrono::system_clock::time_point{} + 1000h;
    // The clock returns `now`, so time moves only when the test advances it.
    zelto::clock::set_source([&] { return now; });
    reset_registry_state();
    {
        registry_view view;
        EXPECT_EQ(instance_list_text(view), "null");

        const std::vector<slave_status> statuses{slave_status::starting, slave_status::stopping,
                                                 slave_status::restarting, slave_status::killed, slave_status::online};
        // Adapters first here: the list still has every core before every adapter.
        for (const auto status : {slave_status::restarting, slave_status::killed}) {
            view->adapters.push_back(std::make_shared<adapter_slave>(nullptr, "a", "h", 2, status));
        }
        for (const auto status : statuses) {
            view->slaves.push_back(std::make_shared<slave>("c", "h", 1, application::CORE, status));
        }
        // Each record's type and status.
        const auto status_list = [&] {
            std::string text;
            for (const auto& record : json::parse(instance_list_text(view))) {
                text += std::to_string(record["type"].get<int>()) + std::to_string(record["status"].get<int>()) + " ";
            }
            return text;
        };
        // At exactly five seconds, starting 3, stopping 4 and restarting 5 still show, as do
        // killed 6 and online 2.
        now += 5s;  // exactly five seconds: not yet
        EXPECT_EQ(status_list(), "23 24 25 26 22 35 36 ");
        // One millisecond later the transitional statuses of cores and adapters show as 1, while
        // killed and online are unchanged.
        now += 1ms;
        EXPECT_EQ(status_list(), "21 21 21 26 22 31 36 ");
        // The time of the request stays; only the status falls back.
        EXPECT_EQ(view->slaves[0]->status_changed_at, std::chrono::system_clock::time_point{} + 1000h);
    }
    reset_registry_state();
    // The clock source is restored only after the registry has been emptied.
    zelto::clock::set_source(nullptr);
}

}  // namespace
