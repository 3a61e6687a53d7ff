// The server's TLS stream against an ordinary TLS client (Asio's), over loopback.
#include "framework/ipn/server/tls_socket_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/link_certificates.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using zelto::ipn::TlsSocketStream;
using namespace std::chrono_literals;

// Fixture for one loopback TLS 1.3 link per test. The client uses blocking calls from the test
// thread. Every server-stream operation is posted to `ioc`, so it runs on the single `runner`
// thread, and its completion is handed back through a promise that `wait` bounds.
class TlsSocketStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& certificates = zelto::testing::trusted_link_certificates();
        server_context.use_certificate_chain_file(certificates.chain_file().string());
        server_context.use_private_key_file(certificates.key_file().string(), ssl::context::pem);
        client_context.load_verify_file(certificates.ca_file().string());
        client_context.set_verify_mode(ssl::verify_peer);
        acceptor.open(tcp::v4());
        // Port 0 lets the kernel pick a free port; clients read it back through
        // `acceptor.local_endpoint()`.
        acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        // The thread starts last, once the contexts and acceptor are ready; the `work` guard keeps
        // `run()` from returning while nothing is pending.
        runner = std::thread([this] { ioc.run(); });
    }

    void TearDown() override {
        if (!runner.joinable()) return;  // SetUp failed
        // Streams are destroyed on the I/O thread, which may still hold their operations.
        std::promise<void> released;
        net::post(ioc, [&] {
            pairs.clear();
            released.set_value();
        });
        wait(released);
        // Releasing the guard before `stop` lets `run` return, so `join` completes.
        work.reset();
        ioc.stop();
        runner.join();
    }

    // A client and the server's stream for the connection it made.
    struct Pair {
        explicit Pair(net::io_context& ioc, ssl::context& context) : client(ioc, context) {}
        ssl::stream<tcp::socket> client;
        // Null until `connect` has read the `taken` bytes, because the stream is built with them.
        std::unique_ptr<TlsSocketStream> server;
    };

    // Connects the client, accepts on the server side and hands the first `taken` bytes the client
    // sent to the server's stream as already read, as the TLS detector does.
    Pair& connect(std::size_t taken) {
        // Pairs are held through `unique_ptr`, so the returned reference stays valid when `pairs`
        // reallocates.
        auto& pair = *pairs.emplace_back(std::make_unique<Pair>(ioc, client_context));
        auto& client = pair.client;
        // The connection completes against the listen backlog, so the blocking `accept` below
        // finds it.
        client.next_layer().connect(acceptor.local_endpoint());
        tcp::socket accepted(ioc);
        acceptor.accept(accepted);
        // The client handshake blocks until the server answers, and the server's handshake runs on
        // the I/O thread, so the client's needs a thread of its own.
        auto client_handshake = std::async(std::launch::async, [&client] {
            error_code ec;
            client.handshake(ssl::stream_base::client, ec);
            return ec;
        });
        std::string received(taken, '\0');
        // Blocks until exactly `taken` bytes of the client's first flight have arrived; they are
        // then gone from the socket.
        if (taken > 0) net::read(accepted, net::buffer(received));
        pair.server =
            std::make_unique<TlsSocketStream>(boost::beast::tcp_stream(std::move(accepted)), server_context, received);
        std::promise<error_code> handshake;
        net::post(ioc, [&] { pair.server->async_handshake([&](error_code ec) { handshake.set_value(ec); }); });
        // EXPECT rather than ASSERT, so the function still returns the pair; `wait` throws if the
        // server never completes.
        EXPECT_EQ(wait(handshake), error_code{});
        EXPECT_EQ(client_handshake.get(), error_code{});
        return pair;
    }

    template <class T>
    static T wait(std::promise<T>& promise) {
        auto future = promise.get_future();
        // The throw turns a hang into a test failure; each promise may be waited on once, since
        // `get_future` works only once.
        if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no completion within 20 s");
        return future.get();
    }

    // One read of the server's stream: its error and the bytes read.
    std::pair<error_code, std::string> server_read_some(Pair& pair) {
        std::promise<std::pair<error_code, std::string>> done;
        // The buffer is shared with the handler, so it outlives this call even if `wait` throws
        // while the read is still pending.
        auto buffer = std::make_shared<std::array<char, 4096>>();
        net::post(ioc, [&, buffer] {
            pair.server->async_read_some(net::buffer(*buffer), [&, buffer](error_code ec, std::size_t n) {
                done.set_value({ec, std::string(buffer->data(), n)});
            });
        });
        return wait(done);
    }

    // Writes the buffers whole from the server's stream.
    error_code server_write(Pair& pair, const std::vector<std::string>& parts) {
        std::promise<error_code> done;
        net::post(ioc, [&] {
            // The buffers point into `parts`, which the caller keeps alive until `wait` returns.
            std::vector<net::const_buffer> buffers;
            for (const auto& part : parts) buffers.push_back(net::buffer(part));
            // `async_write` repeats `async_write_some` until every buffer is sent, so a long body
            // goes through several server writes.
            net::async_write(*pair.server, buffers, [&](error_code ec, std::size_t) { done.set_value(ec); });
        });
        return wait(done);
    }

    static std::string client_read_exactly(Pair& pair, std::size_t size) {
        std::string text(size, '\0');
        // Loops across TLS records until all `size` bytes are in.
        net::read(pair.client, net::buffer(text));
        return text;
    }

    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
    // Both contexts allow TLS 1.3 only.
    ssl::context server_context{ssl::context::tlsv13_server};
    ssl::context client_context{ssl::context::tlsv13_client};
    tcp::acceptor acceptor{ioc};
    std::vector<std::unique_ptr<Pair>> pairs;
    std::thread runner;
};

