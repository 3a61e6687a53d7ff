#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

namespace zelto::testing {

// The dashboard binary running on a temporary deployment, started and waited for.
class RunningDashboard {
public:
    // Files to write below the deployment's root before the start, e.g. "dashboard/registry.json".
    explicit RunningDashboard(const std::vector<std::pair<std::string, std::string>>& files = {});
    // Lets the test prepare the deployment (its certificates exist already) before the start. The
    // dashboard runs with the deployment's environment and `environment` over it (e.g. LD_PRELOAD).
    explicit RunningDashboard(const std::function<void(TempDeployment&)>& prepare,
                              const std::map<std::string, std::string>& environment = {});
    ~RunningDashboard();

    TempDeployment& deployment() { return *deployment_; }
    ChildProcess& process() { return *process_; }

    // POSTs `body` to `target` over HTTPS and returns the reply; none when it does not come within
    // `timeout`.
    std::optional<HttpReply> post(const std::string& target, const std::string& body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<HttpReply> get(const std::string& target);
    // A browser connected to the dashboard.
    std::unique_ptr<BrowserStandIn> browser();

private:
    void start(const std::map<std::string, std::string>& environment = {});

    std::unique_ptr<TempDeployment> deployment_;
    std::unique_ptr<ChildProcess> process_;
};

// The wire text of a bus record as a browser or a core sends it.
std::string bus_record_text(int topic, const std::string& sender, const std::string& payload,
                            const std::string& source = "");

// The payload of a received "#" text when its topic is `topic`.
std::optional<std::string> bus_payload(const std::string& text, int topic);

// Waits for the first instance list (topic 308) that satisfies `match` and returns it parsed.
std::optional<nlohmann::json> wait_for_instance_list(const BrowserStandIn& browser,
                                                     const std::function<bool(const nlohmann::json&)>& match,
                                                     std::chrono::milliseconds timeout = 10s);

// An instance list a browser received, with its place among the browser's texts.
struct ListedInstances {
    std::size_t index;
    nlohmann::json list;
};

// Waits for the first instance list from received text number `from` on that satisfies `match`.
std::optional<ListedInstances> wait_for_listed_instances(const BrowserStandIn& browser,
                                                         const std::function<bool(const nlohmann::json&)>& match,
                                                         std::chrono::milliseconds timeout = 10s, std::size_t from = 0);

// A browser that has greeted the dashboard of `deployment` and is ready for its records; none when the
// dashboard did not answer its greeting. A deployment with "users" wants a user's name and password.
std::unique_ptr<BrowserStandIn> ready_browser(const TempDeployment& deployment, const std::string& user = "",
                                              const std::string& password = "");

// The lists (published once a second) a browser must have received over `seconds`: one a second, less
// a few for the passes at either end and one that came late.
inline std::size_t lists_due(double seconds) { return seconds > 3 ? static_cast<std::size_t>(seconds) - 3 : 0; }

}  // namespace zelto::testing
