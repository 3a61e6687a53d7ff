// The connection of a WebSocket session: accept, read loop, bounded write queue written in batches,
// policy close. What the session does with the texts is in server_websocket_session.cpp.
#include <openssl/crypto.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "framework/common/console.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/server/gather_write_stream.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_io.hpp"
#include "framework/ipn/server/server_websocket_session.hpp"

namespace zelto::ipn {

namespace {

using namespace std::chrono_literals;

// How long a session closed for its queue may take to say goodbye before its socket is closed.
constexpr auto POLICY_CLOSE_DEADLINE = 5s;
// Bytes of queued texts that one write takes at most (at least one text, whatever its size).
constexpr std::size_t BATCH_BYTES = 256 * 1024;

}  // namespace

struct ServerWebSocketSession::connection {
    connection(tls_stream&& stream, upgrade_request&& upgrade, std::string peer_address, ConnectionSlot&& counted)
        : ws(std::move(stream)),
          request(std::move(upgrade)),
          peer(std::move(peer_address)),
          slot(std::move(counted)),
          close_timer(ws.get_executor()),
          wait_timer(ws.get_executor()) {}

    websocket::stream<GatherWriteStream<tls_stream>> ws;
    upgrade_request request;
    const std::string peer;  // address and port, for reports
    ConnectionSlot slot;
    beast::flat_buffer buffer;

    // What send() hands over from any thread.
    std::mutex queue_mutex;                                // guards the members up to the next comment
    std::deque<std::shared_ptr<const std::string>> queue;  // texts not yet written, front first
    std::size_t queued_bytes = 0;                          // bytes of `queue` and of the write in flight
    bool flush_posted = false;                             // an on_send is on its way to the strand
    bool over_bound = false;                               // the queue went over its bound: the session is being closed
    bool closed_for_sends = false;  // nothing more is queued: reading ended, a write failed, or over the bound

    // Touched on the session's strand only.
    std::vector<std::shared_ptr<const std::string>> writing;  // the texts of the write in flight
    bool policy_closing = false;
    net::steady_timer close_timer;  // bounds the policy close
    net::steady_timer wait_timer;   // wait_until()
};

ServerWebSocketSession::ServerWebSocketSession(Server& owner, std::unique_ptr<connection> accepted)
    : server(&owner), authenticated(owner.users.empty()), io(std::move(accepted)) {}

ServerWebSocketSession::~ServerWebSocketSession() { server->session_leave(this); }

void ServerWebSocketSession::run() { do_accept(); }

void ServerWebSocketSession::do_accept() {
    // An idle session holds no OpenSSL record buffers (the TLS stream keeps them by default, for the
    // HTTPS answers that came before).
    SSL_set_mode(io->ws.next_layer().next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
    io->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    io->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "Zelto IPN Server version " + version::as_string());
    }));
    io->ws.read_message_max(Server::MESSAGE_LIMIT);
    // One frame per text, whatever its size: texts in front of a write are framed the same way.
    io->ws.auto_fragment(false);
    io->ws.async_accept(io->request, beast::bind_front_handler(&ServerWebSocketSession::on_accept, shared_from_this()));
}

void ServerWebSocketSession::on_accept(error_code ec) {
    if (ec) {
        fail(ec, "The WebSocket handshake");
        return;
    }
    io->request = {};
    // The greeting is queued first: a broadcast can find the session only once it has joined.
    send_greeting();
    server->session_join(shared_from_this());
    do_read();
}

void ServerWebSocketSession::do_read() {
    io->ws.async_read(io->buffer, beast::bind_front_handler(&ServerWebSocketSession::on_read, shared_from_this()));
}

void ServerWebSocketSession::on_read(error_code ec, std::size_t) {
    if (ec) {
        {
            std::lock_guard lock(io->queue_mutex);
            io->closed_for_sends = true;
            io->queue.clear();
        }
        io->close_timer.cancel();
        io->wait_timer.cancel();
        fail(ec, "Reading");
        const std::string reason = ec == websocket::error::closed
                                       ? std::string()
                                       : "Error " + std::to_string(ec.value()) + ": " + ec.message();
        server->run_client_disconnected_hooks(*this, reason);
        return;
    }
    std::string text = beast::buffers_to_string(io->buffer.data());
    // A handshake carries a password: nothing of the text stays in memory once it is handled.
    OPENSSL_cleanse(io->buffer.data().data(), io->buffer.size());
    io->buffer.consume(io->buffer.size());
    // Browsers send little and seldom: an idle session holds no read buffer.
    io->buffer.shrink_to_fit();
    bool read_on = true;
    try {
        read_on = handle_text(text);
    } catch (...) {
        report_bad_text(text);
    }
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    if (read_on && may_read_on()) do_read();
}

void ServerWebSocketSession::send(const std::shared_ptr<const std::string>& text) {
    if (queue_text(text)) flush();
}

bool ServerWebSocketSession::queue_text(const std::shared_ptr<const std::string>& text) {
    std::lock_guard lock(io->queue_mutex);
    if (io->closed_for_sends) return false;
    io->queue.push_back(text);
    io->queued_bytes += text->size();
    if (io->queued_bytes > server->send_queue_limit) {
        // Let the memory go at once; the strand closes the session.
        io->over_bound = true;
        io->closed_for_sends = true;
        io->queue.clear();
    }
    // One hand-over to the strand carries every text queued until it runs.
    const bool flush_needed = !io->flush_posted;
    io->flush_posted = true;
    return flush_needed;
}

