// The connection of a WebSocket session: accept, read loop, write queue. What the session does with
// the texts is in server_websocket_session.cpp.
#include <openssl/crypto.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "framework/common/console.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_io.hpp"
#include "framework/ipn/server/server_websocket_session.hpp"

namespace zelto::ipn {

struct ServerWebSocketSession::connection {
    connection(tls_stream&& stream, upgrade_request&& upgrade, std::string peer_address)
        : ws(std::move(stream)), request(std::move(upgrade)), peer(std::move(peer_address)) {}

    websocket::stream<tls_stream> ws;
    upgrade_request request;
    const std::string peer;  // address and port, for reports
    beast::flat_buffer buffer;
    std::deque<std::shared_ptr<const std::string>> write_queue;
    std::mutex write_mutex;  // guards write_queue
    // Touched on the session's strand only.
    bool reading_ended = false;
    bool write_failed = false;
};

ServerWebSocketSession::ServerWebSocketSession(Server& owner, std::unique_ptr<connection> accepted)
    : server(&owner), authenticated(owner.users.empty()), io(std::move(accepted)) {}

ServerWebSocketSession::~ServerWebSocketSession() { server->session_leave(this); }

void ServerWebSocketSession::run() { do_accept(); }

void ServerWebSocketSession::do_accept() {
    io->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    io->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "Zelto IPN Server version " + version::as_string());
    }));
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
        io->reading_ended = true;
        fail(ec, "Reading");
        const std::string reason =
            ec == websocket::error::closed ? std::string() : "Error " + std::to_string(ec.value()) + ": " + ec.message();
        server->run_client_disconnected_hooks(*this, reason);
        return;
    }
    std::string text = beast::buffers_to_string(io->buffer.data());
    // A handshake carries a password: nothing of the text stays in memory once it is handled.
    OPENSSL_cleanse(io->buffer.data().data(), io->buffer.size());
    io->buffer.consume(io->buffer.size());
    try {
        handle_text(text);
    } catch (...) {
        report_bad_text(text);
    }
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    do_read();
}

void ServerWebSocketSession::send(const std::shared_ptr<const std::string>& text) {
    net::post(io->ws.get_executor(),
              beast::bind_front_handler(&ServerWebSocketSession::on_send, shared_from_this(), text));
}

void ServerWebSocketSession::on_send(std::shared_ptr<const std::string> text) {
    if (io->reading_ended || io->write_failed) return;
    bool start = false;
    {
        std::lock_guard lock(io->write_mutex);
        io->write_queue.push_back(std::move(text));
        start = io->write_queue.size() == 1;
    }
    if (start) do_write();
}

void ServerWebSocketSession::do_write() {
    std::shared_ptr<const std::string> front;
    {
        std::lock_guard lock(io->write_mutex);
        if (io->write_queue.empty()) return;
        front = io->write_queue.front();
    }
    io->ws.text(true);
    // The text stays in the queue, and so alive, until the write completes.
    io->ws.async_write(net::buffer(*front),
                       beast::bind_front_handler(&ServerWebSocketSession::on_write, shared_from_this()));
}

void ServerWebSocketSession::on_write(error_code ec, std::size_t) {
    if (ec) {
        {
            std::lock_guard lock(io->write_mutex);
            io->write_failed = true;
            io->write_queue.clear();
        }
        fail(ec, "Writing");
        return;
    }
    bool more = false;
    {
        std::lock_guard lock(io->write_mutex);
        io->write_queue.pop_front();
        more = !io->write_queue.empty();
    }
    if (more) do_write();
}

void ServerWebSocketSession::fail(error_code ec, const std::string& what) const {
    if (is_expected_end(ec)) return;
    console::error(what + " failed for IPN Client " + session_id.as_string() + " at " + io->peer + "\r" + ec.message(),
                   "zelto::ipn::ServerWebSocketSession");
}

void start_websocket_session(Server& server, tls_stream&& stream, upgrade_request&& request, std::string peer) {
    std::make_shared<ServerWebSocketSession>(server, std::make_unique<ServerWebSocketSession::connection>(
                                                         std::move(stream), std::move(request), std::move(peer)))
        ->run();
}

}  // namespace zelto::ipn
