#include "dashboard/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <curlpp/cURLpp.hpp>
#include <iostream>
#include <mutex>
#include <sstream>

#include "dashboard/control_lanes.hpp"
#include "dashboard/dashboard_events.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/registry.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/exception.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/control_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::dashboard;
using namespace zelto::testing;
using zelto::application;

const curlpp::Cleanup curl_cleanup;

// A deployment root, a trusted test CA, an empty registry, and a probe of the instance lists published.
class ControlTest : public DeploymentRootTest {
protected:
    void SetUp() override {
        DeploymentRootTest::SetUp();
        ::setenv("SSL_CERT_FILE", deployment_.certificates().ca_file().c_str(), 1);
        control_request_options().timeout = std::chrono::milliseconds(1500);
        pipe_->subscribe(zelto::messaging::mt{308}, lists_.handler());
        pipe_->subscribe(zelto::messaging::mt{9999}, markers_.handler());
    }
    void TearDown() override {
        DeploymentRootTest::TearDown();
        control_request_options() = zelto::http::PostOptions{};
    }
    void add_core(const std::string& id, const std::string& host) {
        registry_view view;
        view->slaves.push_back(std::make_shared<slave>(id, host, 9001, application::CORE));
    }
    // An adapter record as the registry makes it; nothing listens at its port, so it stays offline.
    void add_adapter(const std::string& id, const std::string& host) {
        registry_view view;
        view->adapters.push_back(
            make_adapter_slave(std::make_shared<zelto::InstanceConfiguration>(), id, host, free_port()));
    }
    // The statuses of the last instance list published, as digits.
    std::string last_statuses(std::size_t lists) {
        EXPECT_TRUE(lists_.wait_for_count(lists)) << "instance list not published";
        const auto seen = lists_.seen();
        if (seen.size() < lists) return "?";
        std::string digits;
        for (const auto& r : nlohmann::json::parse(seen[lists - 1])) digits += std::to_string(r["status"].get<int>());
        return digits;
    }
    // The statuses of the instance list as the next supervision pass would publish it, as digits.
    static std::string listed_statuses() {
        registry_view view;
        std::string digits;
        for (const auto& r : nlohmann::json::parse(instance_list_text(view))) {
            digits += std::to_string(r["status"].get<int>());
        }
        return digits;
    }
    // Registry changes noted for the file writer so far.
    static std::uint64_t registry_changes() {
        return shared_file_writer().noted(static_cast<std::size_t>(kept::registry));
    }
    // The instance lists published so far: a marker record sent now arrives after all of them.
    std::size_t published_before_marker() {
        auto marker = std::make_shared<zelto::messaging::raw_event>();
        marker->topic = zelto::messaging::mt{9999};
        const auto before = markers_.seen().size();
        zelto::messaging::evloop::notify(marker);
        EXPECT_TRUE(markers_.wait_for_count(before + 1));
        return lists_.seen().size();
    }
    // What the console wrote while `action` ran and the control requests it queued were sent (a failed
    // request is reported on its host's lane); links' threads may write meanwhile.
    std::string captured(const std::function<void()>& action) {
        ConsoleRecorder console;
        action();
        wait_control_requests();
        return console.text();
    }
    // The status of the first core record with this id, as a digit ("-" when there is none).
    static std::string status_of(const std::string& id) {
        const registry_view view;
        for (const auto& record : view->slaves) {
            if (record->id == id) return std::to_string(static_cast<int>(record->status));
        }
        return "-";
    }

    // The control endpoint's address: the endpoint listens on the fixed port 45000.
    const std::string& host() const { return address_.text(); }

    bus::Probe lists_;
    bus::Probe markers_;
    bus::RegisteredPipe pipe_;
    const LoopbackAddress address_;
};

