// Whole-program test of the orders an adapter reports: the dashboard binary, its wall clock moved by a
// preloaded library, adopts an adapter stand-in's order, follows it to its end and forgets it a day
// later. The dashboard prints no order lines of its own: what the console shows of an order is the
// adapter client's, the lines its orders section writes for the states that have one (here FILLED) and
// its warning about a report that came after the order ended.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;

const char* const STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";

// An order the adapter reports that no client of this dashboard placed: open, then filled.
const std::string OPEN = R"(["AD-1","EX-A","","1.00000000","99.00000000","0.00000000","nan","nan",0,0,false,)"
                         R"(2,2,1699999999000,"nan",true,"nan",false])";
const std::string FILLED = R"(["AD-1","EX-A","","1.00000000","99.00000000","1.00000000","99.00000000",)"
                           R"("0.00050000",1,2,false,2,2,1699999999000,"0.10000000",true,"nan",false])";

// The child's log without colours and with its wrapped lines joined again: a log line goes on after a
// break and a one-space indent. (The lines of a block are indented by two, and stay apart.)
std::string log_words(const std::string& output) {
    const auto text = strip_ansi(output);
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && i + 2 < text.size() && text[i + 1] == ' ' && text[i + 2] != ' ') {
            if (joined.empty() || joined.back() != ' ') joined += ' ';
            ++i;  // the indent
            continue;
        }
        joined += text[i];
    }
    return joined;
}

// Waits until the log, its wrapped lines joined, holds `text` `count` times (a wrapped line is written
// in parts, so its start can be there before its end).
bool wait_for_words(const ChildProcess& child, const std::string& text, std::size_t count = 1) {
    return wait_until([&] { return count_of(log_words(child.output()), text) >= count; }, 10s);
}

const std::string ORDERS_SECTION = "[zelto::adapters::Client::run()::orders_automaton] ";
const std::string ORDER_INFO_HANDLER = "[zelto::adapters::Client::Broadcast_OrderInfo] ";
// The start of the orders section's filled line, all on the first line of the entry (the adapter has no
// letter), and the whole line.
const std::string FILLED_HEAD = ORDERS_SECTION + "Order \"AD-1\" on adapter  is FILLED:";
const std::string FILLED_LINE = FILLED_HEAD +
                                " Filled Amount: 1.00000000 NTN AVG Price: 99.00000000 NTN Fee: 0.00050000 NTN RPL: "
                                "0.10000000 NTN Market Role: taker";
// The client's warning about a report with no result for an order that has ended (a justified block:
// compared word by word).
const std::string STALE_REPORT = ORDER_INFO_HANDLER +
                                 "Order \"AD-1\" on adapter is reported with no result after it ended as FILLED; "
                                 "the report is ignored";

// The report with another order id in place of "AD-1".
std::string with_id(const std::string& report, const std::string& id) {
    return "[\"" + id + report.substr(report.find('"', 2));
}

std::string words_of(const std::string& output) {
    return std::regex_replace(strip_ansi(output), std::regex("\\s+"), " ");
}

// The lines of the log that name the order.
std::vector<std::string> lines_naming_the_order(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(log_words(output));
    for (std::string line; std::getline(in, line);)
        if (line.find("AD-1") != std::string::npos) lines.push_back(line);
    return lines;
}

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

TEST(AdapterOrders, AnAdoptedOrderShowsOnlyTheClientsLinesAndIsForgottenADayAfterItEnded) {
    ClockedDashboard dashboard;
    auto& child = *dashboard.process;
    ASSERT_TRUE(child.wait_for(STARTED, 30s)) << child.output();
    const auto registration =
        nlohmann::json{{"id", "a1"}, {"host", "127.0.0.1"}, {"port", dashboard.adapter->port()}, {"type", 3}};
    const auto reply = dashboard.post("/register", registration.dump());
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->body, R"({"done":true})");
    ASSERT_TRUE(dashboard.adapter->wait_for_open(1)) << child.output();

    // Reports that reach the client once its link is up are handled in order: the first adopts the order
    // as OPEN (no line: an open order has no test of its own), the second fills it, and the orders
    // section writes its filled line. Only an order adopted before its fill gets that line: one adopted
    // from its fill would be DONE at once, with no line.
    ASSERT_TRUE(child.wait_for("is connected to 127.0.0.1:" + std::to_string(dashboard.adapter->port()), 10s))
        << child.output();
    dashboard.adapter->publish(55708, OPEN);
    dashboard.adapter->publish(55708, FILLED);
    ASSERT_TRUE(child.wait_for(FILLED_HEAD, 10s)) << child.output();
    EXPECT_TRUE(wait_for_words(child, FILLED_LINE)) << log_words(child.output());

    // A minute later (archived by then) the order is still known: an earlier report of it, arriving now,
    // is refused with a warning and changes nothing.
    dashboard.set_offset(61s);
    dashboard.adapter->publish(55708, OPEN);
    ASSERT_TRUE(child.wait_for("ignored", 10s)) << child.output();
    EXPECT_NE(words_of(child.output()).find(STALE_REPORT), std::string::npos) << words_of(child.output());

    // A day after it ended it is gone, once the worker's next pass has erased it: an earlier report is
    // then an order adopted anew, which its fill shows. Whether a report was refused or adopted is known
    // once a probe published after it, another order opened and filled, has its filled line (reports
    // are handled in order).
    dashboard.set_offset(std::chrono::hours(24) + 61s);
    bool adopted_again = false;
    for (int probe = 1; !adopted_again && probe <= 40; ++probe) {
        const auto refused_before = count_of(child.output(), "ignored");
        const std::string probe_id = "P" + std::to_string(probe);
        dashboard.adapter->publish(55708, OPEN);
        dashboard.adapter->publish(55708, with_id(OPEN, probe_id));
        dashboard.adapter->publish(55708, with_id(FILLED, probe_id));
        ASSERT_TRUE(child.wait_for(ORDERS_SECTION + "Order \"" + probe_id + "\" on adapter  is FILLED:", 10s))
            << child.output();
        adopted_again = count_of(child.output(), "ignored") == refused_before;
    }
    ASSERT_TRUE(adopted_again) << child.output();
    dashboard.adapter->publish(55708, FILLED);
    ASSERT_TRUE(child.wait_for(FILLED_HEAD, 10s, 2)) << child.output();
    EXPECT_TRUE(wait_for_words(child, FILLED_LINE, 2)) << log_words(child.output());

    // No order line of the dashboard's own: every line that names the order is the orders section's
    // filled line (one for each time it was filled) or the client's warning about a stale report.
    const auto lines = lines_naming_the_order(child.output());
    ASSERT_FALSE(lines.empty());
    std::size_t filled_lines = 0;
    for (const auto& line : lines) {
        const bool filled = line.find(FILLED_LINE) != std::string::npos;
        filled_lines += filled ? 1 : 0;
        EXPECT_TRUE(filled || line.find(ORDER_INFO_HANDLER + "Order \"AD-1\"") != std::string::npos) << line;
    }
    EXPECT_EQ(filled_lines, 2u) << log_words(child.output());
    EXPECT_EQ(count_of(child.output(), "Adapter a1"), 0u) << child.output();
    EXPECT_EQ(child.output().find("WARNING: ThreadSanitizer"), std::string::npos) << child.output();
}

}  // namespace
