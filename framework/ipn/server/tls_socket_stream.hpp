#pragma once
// The server's TLS stream: OpenSSL reading and writing the connection's socket itself. For the
// server's I/O files only (it brings in Asio and Beast).

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zelto::ipn {

// An asynchronous TLS stream over a TCP stream for the server's connections, usable by Beast's HTTP
// and WebSocket streams. Unlike Asio's TLS stream, which keeps four buffers of 17 KiB for every
// connection between OpenSSL and the socket, OpenSSL here reads and writes the socket through a small
// BIO of ours: an idle connection holds only what OpenSSL holds. OpenSSL keeps its record buffers
// between records unless the owner sets SSL_MODE_RELEASE_BUFFERS (a WebSocket session does). An
// operation tries OpenSSL first and waits for the socket only when OpenSSL asks for it, so a read
// waiting for the peer and writes may be pending at once.
//
// The bytes a caller already read from the socket (the start of the handshake) are handed to the
// constructor and given to OpenSSL before the socket's. Used from one thread at a time (the
// connection's I/O thread). Closing the TCP stream ends pending operations with an error.
class TlsSocketStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    using error_code = boost::beast::error_code;

    TlsSocketStream(next_layer_type&& stream, boost::asio::ssl::context& context, std::string received = {});
    TlsSocketStream(TlsSocketStream&& other) noexcept;
    TlsSocketStream& operator=(TlsSocketStream&&) = delete;
    TlsSocketStream(const TlsSocketStream&) = delete;
    TlsSocketStream& operator=(const TlsSocketStream&) = delete;
    ~TlsSocketStream();

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }
    SSL* native_handle() noexcept { return ssl_; }

    // The server's side of the handshake.
    template <class Handler>
    auto async_handshake(Handler&& handler) {
        return start<void(error_code)>(kind::handshake, nullptr, 0, std::forward<Handler>(handler));
    }

    // Reads into the first non-empty buffer.
    template <class MutableBufferSequence, class Handler>
    auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
        const auto first = first_of(buffers);
        return start<void(error_code, std::size_t)>(kind::read, static_cast<char*>(first.data()), first.size(),
                                                    std::forward<Handler>(handler));
    }

    // Writes at least one record from the buffers: small buffers (an answer's header and a small
    // body) are first copied together, up to COALESCED_BYTES, so that they go in one record.
    template <class ConstBufferSequence, class Handler>
    auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
        const auto first = first_of(buffers);
        const auto total = boost::asio::buffer_size(buffers);
        if (first.size() < COALESCED_BYTES && total > first.size()) {
            write_copy_.resize(std::min(total, COALESCED_BYTES));
            const auto copied = boost::asio::buffer_copy(boost::asio::buffer(write_copy_), buffers);
            return start<void(error_code, std::size_t)>(kind::write, write_copy_.data(), copied,
                                                        std::forward<Handler>(handler));
        }
        return start<void(error_code, std::size_t)>(kind::write,
                                                    const_cast<char*>(static_cast<const char*>(first.data())),
                                                    first.size(), std::forward<Handler>(handler));
    }

    // Sends the close_notify alert; it does not wait for the peer's (the connection ends after it).
    template <class Handler>
    auto async_shutdown(Handler&& handler) {
        return start<void(error_code)>(kind::shutdown, nullptr, 0, std::forward<Handler>(handler));
    }

    // The same without waiting: sends the alert if the socket takes it at once.
    void shutdown(error_code& ec);

    struct bio_state;  // what the BIO reads and writes through

private:
    enum class kind { handshake, read, write, shutdown };

    // What an attempt came to.
    struct outcome {
        enum { done, want_read, want_write } next = done;
        error_code ec;
        std::size_t bytes = 0;
    };

    template <class Buffers>
    static auto first_of(const Buffers& buffers) {
        using buffer_type = std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const buffer_type buffer = *it;
            if (buffer.size() != 0) return buffer;
        }
        return buffer_type{};
    }

    // One call into OpenSSL for the operation.
    outcome attempt(kind what, char* data, std::size_t size);

    template <class Signature>
    struct op {
        TlsSocketStream& stream;
        kind what;
        char* data;
        std::size_t size;
        enum { starting, waiting, posted } state = starting;
        outcome result{};

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (state == posted) return finish(self);
            if (state == waiting && ec) {
                result = {outcome::done, ec, 0};
                return finish(self);
            }
            result = stream.attempt(what, data, size);
            if (result.next == outcome::want_read || result.next == outcome::want_write) {
                state = waiting;
                stream.next_.socket().async_wait(result.next == outcome::want_read
                                                     ? boost::asio::socket_base::wait_read
                                                     : boost::asio::socket_base::wait_write,
                                                 std::move(self));
                return;
            }
            if (state == starting) {
                // Never complete from inside the call that started the operation.
                state = posted;
                boost::asio::post(stream.get_executor(), std::move(self));
                return;
            }
            finish(self);
        }

        template <class Self>
        void finish(Self& self) {
            if constexpr (std::is_same_v<Signature, void(error_code)>) {
                self.complete(result.ec);
            } else {
                self.complete(result.ec, result.bytes);
            }
        }
    };

    template <class Signature, class Handler>
    auto start(kind what, char* data, std::size_t size, Handler&& handler) {
        return boost::asio::async_compose<Handler, Signature>(op<Signature>{*this, what, data, size}, handler,
                                                              next_.socket());
    }

    static constexpr std::size_t COALESCED_BYTES = 8192;

    next_layer_type next_;
    SSL* ssl_ = nullptr;
    std::string write_copy_;  // the write in flight when its buffers were copied together
    std::unique_ptr<bio_state> bio_;
};

namespace tls_socket_stream_detail {

struct teardown_op {
    TlsSocketStream& stream;
    boost::beast::role_type role;
    int step = 0;
    boost::beast::error_code first{};

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
        if (step == 0) {
            step = 1;
            stream.async_shutdown(std::move(self));
            return;
        }
        if (step == 1) {
            step = 2;
            first = ec;
            using boost::beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
        }
        self.complete(first ? first : ec);
    }
};

}  // namespace tls_socket_stream_detail

// Closing a WebSocket stream over the TLS stream: the alert, then the TCP stream's own closing.
void teardown(boost::beast::role_type role, TlsSocketStream& stream, boost::beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsSocketStream& stream, TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
        tls_socket_stream_detail::teardown_op{stream, role}, handler, stream.next_layer().socket());
}

}  // namespace zelto::ipn
