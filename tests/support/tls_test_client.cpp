/*
 * A blocking HTTPS and plain-TCP test client built on Boost.Asio, Beast and OpenSSL. Each
 * operation starts one asynchronous call and runs a private io_context until it completes, with
 * the TCP stream's expiry as the only bound. The constructor connects and handshakes, checking the
 * peer against one CA file and the host. Later operations record in impl whether the connection
 * failed or timed out, and read_raw and wait_closed stop once either is set.
 */
#include "tests/support/tls_test_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace zelto::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Runs the I/O context until the operation started by `start` has completed; the stream's own
// deadline bounds it.
template <class Start>
beast::error_code run_one(net::io_context& ioc, Start&& start) {
    // The result starts as would_block, so a handler that never runs is not read as success.
    beast::error_code result = net::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // After running out of work, run() leaves the context stopped, and without restart() the next
    // run() would return at once.
    ioc.restart();
    ioc.run();
    return result;
}

}  // namespace

struct HttpsTestClient::impl {
    explicit impl(Tls tls)
        : context(tls == Tls::v1_3 ? ssl::context::tls_client : ssl::context::tlsv12_client), stream(ioc, context) {}

    net::io_context ioc;
    ssl::context context;
    ssl::stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    bool ended = false;      // an operation failed other than by running out of time
    bool timed_out = false;  // an operation ran out of time (the stream then closes itself)
    // A timeout sets only timed_out. Once timed out, later errors, such as those from the closed
    // stream, no longer set ended, so the two flags tell a peer's failure apart from a deadline.
    void note(const beast::error_code& ec) {
        if (ec == beast::error::timeout) {
            timed_out = true;
        } else if (ec && !timed_out) {
            ended = true;
        }
    }
};

HttpsTestClient::HttpsTestClient(const std::string& host, int port, const std::filesystem::path& ca_file, Tls tls,
                                 std::chrono::milliseconds timeout)
    : impl_(std::make_unique<impl>(tls)) {
    auto& m = *impl_;
    if (tls == Tls::v1_2_only) {
        SSL_CTX_set_min_proto_version(m.context.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m.context.native_handle(), TLS1_2_VERSION);
    }
    m.context.load_verify_file(ca_file.string());
    m.stream.set_verify_mode(ssl::verify_peer);
    m.stream.set_verify_callback(ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(m.stream.native_handle(), host.c_str());

    // `host` must be a literal address: make_address does no lookup and throws on a name such as
    // localhost.
    const tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
    auto& lowest = beast::get_lowest_layer(m.stream);
    lowest.expires_after(timeout);
    auto ec = run_one(m.ioc, [&](auto handler) { lowest.async_connect(endpoint, handler); });
    if (ec) throw std::runtime_error("connect: " + ec.message());
    lowest.expires_after(timeout);
    ec = run_one(m.ioc, [&](auto handler) { m.stream.async_handshake(ssl::stream_base::client, handler); });
    if (ec) throw std::runtime_error("TLS handshake: " + ec.message());
}

HttpsTestClient::~HttpsTestClient() = default;

bool HttpsTestClient::send_raw(const std::string& bytes, std::chrono::milliseconds timeout) {
    auto& m = *impl_;
    beast::get_lowest_layer(m.stream).expires_after(timeout);
    const auto ec = run_one(m.ioc, [&](auto handler) { net::async_write(m.stream, net::buffer(bytes), handler); });
    m.note(ec);
    return !ec;
}

std::optional<HttpReply> HttpsTestClient::read_response(std::chrono::milliseconds timeout, bool to_head) {
    auto& m = *impl_;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // skip(true) tells the parser to expect no body, as for a reply to HEAD.
    parser.skip(to_head);
    beast::get_lowest_layer(m.stream).expires_after(timeout);
    // Bytes past the end of this message stay in m.buffer for the next read_response or read_raw.
    const auto ec = run_one(m.ioc, [&](auto handler) { http::async_read(m.stream, m.buffer, parser, handler); });
    m.note(ec);
    if (ec) return std::nullopt;
    const auto& response = parser.get();
    HttpReply reply;
    reply.status = response.result_int();
    reply.version = response.version();
    // When a field name is repeated, only its last value is kept.
    for (const auto& field : response) reply.fields[std::string(field.name_string())] = std::string(field.value());
    reply.body = response.body();
    reply.keep_alive = response.keep_alive();
    return reply;
}

std::string HttpsTestClient::read_raw(std::chrono::milliseconds timeout) {
    auto& m = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes read ahead by an earlier read_response come first.
    std::string received = beast::buffers_to_string(m.buffer.data());
    m.buffer.consume(m.buffer.size());
    // Reads chunks until a failure or timeout is noted or the deadline passes. A timeout noted by
    // an earlier call stops it before any read.
    while (!m.ended && !m.timed_out) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        beast::get_lowest_layer(m.stream).expires_after(left);
        char chunk[4096];
        std::size_t got = 0;
        const auto ec = run_one(m.ioc, [&](auto handler) {
            m.stream.async_read_some(net::buffer(chunk), [handler, &got](beast::error_code e, std::size_t n) mutable {
                got = n;
                handler(e);
            });
        });
        received.append(chunk, got);
        m.note(ec);
    }
    return received;
}