TEST_F(ControlTest, EachRoutinePostsItsPathAndTheNextListShowsItsStatus) {
    struct Case {
        void (*routine)(const std::string&, const std::string&);
        std::string path;
        std::string status;
        std::uint64_t rewrites;  // of the registry file
    };
    const std::vector<Case> cases{{routine_start, "/start", "3", 0},
                                  {routine_stop, "/stop", "4", 0},
                                  {routine_restart, "/restart", "5", 0},
                                  {routine_kill, "/kill", "6", 1}};
    ControlStandIn endpoint(deployment_.certificates(), host());
    add_core("c1", "127.0.0.1");  // found by id alone: the request names another host
    std::size_t requests = 0;
    for (const auto& c : cases) {
        const auto changes = registry_changes();
        captured([&] { c.routine("c1", host()); });
        const auto request = endpoint.wait_for_request(requests++, std::chrono::seconds(5));
        ASSERT_TRUE(request.has_value()) << c.path;
        EXPECT_EQ(request->method, "POST");
        EXPECT_EQ(request->target, c.path);
        EXPECT_EQ(request->body, R"({"id":"c1"})");
        EXPECT_EQ(request->header("Content-Type"), std::optional<std::string>("application/json"));
        EXPECT_EQ(listed_statuses(), c.status) << c.path;
        EXPECT_EQ(registry_changes() - changes, c.rewrites) << c.path;
    }
    // Only the kill rewrote the file; the request left once the file held it.
    EXPECT_EQ(deployment_.read("dashboard/registry.json"),
              R"([{"host":"127.0.0.1","id":"c1","port":9001,"status":6,"type":2}])");
    wait_files_written();
    EXPECT_EQ(last_statuses(1), "6");  // published after the kill's write
}

TEST_F(ControlTest, AdapterOnlyAndUnknownIdsStillPost) {
    ControlStandIn endpoint(deployment_.certificates(), host());
    add_adapter("a1", host());
    const auto changes = registry_changes();
    captured([&] { routine_start("a1", host()); });
    ASSERT_TRUE(endpoint.wait_for_requests(1, std::chrono::seconds(5)));
    EXPECT_EQ(listed_statuses(), "3");
    {
        const registry_view view;
        EXPECT_EQ(view->adapters[0]->status, slave_status::starting);
    }
    captured([&] { routine_stop("nobody", host()); });
    captured([&] { routine_kill("nobody", host()); });
    ASSERT_TRUE(endpoint.wait_for_requests(3, std::chrono::seconds(5)));
    EXPECT_EQ(endpoint.requests()[1].body, R"({"id":"nobody"})");
    EXPECT_EQ(endpoint.requests()[2].target, "/kill");
    // Nothing is written for a start, nor for a kill that marked nothing; nothing is published by a request.
    wait_files_written();
    EXPECT_EQ(registry_changes(), changes);
    EXPECT_EQ(published_before_marker(), 0u);
}

// A lane that refuses a request (its host has too many waiting): the request changes nothing.
TEST_F(ControlTest, ARequestRefusedAtItsHostsBoundChangesNothing) {
    const auto network = control_sender();
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::size_t sent = 0;
    control_sender() = [&](const std::string&, const nlohmann::json&) {
        std::unique_lock lock(mutex);
        ++sent;
        released_cv.wait(lock, [&] { return released; });
        return nlohmann::json{{"done", true}};
    };
    constexpr std::size_t records = control_lanes::HOST_QUEUE_LIMIT + 16;
    for (std::size_t i = 0; i < records; ++i) add_core("c" + std::to_string(i), host());
    const auto changes = registry_changes();
    ConsoleRecorder console;
    for (std::size_t i = 0; i < records; ++i) routine_kill("c" + std::to_string(i), host());
    wait_files_written();
    // The lane takes the first HOST_QUEUE_LIMIT kills, and one more of the later ones once the first request
    // is under way (whichever comes then): the others mark nothing, in memory or on disk.
    const auto statuses = listed_statuses();
    const auto taken = static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), '6'));
    EXPECT_EQ(statuses.substr(0, control_lanes::HOST_QUEUE_LIMIT), std::string(control_lanes::HOST_QUEUE_LIMIT, '6'));
    EXPECT_LE(taken, control_lanes::HOST_QUEUE_LIMIT + 1);
    std::string on_disk;
    for (const auto& record : nlohmann::json::parse(deployment_.read("dashboard/registry.json")))
        on_disk += std::to_string(record["status"].get<int>());
    EXPECT_EQ(on_disk, statuses);
    EXPECT_LE(registry_changes() - changes, taken);
    EXPECT_NE(console.text().find("not sent and nothing changed: too many control requests wait for \"" + host() +
                                  "\""),
              std::string::npos)
        << console.text();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    wait_control_requests();
    control_sender() = network;
    EXPECT_EQ(sent, taken);
}

