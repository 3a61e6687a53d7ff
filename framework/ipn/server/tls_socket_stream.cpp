/*
 * Implements the TLS stream's core, in which OpenSSL calls recv and send on the non-blocking
 * socket itself through a BIO of ours, which first hands out the bytes the caller had already
 * read. attempt() makes one OpenSSL call for a handshake, read, write or shutdown and turns the
 * result into done, want_read or want_write with an error code; the header's composed operation
 * waits on the socket for a want and calls attempt again. The BIO and attempt share bio_state:
 * attempt sets the socket before each call and reads back the errno afterwards.
 */
#include "framework/ipn/server/tls_socket_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

namespace zelto::ipn {

namespace net = boost::asio;

// Owned by the stream through bio_, and only pointed to by the BIO, so a move of the stream keeps
// its address valid for the BIO.
struct TlsSocketStream::bio_state {
    int fd = -1;            // the socket, set before every call into OpenSSL
    std::string received;   // bytes read from the socket before OpenSSL had it
    std::size_t taken = 0;  // of `received`, given to OpenSSL
    int error = 0;          // errno of the last failed read or write of the socket
};

namespace {

using bio_state = TlsSocketStream::bio_state;

bio_state& state_of(BIO* bio) { return *static_cast<bio_state*>(BIO_get_data(bio)); }

// Gives out the constructor's bytes across as many calls as OpenSSL needs before touching the
// socket: 300 received bytes read with length 200 give 200, then 100, and the swap then frees the
// string's memory.
int bio_read(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    auto& state = state_of(bio);
    if (state.taken < state.received.size()) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(length), state.received.size() - state.taken);
        std::memcpy(out, state.received.data() + state.taken, n);
        state.taken += n;
        if (state.taken == state.received.size()) {
            std::string().swap(state.received);
            state.taken = 0;
        }
        return static_cast<int>(n);
    }
    for (;;) {
        const auto n = ::recv(state.fd, out, static_cast<std::size_t>(length), 0);
        if (n >= 0) return static_cast<int>(n);  // 0: the peer closed the connection
        if (errno == EINTR) continue;
        // The retry flag makes SSL_get_error report WANT_READ, so the operation waits for the
        // socket; any other errno is kept for the SSL_ERROR_SYSCALL case of attempt().
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            state.error = errno;
        }
        return -1;
    }
}

int bio_write(BIO* bio, const char* in, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    auto& state = state_of(bio);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a socket the peer has closed into EPIPE instead of a
        // SIGPIPE signal.
        const auto n = ::send(state.fd, in, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            state.error = errno;
        }
        return -1;
    }
}

long bio_ctrl(BIO*, int command, long, void*) {
    // Writes go straight to the socket: nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bio_destroy(BIO*) { return 1; }  // the stream owns the state

// Made once per process by the static's initialisation; a null method is kept, so every
// constructor then throws.
const BIO_METHOD* socket_method() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelto server socket");
        if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    return method;
}

// The truncation reason becomes Asio's stream_truncated, so callers test it as they would with
// Asio's stream; any other code keeps OpenSSL's packed value in the SSL category.
boost::system::error_code ssl_error(unsigned long code) {
    // The peer closed the TCP connection without the close_notify alert.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return net::ssl::error::stream_truncated;
    }
    return {static_cast<int>(code), net::error::get_ssl_category()};
}

void throw_ssl_failure(const char* what) { throw boost::system::system_error(ssl_error(ERR_get_error()), what); }

}  // namespace

TlsSocketStream::TlsSocketStream(next_layer_type&& stream, net::ssl::context& context, std::string received)
    : next_(std::move(stream)), bio_(std::make_unique<bio_state>()) {
    const BIO_METHOD* method = socket_method();
    if (method == nullptr) throw_ssl_failure("BIO_meth_new");
    ssl_ = SSL_new(context.native_handle());
    if (ssl_ == nullptr) throw_ssl_failure("SSL_new");
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw_ssl_failure("BIO_new");
    }
    BIO_set_data(bio, bio_.get());
    SSL_set_bio(ssl_, bio, bio);  // the TLS object owns the BIO from here on
    // Partial writes let SSL_write_ex report what it took, and the moving buffer lets a write
    // interrupted by WANT_WRITE be retried from a buffer at another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read what the socket has, not one record header at a time.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
    bio_->received = std::move(received);
    error_code ignored;
    // Non-blocking, so recv and send return EAGAIN instead of stalling the I/O thread; that
    // becomes want_read or want_write.
    next_.socket().native_non_blocking(true, ignored);
}

TlsSocketStream::TlsSocketStream(TlsSocketStream&& other) noexcept
    : next_(std::move(other.next_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      write_copy_(std::move(other.write_copy_)),
      bio_(std::move(other.bio_)) {}

TlsSocketStream::~TlsSocketStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

// A released TLS object or closed socket ends with bad_descriptor; a zero-size read or write is
// done with 0 bytes without calling OpenSSL. The error queue is cleared so only this call's errors
// are read.
TlsSocketStream::outcome TlsSocketStream::attempt(kind what, char* data, std::size_t size) {
    if (ssl_ == nullptr || !next_.socket().is_open()) return {outcome::done, net::error::bad_descriptor, 0};
    if ((what == kind::read || what == kind::write) && size == 0) return {};
    bio_->fd = next_.socket().native_handle();
    bio_->error = 0;
    ERR_clear_error();
    std::size_t bytes = 0;
    int result = 0;
    switch (what) {
        case kind::handshake: result = SSL_do_handshake(ssl_); break;
        case kind::read: result = SSL_read_ex(ssl_, data, size, &bytes); break;
        case kind::write: result = SSL_write_ex(ssl_, data, size, &bytes); break;
        case kind::shutdown:
            result = SSL_shutdown(ssl_);
            // 0: the alert went out and the peer's has not come; the connection ends without it.
            if (result == 0) return {};
            break;
    }
    if (result == 1) return {outcome::done, {}, bytes};
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ: return {outcome::want_read, {}, 0};
        case SSL_ERROR_WANT_WRITE: return {outcome::want_write, {}, 0};
        case SSL_ERROR_ZERO_RETURN: return {outcome::done, net::error::eof, 0};
        // Checked in order: an OpenSSL error, then the socket's errno, and otherwise the peer
        // ended the connection without an alert.
        case SSL_ERROR_SYSCALL:
            if (const auto code = ERR_get_error(); code != 0) return {outcome::done, ssl_error(code), 0};
            if (bio_->error != 0) return {outcome::done, {bio_->error, boost::system::system_category()}, 0};
            return {outcome::done, net::ssl::error::stream_truncated, 0};
        default: {
            const auto code = ERR_get_error();
            // Errors left behind are cleared so they cannot be read as the next attempt's.
            ERR_clear_error();
            return {outcome::done, code != 0 ? ssl_error(code) : net::ssl::error::unspecified_system_error, 0};
        }
    }
}

void TlsSocketStream::shutdown(error_code& ec) {
    const auto result = attempt(kind::shutdown, nullptr, 0);
    // A want result means the alert could not go at once; it is reported as would_block.
    ec = result.next == outcome::done ? result.ec : net::error::would_block;
}

void teardown(boost::beast::role_type role, TlsSocketStream& stream, boost::beast::error_code& ec) {
    stream.shutdown(ec);
    using boost::beast::websocket::teardown;
    boost::beast::error_code ignored;
    // The TCP teardown runs even when the alert failed; its own error is kept only when the alert
    // succeeded, so ec holds the first failure.
    teardown(role, stream.next_layer(), ec ? ignored : ec);
}

}  // namespace zelto::ipn
