// Every JSON text the dashboard takes from a file or a peer is held to 128 levels of nesting: at each
// entry a document 128 levels deep is taken and one 129 levels deep is refused with that entry's own
// error (a file at start-up gives its start-up error, a bus record its handler's exception, "/register"
// its JSON answer, a control request's answer its exception block).
#include <gtest/gtest.h>

#include <cstdlib>
#include <curlpp/cURLpp.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dashboard/configuration.hpp"
#include "dashboard/control.hpp"
#include "dashboard/control_lanes.hpp"
#include "dashboard/fundings_file.hpp"
#include "dashboard/fundings_table.hpp"
#include "dashboard/registration.hpp"
#include "dashboard/registry.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/instance_configuration.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/control_stand_in.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace zelto::dashboard;
using namespace zelto::testing;

const curlpp::Cleanup curl_cleanup;

const std::string TOO_DEEP = "JSON value nested deeper than 128 levels";

// A JSON array nested `depth` levels deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The message of the console block that begins with `head`, its lines joined by "\r" again as it was
// written; the whole output when no block begins so.
std::string block_message(const std::string& output, const std::string& head) {
    const auto at = output.find(head);
    if (at == std::string::npos) return output;
    std::string message;
    std::istringstream lines(output.substr(at));
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.empty()) break;
        message += (message.empty() ? "" : "\r") + line;
    }
    return message;
}

zelto::messaging::raw_event_ptr bus_record(int topic, const std::string& payload) {
    auto record = std::make_shared<zelto::messaging::raw_event>("c1");
    record->topic = zelto::messaging::mt{topic};
    record->payload = payload;
    return record;
}

// What an entry said about a document: "" when it took it, else its refusal (an error's message, the
// console's words, or an answer's "message").
using Outcome = std::string;

class JsonNestingLimit : public DeploymentRootTest {
protected:
    void SetUp() override {
        DeploymentRootTest::SetUp();
        ::setenv("SSL_CERT_FILE", deployment_.certificates().ca_file().c_str(), 1);
        control_request_options().timeout = std::chrono::milliseconds(5000);
    }
    void TearDown() override {
        control_request_options() = zelto::http::PostOptions{};
        ::unsetenv("SSL_CERT_FILE");
        DeploymentRootTest::TearDown();
    }
    std::string path_of(const std::string& relative) const { return deployment_.root().string() + "/" + relative; }
};

TEST_F(JsonNestingLimit, EachEntryTakes128LevelsAndRefuses129WithItsUsualError) {
    const LoopbackAddress control_address;
    ControlStandIn endpoint(deployment_.certificates(), control_address.text());

    struct Entry {
        const char* name;
        int around;  // levels that the entry's document puts around the nested value
        std::function<Outcome(const std::string& value)> feed;
        std::string refusal;  // how the entry's usual error begins
    };
    const std::vector<Entry> entries{
        {"main configuration file", 1,
         [&](const std::string& value) -> Outcome {
             deployment_.write("configuration.json", R"({"address":"a","extra":)" + value + "}");
             zelto::InstanceConfiguration conf;
             try {
                 read_main_configuration(conf);
             } catch (const startup_error& e) {
                 return e.message;
             }
             return "";
         },
         "Error while parsing the main configuration file \"" + path_of("configuration.json") + "\"\r"},
        {"dashboard configuration file", 1,
         [&](const std::string& value) -> Outcome {
             deployment_.write("dashboard/configuration.json", R"({"port":443,"extra":)" + value + "}");
             zelto::InstanceConfiguration conf;
             try {
                 read_instance_configuration(conf);
             } catch (const startup_error& e) {
                 return e.message;
             }
             return "";
         },
         "Error while parsing the instance's configuration file \"" + path_of("dashboard/configuration.json") + "\"\r"},
        {"registry file", 2,
         [&](const std::string& value) -> Outcome {
             reset_registry_state();
             // Stored as killed, the record's link is never started.
             deployment_.write("dashboard/registry.json",
                               R"([{"type":2,"id":"c1","host":"127.0.0.1","port":9001,"status":6,"extra":)" + value +
                                   "}]");
             try {
                 load_registry();
             } catch (const startup_error& e) {
                 return e.message;
             }
             const registry_view view;
             return view->slaves.size() == 1 ? "" : "no record loaded";
         },
         "Error while parsing the registry file \"" + path_of("dashboard/registry.json") + "\"\r"},
        {"fundings file", 1,
         [&](const std::string& value) -> Outcome {
             reset_registry_state();
             std::filesystem::remove_all(deployment_.root() / "dashboard");
             deployment_.write("dashboard/fundings.json",
                               R"({"task":[{"unit_id":4,"fundings_a":1,"fundings_b":0,"fundings_c":2}],"extra":)" +
                                   value + "}");
             ConsoleRecorder console;
             load_fundings();
             const registry_view view;
             if (view->funding_task.size() == 1 && deployment_.exists("dashboard/fundings.json")) return "";
             return block_message(console.text(), "Error while parsing the file");
         },
         "Error while parsing the file \"" + path_of("dashboard/fundings.json") + "\"\r"},
        {"funding task list from a browser", 2,
         [&](const std::string& value) -> Outcome {
             try {
                 on_dbd_rebuild_fundings_table(bus_record(570, R"([{"id":7,"a":1,"b":0,"c":0,"x":)" + value + "}]"));
             } catch (const zelto::exception& e) {
                 return e.what();
             }
             return "";
         },
         "A funding task list is not JSON text\r"},
        {"fundings dump from a core", 2,
         [&](const std::string& value) -> Outcome {
             try {
                 on_broadcast_stats_fundings_dump(bus_record(572, "[[1700000000000,1,1.5,0.1," + value + "]]"));
             } catch (const zelto::exception& e) {
                 return e.what();
             }
             return "";
         },
         "A fundings dump is not JSON text\r"},
        {"\"/register\" body", 1,
         [&](const std::string& value) -> Outcome {
             // Without "type" a document that parses is refused for that, after the parse.
             ConsoleRecorder console;
             const auto answer = nlohmann::json::parse(
                 routine_register(R"({"id":"c9","host":"127.0.0.1","port":9001,"x":)" + value + "}").body);
             EXPECT_EQ(answer["done"], false);
             const auto message = answer["message"].get<std::string>();
             return message == "Request should contain a type of application instance" ? "" : message;
         },
         ""},
        {"control endpoint's answer", 1,
         [&](const std::string& value) -> Outcome {
             endpoint.reply_text(R"({"done":true,"x":)" + value + "}");
             const auto before = endpoint.requests().size();
             ConsoleRecorder console;
             routine_stop("c1", control_address.text());
             EXPECT_TRUE(endpoint.wait_for_requests(before + 1, std::chrono::seconds(10)));
             wait_control_requests();  // the answer is read, and a failure reported, on the host's lane
             const auto output = console.text();
             EXPECT_EQ(output.find("Control request"), std::string::npos) << output;
             return output.find(TOO_DEEP) == std::string::npos ? "" : block_message(output, TOO_DEEP);
         },
         ""},
    };

    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.feed(nested(128 - entry.around)), "");
        const auto refused = entry.feed(nested(129 - entry.around));
        EXPECT_EQ(refused.rfind(entry.refusal + TOO_DEEP, 0), 0u) << refused;
    }
}

}  // namespace
