#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelto::testing {

using namespace std::chrono_literals;

// One HTTP response as a test client read it.
struct HttpReply {
    unsigned status = 0;
    unsigned version = 0;
    std::map<std::string, std::string> fields;  // names as sent
    std::string body;
    bool keep_alive = false;
};

// An HTTPS client on one connection, sending raw request bytes and reading responses, for the
// cases a well-behaved client library would not make (pipelining, bodies over the limit).
class HttpsTestClient {
public:
    enum class Tls { v1_3, v1_2_only };

    // Connects and completes the TLS handshake trusting `ca_file`; throws std::runtime_error on failure.
    HttpsTestClient(const std::string& host, int port, const std::filesystem::path& ca_file, Tls tls = Tls::v1_3,
                    std::chrono::milliseconds timeout = 10s);
    ~HttpsTestClient();
    HttpsTestClient(const HttpsTestClient&) = delete;
    HttpsTestClient& operator=(const HttpsTestClient&) = delete;

    // Writes the bytes as they are; false when the write fails (the server closed the connection).
    bool send_raw(const std::string& bytes, std::chrono::milliseconds timeout = 10s);
    // Reads one response; none when the connection ends or the time runs out first. An answer to a
    // HEAD request carries no body whatever its "Content-Length": say so with `to_head`.
    std::optional<HttpReply> read_response(std::chrono::milliseconds timeout = 10s, bool to_head = false);
    // Every byte the server sends until it ends the connection or the time runs out.
    std::string read_raw(std::chrono::milliseconds timeout = 10s);
    // Waits until the server ends the connection; true when it did within the time.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    // The protocol the handshake agreed on, e.g. "TLSv1.3".
    std::string protocol() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// True when a TLS handshake with the server succeeds for a client limited to `tls`.
bool tls_handshake_succeeds(const std::string& host, int port, const std::filesystem::path& ca_file,
                            HttpsTestClient::Tls tls, std::chrono::milliseconds timeout = 10s);

// Sends `bytes` over plain TCP and collects what comes back until the server closes the
// connection or the time runs out. `closed` tells which of the two happened.
struct PlainExchange {
    std::string received;
    bool closed = false;
};
PlainExchange plain_tcp_exchange(const std::string& host, int port, const std::string& bytes,
                                 std::chrono::milliseconds timeout = 10s);

// A request text with the given parts, ending with the blank line and the body.
std::string http_request_text(const std::string& method, const std::string& target, bool keep_alive = true,
                              const std::string& body = "", const std::string& extra_fields = "");

}  // namespace zelto::testing
