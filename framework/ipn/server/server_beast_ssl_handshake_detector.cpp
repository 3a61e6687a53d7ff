// The first step of every accepted connection: read its first bytes and tell a TLS handshake from
// anything else.
#include <chrono>

#include "framework/common/console.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_io.hpp"

namespace zelto::ipn {

namespace {

using namespace std::chrono_literals;

class ServerBeastSSLHandshakeDetector : public std::enable_shared_from_this<ServerBeastSSLHandshakeDetector> {
public:
    ServerBeastSSLHandshakeDetector(Server& server, tcp::socket&& socket, ssl::context& context)
        : server_(server), stream_(std::move(socket)), context_(context) {}

    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&ServerBeastSSLHandshakeDetector::on_run, shared_from_this()));
    }

private:
    void on_run() {
        stream_.expires_after(30s);
        beast::async_detect_ssl(stream_, buffer_,
                                beast::bind_front_handler(&ServerBeastSSLHandshakeDetector::on_detect, shared_from_this()));
    }

    void on_detect(beast::error_code ec, bool is_tls) {
        if (ec) return;  // time-out or a peer that went away: dropped silently
        if (is_tls) {
            start_http_session(server_, std::move(stream_), context_, std::move(buffer_));
            return;
        }
        console::warning("Plain HTTP request", "WARNING");
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    Server& server_;
    beast::tcp_stream stream_;
    ssl::context& context_;
    beast::flat_buffer buffer_;
};

}  // namespace

void start_tls_detector(Server& server, tcp::socket&& socket, ssl::context& context) {
    std::make_shared<ServerBeastSSLHandshakeDetector>(server, std::move(socket), context)->run();
}

}  // namespace zelto::ipn
