#pragma once
// Network types shared by the server's I/O files (server_runtime.cpp, server_beast_listener.cpp,
// server_beast_ssl_handshake_detector.cpp, server_http_session.cpp, server_websocket_session_io.cpp).
// Only those files include this header: it brings in Asio, Asio SSL and Beast.

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/common/report_throttle.hpp"
#include "framework/ipn/server/io_thread_load.hpp"
#include "framework/ipn/server/tls_socket_stream.hpp"

namespace zelto::ipn {

class Server;

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using tls_stream = TlsSocketStream;
using upgrade_request = http::request<http::string_body>;

// True for the ways a connection ends without anything being wrong: the peer closed it or went
// away, a deadline passed, or the server is stopping. Each I/O file's fail() reports every other
// error and stays silent on these.
inline bool is_expected_end(const beast::error_code& ec) {
    return ec == net::error::operation_aborted || ec == beast::error::timeout || ec == ssl::error::stream_truncated ||
           ec == websocket::error::closed || ec == http::error::end_of_stream || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::not_connected;
}

// The kinds of report that outside input causes, each throttled on its own (commons::report_throttle):
// a few per second are printed, the rest counted in one summary line per second.
namespace report_kind {
inline const std::string FAILED_TLS_HANDSHAKE = "failed TLS handshake";
inline const std::string PLAIN_HTTP = "plain HTTP request";
inline const std::string REFUSED_REQUEST = "refused request";
inline const std::string CONNECTION_ERROR = "connection error";
inline const std::string ACCEPT_FAILURE = "accept failure";
inline const std::string SLOW_READER = "slow reader";
}  // namespace report_kind

// Whether a report of `kind` may be printed now (otherwise it is counted for the summary).
inline bool may_report(const std::string& kind) { return commons::report_throttle::instance().allow(kind); }

// The peer's address and port as text ("127.0.0.1:50412") for reports.
inline std::string peer_text(const tcp::socket& socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "an unknown peer";
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

// The open connections of a server and the most it takes.
struct ConnectionCount {
    explicit ConnectionCount(std::size_t most) : cap(most) {}
    const std::size_t cap;
    std::atomic<std::size_t> open{0};
};

// One open connection, counted while the slot lives, in all and on its I/O thread; handed on from
// step to step of the connection. It also names that I/O thread (the index of its I/O context).
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionCount& count, std::atomic<std::size_t>& on_thread, std::size_t io_index)
        : count_(&count), on_thread_(&on_thread), io_index_(io_index) {
        count_->open.fetch_add(1);
        on_thread_->fetch_add(1);
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)),
          on_thread_(std::exchange(other.on_thread_, nullptr)),
          io_index_(other.io_index_) {}
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::exchange(other.count_, nullptr);
            on_thread_ = std::exchange(other.on_thread_, nullptr);
            io_index_ = other.io_index_;
        }
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

    std::size_t io_index() const { return io_index_; }

private:
    void release() {
        if (count_ != nullptr) count_->open.fetch_sub(1);
        if (on_thread_ != nullptr) on_thread_->fetch_sub(1);
        count_ = nullptr;
        on_thread_ = nullptr;
    }

    ConnectionCount* count_ = nullptr;
    std::atomic<std::size_t>* on_thread_ = nullptr;
    std::size_t io_index_ = 0;
};

// The server's I/O contexts, one per I/O thread, each run by that thread alone. A connection stays
// on one of them from accept to close, so its reads, writes and timers complete on the thread that
// started them: an I/O context shared by all the threads would wake another thread for nearly every
// completion, which costs more than the work. `load` places new connections (IoThreadLoad).
class IoContexts {
public:
    explicit IoContexts(std::size_t count) : load(count) {
        for (std::size_t i = 0; i < load.threads(); ++i) {
            contexts_.push_back(std::make_unique<net::io_context>(1));
            // A context without a connection yet has nothing to do: its thread runs it until it is stopped.
            guards_.push_back(net::make_work_guard(*contexts_.back()));
        }
    }
    std::size_t size() const { return contexts_.size(); }
    net::io_context& at(std::size_t index) { return *contexts_[index % contexts_.size()]; }

    // First, so that it outlives the contexts, whose connections count themselves in it until destroyed.
    IoThreadLoad load;

private:
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
};

// The connection's steps hand it on: listener -> TLS detector -> HTTPS session -> WebSocket session.

// Accepts connections on `endpoint` while fewer than `count.cap` are open, each on the I/O context
// that contexts.load picks (server_beast_listener.cpp). Returns what failed, or "" once the listener
// is accepting.
std::string start_listener(Server& server, IoContexts& contexts, ssl::context& context, ConnectionCount& count,
                           const tcp::endpoint& endpoint);

// Tells a TLS handshake from anything else on a new connection (server_beast_ssl_handshake_detector.cpp).
void start_tls_detector(Server& server, tcp::socket&& socket, ssl::context& context, ConnectionSlot&& slot);

// Starts the HTTPS session of a connection whose first bytes (in `buffer`) open a TLS handshake
// (server_http_session.cpp).
void start_http_session(Server& server, beast::tcp_stream&& stream, ssl::context& context, beast::flat_buffer&& buffer,
                        std::string peer, ConnectionSlot&& slot);

// Hands a TLS stream that carried a WebSocket upgrade request over to a new WebSocket session
// (server_websocket_session_io.cpp).
void start_websocket_session(Server& server, tls_stream&& stream, upgrade_request&& request, std::string peer,
                             ConnectionSlot&& slot);

}  // namespace zelto::ipn