TEST_F(TlsSocketStreamTest, CarriesTextsBothWaysWhateverPartOfTheHandshakeWasReadBefore) {
    // 0 reads nothing before the stream; 1 and 5 stop inside the 5-byte TLS record header; 100
    // reaches past it into the handshake message.
    for (const std::size_t taken : {0, 1, 5, 100}) {
        SCOPED_TRACE("bytes read before the stream: " + std::to_string(taken));
        auto& pair = connect(taken);

        net::write(pair.client, net::buffer(std::string("hello")));
        const auto [read_error, text] = server_read_some(pair);
        EXPECT_EQ(read_error, error_code{});
        EXPECT_EQ(text, "hello");

        // A header and a small body, then a body of several records.
        const std::string large(100 * 1024 + 7, 'x');
        EXPECT_EQ(server_write(pair, {"header:", "body"}), error_code{});
        // 11 = 7 bytes of "header:" + 4 of "body".
        EXPECT_EQ(client_read_exactly(pair, 11), "header:body");
        EXPECT_EQ(server_write(pair, {"big:", large}), error_code{});
        EXPECT_EQ(client_read_exactly(pair, 4 + large.size()), "big:" + large);
    }
}

TEST_F(TlsSocketStreamTest, ClosingAlertsEndTheStreamOnBothSides) {
    // The peer's close_notify: the end of the stream; the server's own alert in return.
    auto& pair = connect(0);
    // The client's shutdown waits for the server's alert in turn.
    auto client_shutdown = std::async(std::launch::async, [&pair] {
        error_code ec;
        pair.client.shutdown(ec);
        return ec;
    });
    // The server's read ends with `eof` once it meets the client's close_notify.
    EXPECT_EQ(server_read_some(pair).first, net::error::eof);
    std::promise<error_code> shutdown;
    // The server's close_notify in return is what completes the client's blocking shutdown.
    net::post(ioc, [&] { pair.server->async_shutdown([&](error_code ec) { shutdown.set_value(ec); }); });
    EXPECT_EQ(wait(shutdown), error_code{});
    // ASSERT, so `get` is never called on a future that might block forever.
    ASSERT_EQ(client_shutdown.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(client_shutdown.get(), error_code{});
}

TEST_F(TlsSocketStreamTest, APeerGoneWithoutClosingIsATruncatedStream) {
    auto& pair = connect(0);
    // Closing the TCP socket sends no close_notify; depending on timing, the server's read sees a
    // truncated stream or a reset.
    pair.client.next_layer().close();
    const auto error = server_read_some(pair).first;
    EXPECT_TRUE(error == ssl::error::stream_truncated || error == net::error::connection_reset) << error.message();
}

TEST_F(TlsSocketStreamTest, ClosingTheSocketEndsAPendingRead) {
    auto& pair = connect(0);
    std::promise<error_code> done;
    std::array<char, 16> buffer{};
    net::post(ioc, [&] {
        pair.server->async_read_some(net::buffer(buffer), [&](error_code ec, std::size_t) { done.set_value(ec); });
        // Posted from inside the first handler, so the close runs only after the read has started;
        // closing cancels it with `operation_aborted`.
        net::post(ioc, [&] { pair.server->next_layer().socket().close(); });
    });
    EXPECT_EQ(wait(done), net::error::operation_aborted);
}

TEST_F(TlsSocketStreamTest, APlainTextPeerFailsTheHandshake) {
    // Built by hand rather than through `connect`, which expects both handshakes to succeed.
    auto& pair = *pairs.emplace_back(std::make_unique<Pair>(ioc, client_context));
    pair.client.next_layer().connect(acceptor.local_endpoint());
    tcp::socket accepted(ioc);
    acceptor.accept(accepted);
    // Written on the raw TCP socket, so the server reads plain text where it expects a
    // ClientHello.
    net::write(pair.client.next_layer(), net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    pair.server = std::make_unique<TlsSocketStream>(boost::beast::tcp_stream(std::move(accepted)), server_context);
    std::promise<error_code> handshake;
    net::post(ioc, [&] { pair.server->async_handshake([&](error_code ec) { handshake.set_value(ec); }); });
    const auto error = wait(handshake);
    // Checks only that the error comes from the SSL layer.
    EXPECT_EQ(error.category(), net::error::get_ssl_category()) << error.message();
}

}  // namespace
