#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_ca.hpp"

namespace zelto::testing {

// Stands in for the control endpoint that runs on each instance's host: an HTTPS server on one
// 127.0.0.x address that records every request and answers as the test tells it to.
class ControlStandIn {
public:
    static constexpr unsigned short DEFAULT_PORT = 45000;

    struct Request {
        std::string method;                                        // "POST"
        std::string target;                                        // "/start"
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        std::string body;

        // The value of the first header of that name (case-insensitive); nullopt when absent.
        std::optional<std::string> header(const std::string& name) const;
        std::size_t header_count(const std::string& name) const;
    };

    // Starts listening on address:port at once, presenting certs' chain and key.
    // Throws std::runtime_error when the address cannot be bound.
    ControlStandIn(const TestCertificates& certs, const std::string& address, unsigned short port = DEFAULT_PORT);
    // Stops the server and drops every connection, including those held unanswered.
    ~ControlStandIn();
    ControlStandIn(const ControlStandIn&) = delete;
    ControlStandIn& operator=(const ControlStandIn&) = delete;

    // How later requests are answered. The default is {"done":true} with status 200.
    void reply_json(const nlohmann::json& body, unsigned status = 200);
    void reply_empty(unsigned status = 200);
    void reply_text(const std::string& body, unsigned status = 200);  // sent as text/plain
    void reply_never();  // reads the request, records it, then holds the connection open

    const std::string& address() const;
    unsigned short port() const;
    // "https://<address>:<port>"
    std::string base_url() const;

    // Every request recorded so far, in arrival order.
    std::vector<Request> requests() const;
    // Waits until `count` requests have been recorded or `timeout` passes; true when they have.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits for the request number `index` (0 = first) and returns it; nullopt on time-out.
    std::optional<Request> wait_for_request(std::size_t index, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::testing
