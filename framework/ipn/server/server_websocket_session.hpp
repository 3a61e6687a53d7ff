#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "framework/common/codes.hpp"
#include "framework/common/uid.hpp"

namespace zelto::ipn {

class RawEvent;
class Server;

// One IPN WebSocket connection accepted by the server: greets the peer, authenticates it, hands
// its bus records to the event bus and its IPN messages to the server's subscriptions, and
// carries the server's broadcasts to it.
//
// Two halves, one class: what the session does with the peer's texts is in
// server_websocket_session.cpp; its connection (accept, read loop, write queue) is in
// server_websocket_session_io.cpp, the only half that includes the network headers. The stream
// and the buffers live behind `io`, so handlers and hooks can use sessions without them.
//
// Threads: everything but send() runs on the session's strand on the server's I/O threads.
class ServerWebSocketSession : public std::enable_shared_from_this<ServerWebSocketSession> {
public:
    struct connection;  // defined in the I/O half

    ServerWebSocketSession(Server& owner, std::unique_ptr<connection> accepted);
    ~ServerWebSocketSession();  // leaves the server's session set
    ServerWebSocketSession(const ServerWebSocketSession&) = delete;
    ServerWebSocketSession& operator=(const ServerWebSocketSession&) = delete;

    // Starts the WebSocket accept with the upgrade request held by the connection.
    void run();

    // Queues one text for writing; any thread may call it. A session whose unsent texts go over the
    // server's send_queue_limit drops them and is closed (WebSocket close code 1008).
    void send(const std::shared_ptr<const std::string>& text);
    void send(const std::string& text);

    Server* server;
    const uid session_id;
    application peer_application = application::NONE;
    std::string peer_identity;
    std::string peer_version;
    uid peer_instance_id{0ul};
    std::string user_name;
    std::atomic<bool> authenticated;

private:
    friend class Server;
    using error_code = boost::system::error_code;

    // send() in two steps, for a broadcast: queue_text queues the text (or drops it, see send) and
    // returns true when the session must then be flushed: flush() starts the write on the session's
    // strand, here and now when called on an I/O thread while the strand is free.
    bool queue_text(const std::shared_ptr<const std::string>& text);
    void flush();
    // The I/O thread that the session runs on (the index of its I/O context).
    std::size_t io_index() const;

    // The connection, in the order of a session's life (I/O half).
    void do_accept();
    void on_accept(error_code ec);
    void do_read();
    void on_read(error_code ec, std::size_t bytes);
    void on_send();
    void do_write();
    void on_write(error_code ec, std::size_t bytes);
    void do_policy_close(std::size_t held);
    void on_policy_close(error_code ec);
    void on_close_deadline(error_code ec);
    // Runs `then` on the strand at `when` (one wait at a time), or once posted to it.
    void wait_until(std::chrono::steady_clock::time_point when, std::function<void()> then);
    void post_to_strand(std::function<void()> then);
    // Reports a failed step of the connection with the peer's address, unless it is one of the
    // expected ends of a connection (closed, gone away, timed out, server stopping).
    void fail(error_code ec, const std::string& what) const;

    // The texts (logic half).
    void send_greeting();
    // Handles one received text ("@" IPN message or "#" bus record); others are ignored. Throws
    // on a text that is not valid UTF-8 or does not parse; the read loop reports it and reads on.
    // Returns false when the next read waits until handling has finished (a password check).
    bool handle_text(const std::string& text);
    bool handle_ipn_message(const std::string& text);
    void handle_bus_record(const std::string& text);
    // With no user list every peer is trusted.
    void trust_without_users();
    // With a user list the password is checked on the server's password pool, after the wait that
    // earlier failures of this session impose; reading waits until the check has concluded.
    void check_password(const std::string& user, std::shared_ptr<std::string> password,
                        std::shared_ptr<RawEvent> handshake);
    void on_password_checked(const std::string& user, bool match, std::chrono::steady_clock::time_point reveal_at,
                             std::shared_ptr<RawEvent> handshake);
    void conclude_authentication(const std::string& user, bool match, std::shared_ptr<RawEvent> handshake);
    // IPN_Ready and the subscriptions of the handshake, for an authenticated session.
    void finish_handshake(const std::shared_ptr<RawEvent>& handshake);
    // Reports the exception thrown while handling `text`; call it only inside a catch block.
    void report_bad_text(const std::string& text) const;
    // The session's bus records that the bus's handlers have not yet taken (logic half). Each record
    // counts until every pipe that takes it has run its handlers on it: over the bound the session
    // reads nothing more (the peer's writes then wait on TCP) until the handlers catch up, so that a
    // peer cannot fill the bus's queues while a handler waits, for a stalling disk say.
    struct bus_backlog;
    std::shared_ptr<void> hold_on_bus(std::size_t bytes);
    // After a text is handled: false, and reading held until the backlog is back within its bound, when
    // it is over it now (strand only).
    bool may_read_on();
    // When the server stops, on its socket thread once the I/O threads have ended: lets go of the
    // session if its backlog holds it, so that it goes while its I/O context is there, and closes the
    // backlog, so that a record let go later neither resumes the session nor posts to its context.
    void close_bus_backlog();

    std::unique_ptr<connection> io;
    // Made with the session's first bus record (strand only; at stop, the socket thread closes it
    // after the I/O threads have ended).
    std::shared_ptr<bus_backlog> backlog;
    // Failed password checks in a row, and when the next check may start (strand only).
    int failed_attempts = 0;
    std::chrono::steady_clock::time_point next_attempt_at{};
};

}  // namespace zelto::ipn
