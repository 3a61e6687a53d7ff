// The WebSocket side of a connection: accept, read loop, write queue.
#include <chrono>
#include <deque>
#include <mutex>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/ipn_server.hpp"
#include "framework/ipn/ipn_server_connections.hpp"
#include "framework/ipn/server_websocket_session.hpp"

namespace zelto::ipn {

// The network state of one session: the stream, the upgrade request until accept, the read buffer
// and the texts waiting to be written.
struct ServerWebSocketSession::transport {
    transport(tls_stream&& stream, upgrade_request&& upgrade) : ws(std::move(stream)), request(std::move(upgrade)) {}

    websocket::stream<tls_stream> ws;
    upgrade_request request;
    beast::flat_buffer buffer;
    // The front text is being written and stays queued until that write completes, so at most one
    // write is pending at a time.
    std::deque<std::shared_ptr<const std::string>> write_queue;
    std::mutex write_mutex;
    // Touched on the session's strand only.
    bool reading_ended = false;
    // Set when a write fails; on_send then drops every later text.
    bool write_failed = false;
};

// The asynchronous steps of a session, each holding the session alive while it is pending.
struct ServerWebSocketSessionIo {
    using session_ptr = std::shared_ptr<ServerWebSocketSession>;

    // Sets Beast's suggested server time-outs and a Server header naming this version, then
    // completes the upgrade with the stored request.
    static void do_accept(const session_ptr& self) {
        auto& ws = self->transport_->ws;
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "Zelto IPN Server version " + version::as_string());
        }));
        ws.async_accept(self->transport_->request, beast::bind_front_handler(&on_accept, self));
    }

    // On failure no further step is queued, so nothing pending holds the session once this handler
    // returns.
    static void on_accept(const session_ptr& self, beast::error_code ec) {
        if (ec) return;
        self->transport_->request = {};
        // The greeting is queued first: a broadcast can find the session only once it has joined.
        self->send_greeting();
        self->server->session_join(self);
        do_read(self);
    }

    // Each read completes in on_read, which starts the next one, so one read is pending at a time.
    static void do_read(const session_ptr& self) {
        self->transport_->ws.async_read(self->transport_->buffer, beast::bind_front_handler(&on_read, self));
    }

    static void on_read(const session_ptr& self, beast::error_code ec, std::size_t) {
        auto& t = *self->transport_;
        // Any error ends the loop with no further read; the disconnect hooks get an empty reason
        // for a clean close, else "Error <code>: <message>".
        if (ec) {
            t.reading_ended = true;
            const std::string reason =
                ec == websocket::error::closed ? std::string() : "Error " + std::to_string(ec.value()) + ": " + ec.message();
            self->server->run_client_disconnected_hooks(*self, reason);
            return;
        }
        // Copied out so that the buffer can be wiped and emptied before the next read.
        std::string text = beast::buffers_to_string(t.buffer.data());
        // A handshake carries a password: nothing of the text stays in memory once it is handled.
        OPENSSL_cleanse(t.buffer.data().data(), t.buffer.size());
        t.buffer.consume(t.buffer.size());
        // A text that cannot be handled is reported and reading goes on, so one malformed message
        // does not end the session.
        try {
            self->handle_text(text);
        } catch (...) {
            report(*self, text);
        }
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        do_read(self);
    }

    // A text that could not be handled. An IPN text may carry a password, so neither it nor a
    // message quoting it is printed.
    static void report(const ServerWebSocketSession& session, const std::string& text) {
        const std::string where = "zelto::ipn::ServerWebSocketSession::on_read()";
        const std::string from = " from IPN Client " + session.session_id.as_string();
        // Sorts the exception by rethrowing it, so report must be called only from inside a catch
        // block.
        try {
            throw;
        } catch (const zelto::exception& e) {
            // A text starting with '@' is an IPN message: of its exception text only the part
            // before the first '\r' is kept.
            if (text[0] == '@') {
                const std::string message = e.what();
                console::exception(zelto::exception("Malformed IPN message" + from + "\r" +
                                                        message.substr(0, message.find('\r')), ""),
                                   where);
            } else {
                // A bus record keeps the whole exception text and gives the record itself to the
                // exception.
                console::exception(zelto::exception("Malformed bus record" + from + "\r" + e.what(), text, ""), where);
            }
        } catch (const std::exception& e) {
            const std::string kind = text[0] == '@' ? "Malformed IPN message" : "Malformed bus record";
            console::exception(zelto::exception(kind + from + "\r" + e.what(), ""), where);
        } catch (...) {
            console::exception(zelto::exception("Unknown exception" + from, ""), where);
        }
    }

    // Posted by send onto the session's executor. A write starts only if the queue was empty;
    // otherwise the running write chain reaches this text in on_write.
    static void on_send(const session_ptr& self, std::shared_ptr<const std::string> text) {
        auto& t = *self->transport_;
        if (t.reading_ended || t.write_failed) return;
        bool start = false;
        {
            std::lock_guard lock(t.write_mutex);
            t.write_queue.push_back(std::move(text));
            start = t.write_queue.size() == 1;
        }
        if (start) do_write(self);
    }

    static void do_write(const session_ptr& self) {
        auto& t = *self->transport_;
        std::shared_ptr<const std::string> front;
        {
            std::lock_guard lock(t.write_mutex);
            if (t.write_queue.empty()) return;
            front = t.write_queue.front();
        }
        t.ws.text(true);
        // The text stays in the queue, and so alive, until the write completes.
        t.ws.async_write(net::buffer(*front), beast::bind_front_handler(&on_write, self));
    }

    static void on_write(const session_ptr& self, beast::error_code ec, std::size_t) {
        auto& t = *self->transport_;
        bool more = false;
        {
            std::lock_guard lock(t.write_mutex);
            // A failed write ends all writing: the queue is dropped and nothing more is written.
            if (ec) {
                t.write_failed = true;
                t.write_queue.clear();
                return;
            }
            // The completed text leaves the queue only now; the next one, if any, is written.
            t.write_queue.pop_front();
            more = !t.write_queue.empty();
        }
        if (more) do_write(self);
    }
};

// A session starts authenticated when the server has no users.
ServerWebSocketSession::ServerWebSocketSession(Server& owner, std::unique_ptr<transport> connection)
    : server(&owner), authenticated(owner.users.empty()), transport_(std::move(connection)) {}

ServerWebSocketSession::~ServerWebSocketSession() { server->session_leave(this); }

void ServerWebSocketSession::run() { ServerWebSocketSessionIo::do_accept(shared_from_this()); }

// Any thread may call this; the queueing runs on the stream's executor, and the shared text can be
// queued on many sessions without copying it.
void ServerWebSocketSession::send(const std::shared_ptr<const std::string>& text) {
    net::post(transport_->ws.get_executor(),
              [self = shared_from_this(), text] { ServerWebSocketSessionIo::on_send(self, text); });
}

// After run returns, the session is held only by its pending asynchronous steps.
void start_websocket_session(Server* server, tls_stream&& stream, upgrade_request&& request) {
    std::make_shared<ServerWebSocketSession>(*server, std::make_unique<ServerWebSocketSession::transport>(
                                                          std::move(stream), std::move(request)))
        ->run();
}

}  // namespace zelto::ipn