bool HttpsTestClient::wait_closed(std::chrono::milliseconds timeout) {
    auto& m = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A noted failure, such as the peer closing, counts as closed. A timeout, now or from an
        // earlier call, never does.
        if (m.ended) return true;
        if (m.timed_out) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        beast::get_lowest_layer(m.stream).expires_after(left);
        char sink[4096];
        // Incoming data is read into a scratch buffer and dropped; only the way the read ends
        // matters.
        const auto ec = run_one(m.ioc, [&](auto handler) { m.stream.async_read_some(net::buffer(sink), handler); });
        m.note(ec);
    }
}

std::string HttpsTestClient::protocol() const { return SSL_get_version(impl_->stream.native_handle()); }

bool tls_handshake_succeeds(const std::string& host, int port, const std::filesystem::path& ca_file,
                            HttpsTestClient::Tls tls, std::chrono::milliseconds timeout) {
    // Any exception counts as failure, whether from connect, from the handshake or from an address
    // make_address rejects.
    try {
        HttpsTestClient client(host, port, ca_file, tls, timeout);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

PlainExchange plain_tcp_exchange(const std::string& host, int port, const std::string& bytes,
                                 std::chrono::milliseconds timeout) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    PlainExchange result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    stream.expires_after(timeout);
    const tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
    auto ec = run_one(ioc, [&](auto handler) { stream.async_connect(endpoint, handler); });
    if (ec) throw std::runtime_error("connect: " + ec.message());
    ec = run_one(ioc, [&](auto handler) { net::async_write(stream, net::buffer(bytes), handler); });
    if (ec) {
        result.closed = true;
        return result;
    }
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Reading goes on until the deadline, so a peer that stays open costs the full timeout,
        // and `received` keeps everything read so far.
        if (left.count() <= 0) return result;
        stream.expires_after(left);
        char chunk[4096];
        std::size_t got = 0;
        beast::error_code read_ec = net::error::would_block;
        stream.async_read_some(net::buffer(chunk), [&](beast::error_code e, std::size_t n) {
            read_ec = e;
            got = n;
        });
        ioc.restart();
        ioc.run();
        result.received.append(chunk, got);
        // A timeout leaves closed false because the peer had not closed. Any other error, end of
        // stream included, sets it.
        if (read_ec == beast::error::timeout) return result;
        if (read_ec) {
            result.closed = true;
            return result;
        }
    }
}

std::string http_request_text(const std::string& method, const std::string& target, bool keep_alive,
                              const std::string& body, const std::string& extra_fields) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!keep_alive) text += "Connection: close\r\n";
    // A POST always gets Content-Length, 0 for an empty body. Other methods get it only with a
    // body, so a GET without one has none.
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // extra_fields must bring its own CRLF line ends, because it goes in just before the blank
    // line.
    text += extra_fields;
    text += "\r\n";
    text += body;
    return text;
}

}  // namespace zelto::testing