TEST_F(ControlTest, FailedRequestsAreReportedAndTheStatusStays) {
    struct Case {
        const char* name;
        std::function<void(ControlStandIn&)> answer;  // null: nothing listens
        std::string expected;
    };
    const std::vector<Case> cases{
        {"nothing listening", nullptr, "UNHANDLED EXCEPTION"},
        {"empty answer", [](ControlStandIn& e) { e.reply_empty(); }, "HTTP server returned empty response"},
        {"not JSON", [](ControlStandIn& e) { e.reply_text("<html>"); }, "ORIGINAL MESSAGE:"},
        {"never answers", [](ControlStandIn& e) { e.reply_never(); }, "UNHANDLED EXCEPTION"},
    };
    add_core("c1", host());
    for (const auto& c : cases) {
        std::unique_ptr<ControlStandIn> endpoint;
        if (c.answer) {
            endpoint = std::make_unique<ControlStandIn>(deployment_.certificates(), host());
            c.answer(*endpoint);
        }
        const auto output = captured([&] { routine_stop("c1", host()); });
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.name << "\n" << output;
        EXPECT_NE(output.find("routine_stop()"), std::string::npos) << c.name << "\n" << output;
        EXPECT_EQ(status_of("c1"), "4") << c.name;
    }
    EXPECT_EQ(listed_statuses(), "4");
}

