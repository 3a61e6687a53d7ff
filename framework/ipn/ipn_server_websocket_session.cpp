// WebSocket sessions are not served yet: an upgrade request ends its connection.
#include "framework/ipn/ipn_server.hpp"
#include "framework/ipn/ipn_server_connections.hpp"
#include "framework/ipn/server_websocket_session.hpp"

namespace zelto::ipn {

struct ServerWebSocketSession::transport {};

ServerWebSocketSession::ServerWebSocketSession(Server& owner, std::unique_ptr<transport> connection)
    : server(&owner), authenticated(owner.users.empty()), transport_(std::move(connection)) {}

ServerWebSocketSession::~ServerWebSocketSession() { server->session_leave(this); }

void ServerWebSocketSession::run() {}
void ServerWebSocketSession::send(const std::shared_ptr<const std::string>&) {}
void ServerWebSocketSession::send(const std::string&) {}
void ServerWebSocketSession::handle_text(const std::string&) {}

void start_websocket_session(Server*, tls_stream&&, upgrade_request&&) {}

}  // namespace zelto::ipn
