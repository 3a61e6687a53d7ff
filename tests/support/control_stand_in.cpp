/*
 * Runs a small HTTPS server for tests. One I/O thread accepts TLS connections, and each Session
 * reads HTTP requests, copies them into a shared Recorder and answers as the current ReplyPlan
 * says. The test thread sets the plan through the reply_* methods and reads or waits on the
 * recorded requests; both sides go through the Recorder's mutex and condition variable.
 * Construction binds the acceptor and starts the thread, and destruction stops the context, joins
 * the thread and closes the acceptor.
 */
#include "tests/support/control_stand_in.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zelto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Compares header names ASCII-case-insensitively, with lengths checked first, so "Host" equals
// "HOST" but not "Hosts".
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// json and text send plan.body, empty sends no body, and never sends nothing and keeps reading.
enum class ReplyKind { json, empty, text, never };

struct ReplyPlan {
    ReplyKind kind = ReplyKind::json;
    unsigned status = 200;
    // The default plan, used until a reply_* method replaces it.
    std::string body = R"({"done":true})";
};

}  // namespace

// Scans in arrival order, so among duplicate headers the first one wins; header_count tells how
// many there were.
std::optional<std::string> ControlStandIn::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t ControlStandIn::Request::header_count(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

namespace {

// What the stand-in has seen and how it answers, shared by the test's thread and the I/O thread.
struct Recorder {
    mutable std::mutex mtx;
    mutable std::condition_variable recorded;
    std::vector<ControlStandIn::Request> requests;
    ReplyPlan plan;

    // The request is moved in under the lock and waiters are woken after the lock is released, so
    // wait_for_request sees the new size.
    void record(ControlStandIn::Request request) {
        {
            std::lock_guard lock(mtx);
            requests.push_back(std::move(request));
        }
        recorded.notify_all();
    }

    // Returns a copy, so the session builds its reply without holding the mutex the test thread
    // uses.
    ReplyPlan current_plan() const {
        std::lock_guard lock(mtx);
        return plan;
    }
};

// One connection: TLS handshake, then requests read and answered as the stand-in's plan says.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, ssl::context& tls, Recorder& owner)
        : stream_(std::move(socket), tls), owner_(owner) {}

    void run() {
        // The handshake must finish within ten seconds or the stream's timer cancels it.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
        stream_.async_handshake(ssl::stream_base::server,
                                beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
    }

private:
    void on_handshake(beast::error_code ec) {
        if (ec) return;  // e.g. a client that does not trust our certificate
        do_read();
    }

    void do_read() {
        // Resets the parsed request so fields of the previous one do not carry over; the read has
        // no deadline, which lets a held connection wait as long as the client stays.
        request_ = {};
        beast::get_lowest_layer(stream_).expires_never();
        http::async_read(stream_, buffer_, request_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return;  // the client went away
        ControlStandIn::Request seen;
        seen.method = std::string(request_.method_string());
        seen.target = std::string(request_.target());
        // Header fields are copied in wire order, with duplicates kept.
        for (const auto& field : request_) {
            seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        seen.body = request_.body();
        owner_.record(std::move(seen));

        // The plan is read once per request, after the request has been recorded.
        const ReplyPlan plan = owner_.current_plan();
        if (plan.kind == ReplyKind::never) {
            // Hold the connection: keep reading, so the session lives until the client leaves or
            // the stand-in is destroyed.
            do_read();
            return;
        }
        // The status number is cast straight to http::status; the reply reuses the request's HTTP
        // version and closes the connection after this one answer.
        response_.result(static_cast<http::status>(plan.status));
        response_.version(request_.version());
        response_.set(http::field::server, "zt-control-stand-in");
        response_.set(http::field::content_type, plan.kind == ReplyKind::text ? "text/plain" : "application/json");
        response_.keep_alive(false);
        response_.body() = plan.kind == ReplyKind::empty ? std::string() : plan.body;
        // prepare_payload sets Content-Length from the body, which is zero for an empty reply.
        response_.prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
        http::async_write(stream_, response_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    // A two-second deadline bounds the TLS shutdown, and the socket is closed whatever the
    // shutdown's outcome.
    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return;
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().close(ignored);
        });
    }

    ssl::stream<beast::tcp_stream> stream_;
    Recorder& owner_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

}  // namespace

struct ControlStandIn::Impl {
    std::string address;
    unsigned short port = 0;
    // Declared before the I/O context: sessions that die with it still refer to these.
    Recorder recorder;
    ssl::context tls{ssl::context::tls_server};
    // A one-thread context: every handler runs on io_thread.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread io_thread;

    void do_accept() {
        // Each accepted socket gets its own strand. A cancelled accept or a closed acceptor ends
        // the loop; any other accept error just tries again.
        acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) std::make_shared<Session>(std::move(socket), tls, recorder)->run();
            do_accept();
        });
    }
};

