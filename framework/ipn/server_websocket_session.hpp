#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/common/codes.hpp"
#include "framework/common/uid.hpp"

namespace zelto::ipn {

class Server;

// One IPN WebSocket connection accepted by the server: greets the peer, authenticates it, hands
// its bus records to the event bus and its IPN messages to the server's subscriptions, and
// carries the server's broadcasts to it.
//
// The connection itself (stream, buffer, write queue) lives behind `transport`, defined with the
// I/O code, so that handlers and hooks can use sessions without the network headers.
class ServerWebSocketSession : public std::enable_shared_from_this<ServerWebSocketSession> {
public:
    struct transport;

    ServerWebSocketSession(Server& server, std::unique_ptr<transport> connection);
    ~ServerWebSocketSession();  // leaves the server's session set
    ServerWebSocketSession(const ServerWebSocketSession&) = delete;
    ServerWebSocketSession& operator=(const ServerWebSocketSession&) = delete;

    // Starts the WebSocket accept with the upgrade request held by the transport.
    void run();

    // Queues one text for writing; any thread may call it.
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

    // Handles one received text ("@" IPN message or "#" bus record); others are ignored. Throws
    // on a text that does not parse; the read loop reports it and reads on.
    void handle_text(const std::string& text);

private:
    friend struct ServerWebSocketSessionIo;

    void handle_ipn_message(const std::string& text);
    void handle_bus_record(const std::string& text);
    void authenticate(const std::string& user, const std::string& password);
    void send_greeting();

    std::unique_ptr<transport> transport_;
};

}  // namespace zelto::ipn