// A browser may repeat a request at will and an endpoint chooses its answer: the reports of failed and
// refused requests are throttled (a few a second, the rest counted) and quote a bounded part of either.
TEST_F(ControlTest, RepeatedFailuresAreReportedThrottledAndBounded) {
    ControlStandIn endpoint(deployment_.certificates(), host());
    endpoint.reply_text(std::string(100'000, 'z'));
    add_core("c1", host());
    constexpr int REQUESTS = 30;
    const auto start = std::chrono::steady_clock::now();
    const auto output = captured([&] {
        for (int i = 0; i < REQUESTS; ++i) {
            routine_stop("c1", host());
            routine_stop("c1", "bad host/" + std::string(100'000, 'h'));
        }
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const auto allowed = 5u * static_cast<std::size_t>(seconds.count() + 1);
    const auto count = [&](const std::string& part) {
        std::size_t n = 0;
        for (auto at = output.find(part); at != std::string::npos; at = output.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("routine_stop()"), 1u) << output;
    EXPECT_LE(count("routine_stop()"), allowed) << output;
    EXPECT_GE(count("is not a valid host name or address"), 1u) << output;
    EXPECT_LE(count("is not a valid host name or address"), allowed) << output;
    EXPECT_EQ(output.find(std::string(300, 'z')), std::string::npos);
    EXPECT_EQ(output.find(std::string(300, 'h')), std::string::npos);
}

// The bus worker sends no control request itself: a host that never answers holds up only the requests
// to that host, while the records after it, and the requests to other hosts, go on at once.
TEST_F(ControlTest, AnUnansweredRequestHoldsUpNeitherTheBusNorOtherHosts) {
    control_request_options().timeout = std::chrono::seconds(4);
    ControlStandIn hung(deployment_.certificates(), host());
    hung.reply_never();
    const LoopbackAddress other_address;
    ControlStandIn other(deployment_.certificates(), other_address.text());
    add_core("c1", host());
    add_core("c2", other_address.text());
    bus::Probe order;
    bus::RegisteredPipe worker;
    worker->subscribe(zelto::messaging::mt{315}, [&](zelto::messaging::raw_event_ptr record) {
        on_dbd_stop_instance(record);
        order.add("stop " + record->payload.substr(0, 2));
    });
    worker->subscribe(zelto::messaging::mt{9998}, [&](zelto::messaging::raw_event_ptr) { order.add("next record"); });
    const auto stop = [](const std::string& id, const std::string& to) {
        auto record = std::make_shared<zelto::messaging::raw_event>();
        record->topic = zelto::messaging::mt{315};
        record->payload = id + "\x1f" + to;
        return record;
    };
    const auto next = std::make_shared<zelto::messaging::raw_event>();
    next->topic = zelto::messaging::mt{9998};

    ConsoleRecorder console;
    const auto start = std::chrono::steady_clock::now();
    zelto::messaging::evloop::notify(stop("c1", host()));
    ASSERT_TRUE(hung.wait_for_requests(1, std::chrono::seconds(5)));
    // The request hangs; the records after it are handled, and the other host is asked, at once.
    zelto::messaging::evloop::notify(stop("c2", other_address.text()));
    zelto::messaging::evloop::notify(next);
    EXPECT_TRUE(order.wait_for_count(3, std::chrono::seconds(3)));
    EXPECT_TRUE(other.wait_for_requests(1, std::chrono::seconds(3)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, control_request_options().timeout) << "something waited for the hung request";
    EXPECT_EQ(order.seen(), (std::vector<std::string>{"stop c1", "stop c2", "next record"}));
    EXPECT_EQ(console.count("routine_stop()"), 0u) << console.text();  // the hung request has not ended yet
    EXPECT_EQ(status_of("c1"), "4");
    EXPECT_EQ(status_of("c2"), "4");

    // The time-out ends the hung request, which is then reported.
    wait_control_requests();
    EXPECT_GE(std::chrono::steady_clock::now() - start, control_request_options().timeout);
    EXPECT_EQ(console.count("routine_stop()"), 1u) << console.text();
    EXPECT_EQ(other.requests().size(), 1u);
}

// Requests to one host go out in the order they came, even while an earlier one waits for its answer.
TEST_F(ControlTest, RequestsToOneHostKeepTheirOrder) {
    ControlStandIn endpoint(deployment_.certificates(), host());
    add_core("c1", host());
    const std::vector<std::pair<void (*)(const std::string&, const std::string&), std::string>> routines{
        {routine_start, "/start"}, {routine_stop, "/stop"}, {routine_restart, "/restart"}, {routine_kill, "/kill"}};
    captured([&] {
        for (int round = 0; round < 3; ++round) {
            for (const auto& [routine, path] : routines) routine("c1", host());
        }
    });
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 3 * routines.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, routines[i % routines.size()].second) << i;
    }
}

TEST_F(ControlTest, HostThatCouldChangeTheUrlIsNotContacted) {
    ControlStandIn endpoint(deployment_.certificates(), host());
    add_core("c1", host());
    const auto output = captured([&] { routine_start("c1", host() + ":45000/kill#"); });
    EXPECT_NE(output.find("is not a valid host name or address"), std::string::npos) << output;
    EXPECT_EQ(listed_statuses(), "3");
    captured([&] { routine_start("c1", host()); });  // a good one afterwards is the first to arrive
    const auto first = endpoint.wait_for_request(0, std::chrono::seconds(5));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->target, "/start");
    EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST_F(ControlTest, ASenderPutInPlaceOfTheNetworkGetsEveryRequest) {
    const auto network = control_sender();
    // The sender runs on the hosts' lanes; captured() waits for them, so the test's thread reads and
    // sets these only while no request is under way.
    std::vector<std::string> sent;
    bool fail = false;
    control_sender() = [&](const std::string& url, const nlohmann::json& body) {
        sent.push_back(url + " " + body.dump());
        if (fail) throw zelto::exception("refused by the stand-in", "zelto::http::http_post_json()");
        return nlohmann::json{{"done", true}};
    };
    add_core("c1", host());
    captured([&] { routine_kill("c1", host()); });
    wait_files_written();  // a change noted before the writer takes the file's text is folded into its write
    EXPECT_EQ(last_statuses(1), "6");
    fail = true;
    const auto output = captured([&] { routine_restart("c1", "[::1]"); });
    control_sender() = network;

    EXPECT_EQ(sent, (std::vector<std::string>{"https://" + host() + R"(:45000/kill {"id":"c1"})",
                                              R"(https://[::1]:45000/restart {"id":"c1"})"}));
    EXPECT_NE(output.find("refused by the stand-in"), std::string::npos) << output;
    EXPECT_NE(output.find("routine_restart()"), std::string::npos) << output;
    EXPECT_EQ(listed_statuses(), "5");
}

TEST_F(ControlTest, UnregisterRemovesOnlyAnExactMatchAndWritesAndPublishesOnlyWhatItRemoved) {
    add_core("c1", "127.0.0.1");
    add_core("c1", "127.0.0.2");
    add_adapter("c1", "127.0.0.1");
    {
        const registry_view view;
        flush_slaves(view);
    }
    wait_files_written();
    EXPECT_EQ(last_statuses(1), "111");  // the cores, then the adapter
    const auto written = registry_changes_written();

    // No exact match: nothing is removed, nothing written, nothing published.
    routine_unregister("c1", "127.0.0.9");
    wait_files_written();
    EXPECT_EQ(registry_changes_written(), written);
    EXPECT_EQ(nlohmann::json::parse(deployment_.read("dashboard/registry.json")).size(), 3u);
    EXPECT_EQ(published_before_marker(), 1u);
    EXPECT_EQ(registry_records(registry_view{}).size(), 3u);  // all three still registered

    // The core and the adapter on that host go; the file is written, then the list published.
    routine_unregister("c1", "127.0.0.1");
    wait_files_written();
    EXPECT_GT(registry_changes_written(), written);
    EXPECT_EQ(deployment_.read("dashboard/registry.json"),
              R"([{"host":"127.0.0.2","id":"c1","port":9001,"status":1,"type":2}])");
    EXPECT_EQ(last_statuses(2), "1");
    EXPECT_EQ(published_before_marker(), 2u);
}

TEST_F(ControlTest, RequestsFromTheBusReachTheirRoutine) {
    ControlStandIn endpoint(deployment_.certificates(), host());
    add_core("c1", host());
    struct Case {
        int topic;
        std::string path;
    };
    captured([&] {
        for (const auto& c : std::vector<Case>{{314, "/start"}, {315, "/stop"}, {316, "/restart"}, {317, "/kill"}}) {
            auto record = std::make_shared<zelto::messaging::raw_event>();
            record->topic = zelto::messaging::mt{c.topic};
            record->payload = "c1\x1f" + host() + "\x1fignored";
            switch (c.topic) {
                case 314: on_dbd_start_instance(record); break;
                case 315: on_dbd_stop_instance(record); break;
                case 316: on_dbd_restart_instance(record); break;
                default: on_dbd_kill_instance(record); break;
            }
        }
    });
    ASSERT_TRUE(endpoint.wait_for_requests(4, std::chrono::seconds(5)));
    const auto requests = endpoint.requests();
    EXPECT_EQ(requests[0].target, "/start");
    EXPECT_EQ(requests[1].target, "/stop");
    EXPECT_EQ(requests[2].target, "/restart");
    EXPECT_EQ(requests[3].target, "/kill");

    // An empty payload: an empty id and host; nothing is contacted and the error is printed.
    auto empty = std::make_shared<zelto::messaging::raw_event>();
    empty->topic = zelto::messaging::mt{314};
    const auto output = captured([&] { on_dbd_start_instance(empty); });
    EXPECT_NE(output.find("is not a valid host name or address"), std::string::npos) << output;
}

}  // namespace
