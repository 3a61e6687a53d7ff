// Whole-program test of the orders an adapter reports: the dashboard binary, its wall clock moved by a
// preloaded library, adopts an adapter stand-in's order and follows it to ARCHIVED and out of its list.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

namespace {

using namespace zelto::testing;

const char* const STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";

// An order the adapter reports that no client of this dashboard placed: open, then filled.
const std::string OPEN = R"(["AD-1","EX-A","","1.00000000","99.00000000","0.00000000","nan","nan",0,0,false,)"
                         R"(2,2,1699999999000,"nan",true,"nan",false])";
const std::string FILLED = R"(["AD-1","EX-A","","1.00000000","99.00000000","1.00000000","99.00000000",)"
                           R"("0.00050000",1,2,false,2,2,1699999999000,"0.10000000",true,"nan",false])";

// The child's log without colours and with its wrapped lines joined again (a log line goes on after a
// break and one space).
std::string log_words(const std::string& output) {
    auto text = strip_ansi(output);
    for (auto p = text.find(" \n "); p != std::string::npos; p = text.find(" \n ", p)) text.erase(p + 1, 2);
    return text;
}

std::string line_of(const std::string& state) { return "Adapter a1: order \"AD-1\" is " + state; }

// The dashboard child with its wall clock ahead by what the test writes to the offset file.
class ClockedDashboard {
public:
    ClockedDashboard() : offset_file(deployment.root() / "clock-offset-ms") {
        set_offset(std::chrono::milliseconds(0));
        auto options = adapter_options();
        options.certificates = deployment.tls_dir();
        adapter = std::make_unique<AdapterStandIn>(options);
        auto environment = deployment.environment();
        environment["LD_PRELOAD"] = ZELTO_CLOCK_OFFSET_LIBRARY;
        environment["ZELTO_CLOCK_OFFSET_FILE"] = offset_file.string();
        // An AddressSanitizer build wants its runtime first among the preloaded libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        process = std::make_unique<ChildProcess>(dashboard_binary(), std::vector<std::string>{}, environment);
    }

    ~ClockedDashboard() {
        process->send_signal(SIGTERM);
        process->wait_exit(10s);
    }

    // Replaced whole, so the child never reads a half-written offset.
    void set_offset(std::chrono::milliseconds offset) const {
        const auto temporary = offset_file.string() + ".tmp";
        std::ofstream(temporary) << offset.count() << "\n";
        std::filesystem::rename(temporary, offset_file);
    }

    std::optional<HttpReply> post(const std::string& target, const std::string& body) {
        HttpsTestClient client("127.0.0.1", deployment.port(), deployment.certificates().ca_file());
        if (!client.send_raw(http_request_text("POST", target, false, body))) return std::nullopt;
        return client.read_response();
    }

    TempDeployment deployment;
    std::filesystem::path offset_file;
    std::unique_ptr<AdapterStandIn> adapter;
    std::unique_ptr<ChildProcess> process;
};

TEST(AdapterOrders, AnAdoptedOrderIsFollowedToArchivedAndForgottenADayAfterItEnded) {
    ClockedDashboard dashboard;
    auto& child = *dashboard.process;
    ASSERT_TRUE(child.wait_for(STARTED, 30s)) << child.output();
    const auto registration =
        nlohmann::json{{"id", "a1"}, {"host", "127.0.0.1"}, {"port", dashboard.adapter->port()}, {"type", 3}};
    const auto reply = dashboard.post("/register", registration.dump());
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->body, R"({"done":true})");
    ASSERT_TRUE(dashboard.adapter->wait_for_open(1)) << child.output();

    // The link is up once the stand-in has a connection, but the client may not have subscribed yet:
    // the report is repeated until the order is adopted (a repeat of an open order changes nothing).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool adopted = false;
    while (!adopted && std::chrono::steady_clock::now() < deadline) {
        dashboard.adapter->publish(55708, OPEN);
        adopted = child.wait_for(line_of("OPEN"), 500ms);
    }
    ASSERT_TRUE(adopted) << child.output();

    dashboard.adapter->publish(55708, FILLED);
    ASSERT_TRUE(child.wait_for(line_of("DONE"), 10s)) << child.output();
    const auto filled = log_words(child.output());
    EXPECT_NE(filled.find("[zelto::adapters::Client::run()::orders_automaton] Order \"AD-1\" on adapter "),
              std::string::npos)
        << filled;
    EXPECT_NE(filled.find("is FILLED: Filled Amount: 1.00000000 NTN AVG Price: 99.00000000 NTN Fee: 0.00050000 NTN "
                          "RPL: 0.10000000 NTN Market Role: taker"),
              std::string::npos)
        << filled;
    // Nothing archives an order that ended less than a minute ago.
    EXPECT_FALSE(child.wait_for(line_of("ARCHIVED"), 1s));

    dashboard.set_offset(61s);
    ASSERT_TRUE(child.wait_for(line_of("ARCHIVED"), 10s)) << child.output();

    // An archived order is still known: an earlier report of it, arriving now, is refused with a warning
    // and changes nothing. A day after it ended it is gone, and the same report is an order adopted anew.
    // (Repeats of the first report may have given more OPEN lines; they all came passes ago.)
    const auto opened = count_of(child.output(), line_of("OPEN"));
    dashboard.adapter->publish(55708, OPEN);
    ASSERT_TRUE(child.wait_for("ignored", 10s)) << child.output();
    // A warning block is justified to its width: compare word by word.
    const auto words = std::regex_replace(strip_ansi(child.output()), std::regex("\\s+"), " ");
    EXPECT_NE(words.find("[zelto::adapters::Client::Broadcast_OrderInfo] Order \"AD-1\" on adapter is reported with no "
                         "result after it ended as FILLED; the report is ignored"),
              std::string::npos)
        << words;
    EXPECT_EQ(count_of(child.output(), line_of("OPEN")), opened);

    dashboard.set_offset(std::chrono::hours(24) + 61s);
    bool forgotten = false;
    const auto day_deadline = std::chrono::steady_clock::now() + 20s;
    while (!forgotten && std::chrono::steady_clock::now() < day_deadline) {
        dashboard.adapter->publish(55708, OPEN);
        forgotten = child.wait_for(line_of("OPEN"), 500ms, opened + 1);
    }
    EXPECT_TRUE(forgotten) << child.output();
    EXPECT_EQ(child.output().find("WARNING: ThreadSanitizer"), std::string::npos) << child.output();
}

}  // namespace
