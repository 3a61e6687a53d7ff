// The server's listening socket: accepts connections, each on a strand of its own, and hands each
// to the TLS detector; refuses connections over the server's cap.
#include <chrono>

#include "framework/common/console.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_io.hpp"

namespace zelto::ipn {

namespace {

using namespace std::chrono_literals;

class ServerBeastListener : public std::enable_shared_from_this<ServerBeastListener> {
public:
    ServerBeastListener(Server& server, IoContexts& contexts, ssl::context& context, ConnectionCount& count)
        : server_(server),
          contexts_(contexts),
          context_(context),
          count_(count),
          acceptor_(net::make_strand(contexts.at(0))),
          retry_timer_(acceptor_.get_executor()) {}

    // Opens, binds and listens; returns what failed, or "" on success.
    std::string open(const tcp::endpoint& endpoint) {
        const auto where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (ec) return "Can't open the listening socket for " + where + "\r" + ec.message();
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (ec) return "Can't set up the listening socket for " + where + "\r" + ec.message();
        acceptor_.bind(endpoint, ec);
        if (ec) return "Can't bind the listening socket to " + where + "\r" + ec.message();
        acceptor_.listen(4096, ec);
        if (ec) return "Can't listen on " + where + "\r" + ec.message();
        return {};
    }

    void run() { do_accept(); }

private:
    void do_accept() {
        next_index_ = contexts_.load.pick();
        acceptor_.async_accept(net::make_strand(contexts_.at(next_index_)),
                               beast::bind_front_handler(&ServerBeastListener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;  // the server is stopping
        if (ec) {
            fail(ec, "Can't accept a connection");
            // Out of descriptors and the like: try again after a pause rather than spin.
            retry_timer_.expires_after(100ms);
            retry_timer_.async_wait(beast::bind_front_handler(&ServerBeastListener::on_retry, shared_from_this()));
            return;
        }
        // Only this strand adds connections, so the count can only have gone down since it was read.
        if (count_.open.load() >= count_.cap) {
            refuse(socket);
        } else {
            cap_reached_ = false;
            // Answers and records go out as they are written, not held back for a delayed acknowledgement.
            socket.set_option(tcp::no_delay(true), ec);
            start_tls_detector(server_, std::move(socket), context_,
                               ConnectionSlot(count_, contexts_.load.open_on(next_index_), next_index_));
        }
        do_accept();
    }

    // Closes a connection over the cap at once; warns once each time the cap is reached.
    void refuse(tcp::socket& socket) {
        if (!cap_reached_) {
            cap_reached_ = true;
            console::warning("Connection from " + peer_text(socket) + " refused: " + std::to_string(count_.cap) +
                                 " connections are open, the most this server takes. Further connections are "
                                 "refused while the count stays at the cap",
                             "zelto::ipn::ServerBeastListener::on_accept()");
        }
        beast::error_code ignored;
        socket.close(ignored);
    }

    void on_retry(beast::error_code ec) {
        if (!ec) do_accept();
    }

    void fail(beast::error_code ec, const std::string& what) {
        if (is_expected_end(ec) || !may_report(report_kind::ACCEPT_FAILURE)) return;
        console::error(what + " on port " + std::to_string(server_.get_port()) + "\r" + ec.message(),
                       "zelto::ipn::ServerBeastListener::on_accept()");
    }

    Server& server_;
    IoContexts& contexts_;
    std::size_t next_index_ = 0;  // the I/O context of the connection being accepted
    ssl::context& context_;
    ConnectionCount& count_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    bool cap_reached_ = false;  // a connection was refused since the count was last below the cap
};

}  // namespace

std::string start_listener(Server& server, IoContexts& contexts, ssl::context& context, ConnectionCount& count,
                           const tcp::endpoint& endpoint) {
    const auto listener = std::make_shared<ServerBeastListener>(server, contexts, context, count);
    auto failure = listener->open(endpoint);
    // From here on the pending accept holds the listener.
    if (failure.empty()) listener->run();
    return failure;
}

}  // namespace zelto::ipn
