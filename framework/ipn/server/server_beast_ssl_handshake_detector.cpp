// The first step of every accepted connection: read its first bytes and tell a TLS handshake from
// anything else.
#include <chrono>

#include "framework/common/console.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_io.hpp"

namespace zelto::ipn {

namespace {

// Owns a freshly accepted socket, its connection slot and the bytes it reads, until it hands them
// all to the HTTPS session or closes the connection; each pending operation keeps it alive through
// shared_from_this().
class ServerBeastSSLHandshakeDetector : public std::enable_shared_from_this<ServerBeastSSLHandshakeDetector> {
public:
    // peer_ is declared before stream_, so it is read from the socket before the socket moves into
    // the stream; reordering those fields would break this.
    ServerBeastSSLHandshakeDetector(Server& server, tcp::socket&& socket, ssl::context& context, ConnectionSlot&& slot)
        : server_(server),
          peer_(peer_text(socket)),
          stream_(std::move(socket)),
          context_(context),
          slot_(std::move(slot)) {}

    void run() {
        // Starts on the connection's own strand, so every later step runs there.
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&ServerBeastSSLHandshakeDetector::on_run, shared_from_this()));
    }

private:
    void on_run() {
        // A peer that sends nothing within the request timeout ends detection with an error.
        stream_.expires_after(server_.request_timeout);
        beast::async_detect_ssl(stream_, buffer_,
                                beast::bind_front_handler(&ServerBeastSSLHandshakeDetector::on_detect,
                                                          shared_from_this()));
    }

    void on_detect(beast::error_code ec, bool is_tls) {
        if (ec) {
            fail(ec, "TLS detection");
            return;
        }
        if (is_tls) {
            // The bytes already read go along, since they start the TLS handshake.
            start_http_session(server_, std::move(stream_), context_, std::move(buffer_), std::move(peer_),
                               std::move(slot_));
            return;
        }
        if (may_report(report_kind::PLAIN_HTTP)) console::warning("Plain HTTP request", "WARNING");
        // Anything that is not TLS is closed without an answer; a shutdown error is ignored.
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    void fail(beast::error_code ec, const std::string& what) {
        if (is_expected_end(ec) || !may_report(report_kind::CONNECTION_ERROR)) return;
        console::error(what + " failed for " + peer_ + "\r" + ec.message(),
                       "zelto::ipn::ServerBeastSSLHandshakeDetector::on_detect()");
    }

    Server& server_;
    std::string peer_;
    beast::tcp_stream stream_;
    ssl::context& context_;
    ConnectionSlot slot_;
    beast::flat_buffer buffer_;
};

}  // namespace

void start_tls_detector(Server& server, tcp::socket&& socket, ssl::context& context, ConnectionSlot&& slot) {
    std::make_shared<ServerBeastSSLHandshakeDetector>(server, std::move(socket), context, std::move(slot))->run();
}

}  // namespace zelto::ipn