std::size_t ServerWebSocketSession::io_index() const { return io->slot.io_index(); }

void ServerWebSocketSession::flush() {
    net::dispatch(io->ws.get_executor(),
                  beast::bind_front_handler(&ServerWebSocketSession::on_send, shared_from_this()));
}

void ServerWebSocketSession::on_send() {
    bool over_bound = false;
    std::size_t held = 0;
    {
        std::lock_guard lock(io->queue_mutex);
        io->flush_posted = false;
        over_bound = io->over_bound;
        held = io->queued_bytes;
    }
    if (over_bound) {
        do_policy_close(held);
    } else if (io->writing.empty()) {
        do_write();
    }
}

void ServerWebSocketSession::do_write() {
    {
        std::lock_guard lock(io->queue_mutex);
        std::size_t bytes = 0;
        while (!io->queue.empty() && (io->writing.empty() || bytes + io->queue.front()->size() <= BATCH_BYTES)) {
            bytes += io->queue.front()->size();
            io->writing.push_back(std::move(io->queue.front()));
            io->queue.pop_front();
        }
    }
    if (io->writing.empty()) return;
    // Every text but the last goes as a whole frame in front of the last, which the WebSocket stream
    // writes: the batch costs one write. `writing` keeps the texts alive until it completes.
    for (std::size_t i = 0; i + 1 < io->writing.size(); ++i) io->ws.next_layer().append_text_frame(*io->writing[i]);
    io->ws.text(true);
    io->ws.async_write(net::buffer(*io->writing.back()),
                       beast::bind_front_handler(&ServerWebSocketSession::on_write, shared_from_this()));
}

void ServerWebSocketSession::on_write(error_code ec, std::size_t) {
    std::size_t written = 0;
    for (const auto& text : io->writing) written += text->size();
    io->writing.clear();
    bool flush_coming = false;
    {
        std::lock_guard lock(io->queue_mutex);
        io->queued_bytes -= written;
        if (ec) {
            io->closed_for_sends = true;
            io->queue.clear();
        }
        flush_coming = io->flush_posted;
    }
    if (ec) {
        io->ws.next_layer().discard_pending();
        // The failure shows when the next read fails, which runs the disconnected hooks.
        fail(ec, "Writing");
        return;
    }
    // Texts queued since the write began go now, unless a flush is on its way for them: a broadcast's
    // texts wait for their hand-over, which gathers the texts that follow them into the same write.
    if (!io->policy_closing && !flush_coming) do_write();
}

void ServerWebSocketSession::do_policy_close(std::size_t held) {
    if (io->policy_closing) return;
    io->policy_closing = true;
    if (may_report(report_kind::SLOW_READER)) {
        console::warning("IPN Client " + session_id.as_string() + " at " + io->peer +
                             " does not read what it is sent: " + std::to_string(held) +
                             " bytes are waiting, more than the " + std::to_string(server->send_queue_limit) +
                             " a session may hold. The session is closed (policy)",
                         "zelto::ipn::ServerWebSocketSession::send()");
    }
    io->ws.async_close(websocket::close_code::policy_error,
                       beast::bind_front_handler(&ServerWebSocketSession::on_policy_close, shared_from_this()));
    // A peer that reads nothing takes no close frame either: its socket is closed after a while.
    io->close_timer.expires_after(POLICY_CLOSE_DEADLINE);
    io->close_timer.async_wait(
        beast::bind_front_handler(&ServerWebSocketSession::on_close_deadline, shared_from_this()));
}

void ServerWebSocketSession::on_policy_close(error_code ec) {
    if (ec) fail(ec, "Closing");
}

void ServerWebSocketSession::on_close_deadline(error_code ec) {
    if (ec) return;  // cancelled: the session ended first
    beast::error_code ignored;
    beast::get_lowest_layer(io->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(io->ws).close();
}

void ServerWebSocketSession::wait_until(std::chrono::steady_clock::time_point when, std::function<void()> then) {
    io->wait_timer.expires_at(when);
    io->wait_timer.async_wait([self = shared_from_this(), then = std::move(then)](beast::error_code ec) {
        if (!ec) then();
    });
}

void ServerWebSocketSession::post_to_strand(std::function<void()> then) {
    net::post(io->ws.get_executor(), [self = shared_from_this(), then = std::move(then)] { then(); });
}

void ServerWebSocketSession::fail(error_code ec, const std::string& what) const {
    if (is_expected_end(ec) || !may_report(report_kind::CONNECTION_ERROR)) return;
    console::error(what + " failed for IPN Client " + session_id.as_string() + " at " + io->peer + "\r" + ec.message(),
                   "zelto::ipn::ServerWebSocketSession");
}

void start_websocket_session(Server& server, tls_stream&& stream, upgrade_request&& request, std::string peer,
                             ConnectionSlot&& slot) {
    std::make_shared<ServerWebSocketSession>(
        server, std::make_unique<ServerWebSocketSession::connection>(std::move(stream), std::move(request),
                                                                     std::move(peer), std::move(slot)))
        ->run();
}

}  // namespace zelto::ipn
