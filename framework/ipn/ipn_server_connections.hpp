#pragma once
// Network types shared by the server's I/O files. Only those files include this header: it brings
// in Asio, Asio SSL and Beast.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zelto::ipn {

class Server;

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using tls_stream = ssl::stream<beast::tcp_stream>;
using upgrade_request = http::request<http::string_body>;

// Starts the HTTPS session of a connection whose first bytes (in `buffer`) open a TLS handshake.
void start_http_session(Server* server, beast::tcp_stream&& stream, ssl::context& context,
                        beast::flat_buffer&& buffer);

// Hands a TLS stream that carried a WebSocket upgrade request over to a new WebSocket session.
void start_websocket_session(Server* server, tls_stream&& stream, upgrade_request&& request);

}  // namespace zelto::ipn