// The certificate and key are loaded before any socket is opened, so a bad file path fails here
// with asio's exception.
ControlStandIn::ControlStandIn(const TestCertificates& certs, const std::string& address, unsigned short port)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = address;
    impl_->port = port;
    impl_->tls.use_certificate_chain_file(certs.chain_file().string());
    impl_->tls.use_private_key_file(certs.key_file().string(), ssl::context::pem);

    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    beast::error_code ec;
    // Each step runs only if the one before it succeeded, and the first error becomes a single
    // runtime_error naming the address and port.
    impl_->acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a test bind a port still held in TIME_WAIT by an earlier connection.
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("control stand-in: cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 ec.message());
    }
    impl_->do_accept();
    // The thread captures the raw Impl pointer, which stays valid because the destructor joins the
    // thread before impl_ is released.
    impl_->io_thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ControlStandIn::~ControlStandIn() {
    // The context is stopped and the thread joined first, so no handler runs while the acceptor is
    // closed or the Impl is torn down.
    impl_->ioc.stop();
    impl_->io_thread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    // Destroying the I/O context destroys the sessions still waiting, which closes their sockets.
}

// Each reply_* call replaces the whole plan under the Recorder's mutex, and only requests whose
// session reads the plan afterwards see the change.
void ControlStandIn::reply_json(const nlohmann::json& body, unsigned status) {
    std::lock_guard lock(impl_->recorder.mtx);
    impl_->recorder.plan = ReplyPlan{ReplyKind::json, status, body.dump()};
}

void ControlStandIn::reply_empty(unsigned status) {
    std::lock_guard lock(impl_->recorder.mtx);
    impl_->recorder.plan = ReplyPlan{ReplyKind::empty, status, {}};
}

void ControlStandIn::reply_text(const std::string& body, unsigned status) {
    std::lock_guard lock(impl_->recorder.mtx);
    impl_->recorder.plan = ReplyPlan{ReplyKind::text, status, body};
}

void ControlStandIn::reply_never() {
    std::lock_guard lock(impl_->recorder.mtx);
    // The status is never used for this kind of plan.
    impl_->recorder.plan = ReplyPlan{ReplyKind::never, 200, {}};
}

const std::string& ControlStandIn::address() const { return impl_->address; }
unsigned short ControlStandIn::port() const { return impl_->port; }

std::string ControlStandIn::base_url() const { return "https://" + impl_->address + ":" + std::to_string(impl_->port); }

std::vector<ControlStandIn::Request> ControlStandIn::requests() const {
    std::lock_guard lock(impl_->recorder.mtx);
    return impl_->recorder.requests;
}

// The predicate is checked before any waiting, so requests already recorded return true at once.
bool ControlStandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    auto& r = impl_->recorder;
    std::unique_lock lock(r.mtx);
    return r.recorded.wait_for(lock, timeout, [&] { return r.requests.size() >= count; });
}

std::optional<ControlStandIn::Request> ControlStandIn::wait_for_request(std::size_t index,
                                                                        std::chrono::milliseconds timeout) const {
    auto& r = impl_->recorder;
    std::unique_lock lock(r.mtx);
    // index is zero-based: waiting for index 2 needs at least three requests. The copy is taken
    // while the lock is held.
    if (!r.recorded.wait_for(lock, timeout, [&] { return r.requests.size() > index; })) return std::nullopt;
    return r.requests[index];
}

}  // namespace zelto::testing
