#include "tests/support/running_dashboard.hpp"

#include <signal.h>

#include <stdexcept>

#include "tests/support/core_stand_in.hpp"

namespace zelto::testing {

namespace {
// start() waits up to 30 seconds for this text from the child and throws if it does not appear.
const char* const STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
}

RunningDashboard::RunningDashboard(const std::vector<std::pair<std::string, std::string>>& files)
    : deployment_(std::make_unique<TempDeployment>()) {
    for (const auto& [path, content] : files) deployment_->write(path, content);
    start();
}

RunningDashboard::RunningDashboard(const std::function<void(TempDeployment&)>& prepare,
                                   const std::map<std::string, std::string>& environment)
    : deployment_(std::make_unique<TempDeployment>()) {
    prepare(*deployment_);
    start(environment);
}

void RunningDashboard::start(const std::map<std::string, std::string>& environment) {
    auto full = deployment_->environment();
    // The caller's entries replace the deployment's entries with the same key, and all other
    // entries are kept.
    for (const auto& [key, value] : environment) full[key] = value;
    process_ = std::make_unique<ChildProcess>(dashboard_binary(), std::vector<std::string>{}, full);
    // A failed start throws with the child's output so far. The destructor then never runs, but
    // the members built so far are still destroyed, so the temporary folder is removed.
    if (!process_->wait_for(STARTED, 30s)) {
        throw std::runtime_error("the dashboard did not start:\n" + process_->output());
    }
}

RunningDashboard::~RunningDashboard() {
    // process_ is never null here, because a constructor that did not start the child threw.
    process_->send_signal(SIGTERM);
    process_->wait_exit(10s);
}

std::optional<HttpReply> RunningDashboard::post(const std::string& target, const std::string& body,
                                                std::chrono::milliseconds timeout) {
    // Each call opens a new TLS connection that trusts only the deployment's CA. A refused
    // connection or a failed handshake throws from the client's constructor instead of returning
    // none.
    HttpsTestClient client("127.0.0.1", deployment_->port(), deployment_->certificates().ca_file());
    if (!client.send_raw(http_request_text("POST", target, false, body))) return std::nullopt;
    return client.read_response(timeout);
}

std::optional<HttpReply> RunningDashboard::get(const std::string& target) {
    HttpsTestClient client("127.0.0.1", deployment_->port(), deployment_->certificates().ca_file());
    if (!client.send_raw(http_request_text("GET", target, false))) return std::nullopt;
    return client.read_response();
}

std::unique_ptr<BrowserStandIn> RunningDashboard::browser() {
    return std::make_unique<BrowserStandIn>("127.0.0.1", deployment_->port(), deployment_->certificates().ca_file());
}

std::string bus_record_text(int topic, const std::string& sender, const std::string& payload,
                            const std::string& source) {
    // For example, topic 5, sender "b", payload "p" and an empty source give "#5", byte 0x1C, "b",
    // 0x1C, "p", 0x1C, so the last separator is present even when the source is empty.
    return "#" + std::to_string(topic) + "\x1C" + sender + "\x1C" + payload + "\x1C" + source;
}

std::optional<std::string> bus_payload(const std::string& text, int topic) {
    const std::string prefix = "#" + std::to_string(topic) + "\x1C";
    // The prefix includes the separator, so topic 30 does not match a record of topic 308.
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    const auto sender_end = text.find('\x1C', prefix.size());
    if (sender_end == std::string::npos) return std::nullopt;
    const auto payload_end = text.find('\x1C', sender_end + 1);
    // The payload runs from after the sender's separator up to the next separator, or to the end
    // of the text when no source field follows.
    return text.substr(sender_end + 1,
                       payload_end == std::string::npos ? std::string::npos : payload_end - sender_end - 1);
}

std::optional<nlohmann::json> wait_for_instance_list(const BrowserStandIn& browser,
                                                     const std::function<bool(const nlohmann::json&)>& match,
                                                     std::chrono::milliseconds timeout) {
    auto listed = wait_for_listed_instances(browser, match, timeout);
    if (!listed) return std::nullopt;
    // The list's position among the received texts is dropped.
    return std::move(listed->list);
}

std::optional<ListedInstances> wait_for_listed_instances(const BrowserStandIn& browser,
                                                         const std::function<bool(const nlohmann::json&)>& match,
                                                         std::chrono::milliseconds timeout, std::size_t from) {
    nlohmann::json found;
    // The matcher stores a parsed list in `found` only when it also returns true, so `found` holds
    // the matching list.
    const int index = browser.wait_for_text(
        [&](const std::string& text) {
            const auto payload = bus_payload(text, 308);
            if (!payload) return false;
            // With exceptions off, bad JSON gives a discarded value instead of throwing.
            auto list = nlohmann::json::parse(*payload, nullptr, false);
            if (list.is_discarded() || !match(list)) return false;
            found = std::move(list);
            return true;
        },
        timeout, from);
    if (index < 0) return std::nullopt;
    return ListedInstances{static_cast<std::size_t>(index), std::move(found)};
}

std::unique_ptr<BrowserStandIn> ready_browser(const TempDeployment& deployment, const std::string& user,
                                              const std::string& password) {
    auto browser =
        std::make_unique<BrowserStandIn>("127.0.0.1", deployment.port(), deployment.certificates().ca_file());
    // The greeting carries the user and password, which are empty by default. The browser counts
    // as ready only after the dashboard sends the text numbered 2 and the browser sends one back.
    browser->send(ipn_text(1, us_list({"5", "browser", "1", user, password})));
    if (browser->wait_for_text(ipn_text(2, "")) < 0) return nullptr;
    browser->send(ipn_text(2, ""));
    return browser;
}

}  // namespace zelto::testing
