#include "framework/ipn/websocket_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"

namespace zelto::ipn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string PREFIX = "[WebSocketClient] ";

class Session;

// One connection: its own I/O context, the session on it and the thread that runs it.
// Members are destroyed thread first (joined before), then the session, then the context.
struct Connection {
    std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
    std::shared_ptr<Session> session;
    std::thread thread;
};

}  // namespace

struct WebSocketClient::Impl {
    explicit Impl(WebSocketClient& client) : owner(client) {}

    WebSocketClient& owner;
    ssl::context ssl_context{ssl::context::tlsv13_client};

    // Guards `connection` (the pointer, and the connection's thread handle).
    mutable std::mutex connection_mutex;
    std::unique_ptr<Connection> connection;

    mutable std::mutex data_mutex;  // guards close_reason, host, path, port, timeouts
    std::string close_reason;
    std::string host;
    std::string path;
    std::string port = "443";
    Timeouts timeouts;

    std::atomic<State> state{State::Disconnected};

    // True from `connect` starting a connection's thread until that thread's last step.
    mutable std::mutex ready_mutex;
    mutable std::condition_variable ready_cv;
    bool thread_running = false;

    // Reconnect thread and the end of this client.
    std::mutex reconnect_mutex;
    std::condition_variable reconnect_cv;
    std::thread reconnect_thread;
    std::atomic<bool> reconnecting{false};
    std::atomic<bool> ending{false};

    void log(const std::string& text) const {
        if (owner.verbose) console::log(PREFIX + text);
    }
    std::string reason() const {
        std::lock_guard lock(data_mutex);
        return close_reason;
    }
    void set_reason(const std::string& text) {
        std::lock_guard lock(data_mutex);
        close_reason = text;
    }
    void set_reason_if_empty(const std::string& text) {
        std::lock_guard lock(data_mutex);
        if (close_reason.empty()) close_reason = text;
    }

    void thread_main(Connection* connection);
    void force_stop();
};

namespace {

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(WebSocketClient::Impl& owner, asio::io_context& context)
        : client(owner),
          ioc(context),
          executor(asio::make_strand(context)),
          resolver(executor),
          stream(executor, owner.ssl_context) {}

    // Queues the first step of the connection on its context.
    void start() {
        asio::post(executor, beast::bind_front_handler(&Session::run, shared_from_this()));
    }

    // From any thread: close the WebSocket, or cancel the set-up.
    void request_close() {
        asio::post(executor, beast::bind_front_handler(&Session::do_close, shared_from_this()));
    }

    // From any thread: queue one text.
    void send(std::shared_ptr<const std::string> text) {
        asio::post(executor, beast::bind_front_handler(&Session::on_send, shared_from_this(), std::move(text)));
    }

    // On the connection's thread once its context has stopped: nothing more will run on the socket.
    void close_socket() {
        boost::system::error_code ec;
        beast::get_lowest_layer(stream).socket().close(ec);
    }

private:
    using Stream = websocket::stream<ssl::stream<beast::tcp_stream>>;

    WebSocketClient::Impl& client;
    asio::io_context& ioc;
    asio::strand<asio::io_context::executor_type> executor;
    tcp::resolver resolver;
    Stream stream;
    beast::flat_buffer buffer;
    std::string host;
    std::string path;
    std::string port;
    WebSocketClient::Timeouts timeouts;
    std::vector<std::shared_ptr<const std::string>> write_queue;
    std::mutex write_mutex;
    bool open = false;           // the WebSocket handshake completed
    bool close_started = false;  // a close was started; nothing more is written

    // Runs an owner's callback. An exception that escapes it is printed and ends this connection's run
    // here, on our side of the library, so that it never unwinds through the library's own operations.
    template <class F>
    bool guarded(F&& f) {
        std::string what;
        try {
            f();
            return true;
        } catch (zelto::exception& e) {
            e.trace.push_back("zelto::ipn::WebSocketClient::ioc_thread()");
            console::exception(e, "");
            what = e.what();
        } catch (const std::exception& e) {
            console::exception(zelto::exception(e.what(), "zelto::ipn::WebSocketClient::ioc_thread()"), "");
            what = e.what();
        }
        client.set_reason_if_empty(what);
        close_started = true;
        finish();
        return false;
    }

    bool stop_requested() const { return client.state == WebSocketClient::State::Disconnecting; }

    // A set-up step failed: report it, record why; queuing nothing more ends the connection's run.
    void setup_failed(const std::string& where, const std::string& message) {
        if (stop_requested()) {
            client.set_reason_if_empty("Connection cancelled by client");
        } else {
            console::error(message, "ERROR zelto::ipn::WebSocketClient::" + where);
            client.set_reason(message);
        }
        finish();
    }

    // The connection is over: release the socket and end the run at once, rather than when the
    // library's remaining timers (keep-alive pings, time-outs) have run out.
    void finish() {
        close_socket();
        ioc.stop();
    }

    // The set-up saw a pending stop: end here.
    bool cancelled_during_setup() {
        if (!stop_requested()) return false;
        client.set_reason_if_empty("Connection cancelled by client");
        finish();
        return true;
    }

    void run() {
        {
            std::lock_guard lock(client.data_mutex);
            host = client.host;
            path = client.path;
            port = client.port;
            timeouts = client.timeouts;
        }
        client.log("Connecting to WebSocket Server <" + host + ":" + port + path + ">...");
        if (cancelled_during_setup()) return;

        SSL* ssl = stream.next_layer().native_handle();
        if (!SSL_set_tlsext_host_name(ssl, host.c_str())) {
            const boost::system::error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            setup_failed("run()", ec.message());
            return;
        }
        // The certificate must name the host: an IP literal against the certificate's addresses,
        // any other host against its DNS names.
        stream.next_layer().set_verify_mode(ssl::verify_peer);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        const int set = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                            : (X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
                                               X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()));
        if (set != 1) {
            setup_failed("run()", "Host name verification cannot be set for <" + host + ">");
            return;
        }

        client.log("Resolving hostname...");
        resolver.async_resolve(host, port, beast::bind_front_handler(&Session::on_resolve, shared_from_this()));
    }

    void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
        if (ec) return setup_failed("on_resolve()", ec.message());
        if (cancelled_during_setup()) return;
        client.log("Hostname resolved");
        beast::get_lowest_layer(stream).expires_after(timeouts.connect);
        client.log("Connecting to server...");
        beast::get_lowest_layer(stream).async_connect(
            results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
    }

    void on_connect(boost::system::error_code ec, tcp::resolver::results_type::endpoint_type) {
        if (ec) return setup_failed("on_connect()", ec.message());
        if (cancelled_during_setup()) return;
        client.log("Connected to server");
        beast::get_lowest_layer(stream).expires_after(timeouts.tls_handshake);
        client.log("Performing SSL handshake...");
        stream.next_layer().async_handshake(
            ssl::stream_base::client, beast::bind_front_handler(&Session::on_ssl_handshake, shared_from_this()));
    }

    void on_ssl_handshake(boost::system::error_code ec) {
        if (ec) {
            // Say why the certificate was refused, not only that it was.
            std::string message = ec.message();
            const long verify = SSL_get_verify_result(stream.next_layer().native_handle());
            if (verify != X509_V_OK) message += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
            return setup_failed("on_ssl_handshake()", message);
        }
        if (cancelled_during_setup()) return;
        client.log("SSL Handshake is done");

        beast::get_lowest_layer(stream).expires_never();
        websocket::stream_base::timeout limits;
        limits.handshake_timeout = timeouts.websocket_handshake;
        limits.idle_timeout = timeouts.idle;
        limits.keep_alive_pings = true;
        stream.set_option(limits);
        client.log("Performing WebSocket handshake...");
        stream.async_handshake(host + ":" + port, path.empty() ? "/" : path,
                               beast::bind_front_handler(&Session::on_websocket_handshake, shared_from_this()));
    }

    void on_websocket_handshake(boost::system::error_code ec) {
        if (ec) return setup_failed("on_websocket_handshake()", ec.message());
        open = true;
        if (stop_requested()) {
            // A stop came during the set-up: close now rather than leave an open connection behind.
            client.set_reason_if_empty("Connection cancelled by client");
            do_close();
            return;
        }
        auto expected = WebSocketClient::State::Connecting;
        if (!client.state.compare_exchange_strong(expected, WebSocketClient::State::Connected)) {
            do_close();
            return;
        }
        client.log("Connection to WebSocket Server <" + host + path + "> at port <" + port +
                   "> established successfully");
        if (!guarded([this] {
                if (client.owner.on_connected) client.owner.on_connected(&client.owner);
            }))
            return;
        do_read();
    }

    void do_read() {
        stream.async_read(buffer, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(boost::system::error_code ec, std::size_t) {
        if (ec) {
            if (close_started) return;  // the close this client started records the reason
            if (ec == websocket::error::closed) {
                std::lock_guard lock(client.data_mutex);
                if (client.close_reason.empty()) {
                    client.close_reason = "Normally closed by server";
                    if (client.owner.verbose)
                        console::log(PREFIX + "Reading failed: connection is normally closed by server");
                }
                finish();
                return;
            }
            console::error(ec.message(), "ERROR zelto::ipn::WebSocketClient::on_read()");
            client.set_reason_if_empty(ec.message());
            finish();
            return;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (!guarded([this, &text] { client.owner.notify_message(text); })) return;
        do_read();
    }

    void on_send(std::shared_ptr<const std::string> text) {
        if (!open || close_started) return;
        bool start = false;
        {
            std::lock_guard lock(write_mutex);
            write_queue.push_back(std::move(text));
            start = write_queue.size() == 1;
        }
        if (start) do_write();
    }

    void do_write() {
        std::shared_ptr<const std::string> front;
        {
            std::lock_guard lock(write_mutex);
            if (write_queue.empty()) return;
            front = write_queue.front();
        }
        stream.text(true);
        stream.async_write(asio::buffer(*front), beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(boost::system::error_code ec, std::size_t) {
        if (ec) {
            if (!(close_started && ec == asio::error::operation_aborted)) {
                console::error(ec.message(), "ERROR zelto::ipn::WebSocketClient::on_write()");
                client.set_reason_if_empty(ec.message());
            }
            {
                std::lock_guard lock(write_mutex);
                write_queue.clear();
            }
            if (!close_started) finish();
            return;
        }
        bool more = false;
        {
            std::lock_guard lock(write_mutex);
            write_queue.erase(write_queue.begin());
            more = !write_queue.empty();
        }
        if (more && !close_started) do_write();
    }

    void do_close() {
        if (close_started) return;
        if (!open) {
            // Set-up in progress: nothing to close yet, so end this connection's run here.
            client.set_reason_if_empty("Connection cancelled by client");
            resolver.cancel();
            finish();
            return;
        }
        close_started = true;
        stream.async_close(websocket::close_code::normal,
                           beast::bind_front_handler(&Session::on_close, shared_from_this()));
    }

    void on_close(boost::system::error_code ec) {
        if (ec) {
            client.set_reason_if_empty(ec.message());
            console::error(ec.message(), "ERROR zelto::ipn::WebSocketClient::on_close()");
        } else {
            client.set_reason_if_empty("Normally closed by client");
            client.log("WebSocket connection is closed gracefully");
        }
        finish();
    }
};

}  // namespace

void WebSocketClient::Impl::thread_main(Connection* current) {
    try {
        current->ioc->run();
    } catch (zelto::exception& e) {
        e.trace.push_back("zelto::ipn::WebSocketClient::ioc_thread()");
        console::exception(e, "");
    } catch (const std::exception& e) {
        console::exception(zelto::exception(e.what(), "zelto::ipn::WebSocketClient::ioc_thread()"), "");
    }
    // Nothing runs on this connection any more: release the socket at once, so the server sees the end.
    current->session->close_socket();

    state = State::Disconnected;
    std::string host_now, path_now, port_now;
    {
        std::lock_guard lock(data_mutex);
        host_now = host;
        path_now = path;
        port_now = port;
    }
    const std::string why = reason();
    log("Connection to WebSocket Server <" + host_now + path_now + ":" + port_now +
        "> is down: " + (why.empty() ? "Normally closed" : why));
    if (owner.on_disconnected) {
        try {
            owner.on_disconnected(&owner, why);
        } catch (const std::exception& e) {
            console::exception(e, "zelto::ipn::WebSocketClient::ioc_thread()");
        }
    }
    {
        std::lock_guard lock(ready_mutex);
        thread_running = false;
    }
    ready_cv.notify_all();
}

void WebSocketClient::Impl::force_stop() {
    std::lock_guard lock(connection_mutex);
    if (connection) connection->ioc->stop();
}

WebSocketClient::WebSocketClient(const std::string& url) : impl(std::make_unique<Impl>(*this)) {
    // TLS 1.3 only, and the server must prove who it is against the system's trust store
    // (or the file named by SSL_CERT_FILE).
    SSL_CTX_set_options(impl->ssl_context.native_handle(), SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                                               SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2);
    impl->ssl_context.set_default_verify_paths();
    impl->ssl_context.set_verify_mode(ssl::verify_peer);
    set_server_address(url);
}

WebSocketClient::~WebSocketClient() {
    {
        // Set under the mutex the reconnect thread waits with, so the wake-up cannot be missed.
        std::lock_guard lock(impl->reconnect_mutex);
        impl->ending = true;
    }
    impl->reconnect_cv.notify_all();
    shutdown("");
    std::thread reconnect_thread;
    {
        std::lock_guard lock(impl->reconnect_mutex);
        reconnect_thread = std::move(impl->reconnect_thread);
    }
    if (reconnect_thread.joinable()) reconnect_thread.join();
    // A reconnect that got past its checks may have started one more connection.
    shutdown("");
}

void WebSocketClient::set_server_address(const std::string& url) {
    const auto parsed = boost::urls::parse_uri_reference(url).value();
    std::lock_guard lock(impl->data_mutex);
    impl->host = std::string(parsed.encoded_host());
    impl->path = std::string(parsed.encoded_path());
    impl->port = parsed.port().empty() ? "443" : std::string(parsed.port());
}

void WebSocketClient::connect() {
    std::unique_ptr<Connection> previous;
    {
        std::lock_guard lock(impl->connection_mutex);
        if (impl->connection && impl->connection->thread.get_id() == std::this_thread::get_id()) {
            console::error("A connection cannot be started from its own callbacks",
                           "ERROR zelto::ipn::WebSocketClient::connect()");
            return;
        }
        if (impl->ending) return;
        auto expected = State::Disconnected;
        if (!impl->state.compare_exchange_strong(expected, State::Connecting)) return;
        previous = std::move(impl->connection);
    }
    impl->log("Connect procedure initiated");
    impl->set_reason("");
    // The previous connection's thread has ended its run; wait for its last step, then free it.
    if (previous && previous->thread.joinable()) previous->thread.join();
    previous.reset();

    auto next = std::make_unique<Connection>();
    next->session = std::make_shared<Session>(*impl, *next->ioc);
    next->session->start();
    {
        std::lock_guard lock(impl->ready_mutex);
        impl->thread_running = true;
    }
    std::lock_guard lock(impl->connection_mutex);
    impl->connection = std::move(next);
    Connection* current = impl->connection.get();
    current->thread = std::thread([this, current] { impl->thread_main(current); });
}

void WebSocketClient::disconnect(const std::string& reason) {
    auto now = impl->state.load();
    do {
        if (now == State::Disconnected || now == State::Disconnecting) return;
    } while (!impl->state.compare_exchange_weak(now, State::Disconnecting));
    if (!reason.empty()) impl->set_reason(reason);
    impl->log("Disconnect procedure initiated");
    std::lock_guard lock(impl->connection_mutex);
    if (impl->connection && impl->connection->session) impl->connection->session->request_close();
}

void WebSocketClient::shutdown(const std::string& reason) {
    disconnect(reason);
    {
        std::lock_guard lock(impl->connection_mutex);
        // From a callback only the request is possible: the thread cannot wait for itself.
        if (impl->connection && impl->connection->thread.get_id() == std::this_thread::get_id()) return;
    }
    Timeouts limits;
    {
        std::lock_guard lock(impl->data_mutex);
        limits = impl->timeouts;
    }
    {
        std::unique_lock lock(impl->ready_mutex);
        impl->ready_cv.wait_for(lock, limits.close_grace, [this] { return !impl->thread_running; });
    }
    impl->force_stop();
    std::thread finished;
    {
        std::lock_guard lock(impl->connection_mutex);
        if (impl->connection && impl->connection->thread.joinable() &&
            impl->connection->thread.get_id() != std::this_thread::get_id()) {
            finished = std::move(impl->connection->thread);
        }
    }
    if (finished.joinable()) finished.join();
}

void WebSocketClient::reconnect(const std::chrono::nanoseconds& delay, const std::string& reason) {
    std::lock_guard lock(impl->reconnect_mutex);
    if (impl->ending || impl->reconnecting) return;
    if (impl->reconnect_thread.joinable()) impl->reconnect_thread.join();  // ended: it cleared `reconnecting`
    impl->reconnecting = true;
    impl->reconnect_thread = std::thread([this, delay, reason] {
        impl->log("Reconnect sequence started...");
        disconnect(reason);
        const auto deadline = std::chrono::system_clock::now() + delay;
        impl->log("Awaiting for WebSocket client to be ready for connect...");
        {
            std::unique_lock ready(impl->ready_mutex);
            impl->ready_cv.wait(ready, [this] { return !impl->thread_running || impl->ending; });
        }
        if (std::chrono::system_clock::now() < deadline && !impl->ending) {
            impl->log("Reconnect is delayed until <" + commons::time_point_to_gmt_timestamp(deadline) + ">...");
            std::unique_lock reconnect(impl->reconnect_mutex);
            impl->reconnect_cv.wait_until(reconnect, deadline, [this] { return impl->ending.load(); });
        }
        if (!impl->ending) {
            impl->log("Reconnect sequence finished");
            connect();
        }
        impl->reconnecting = false;
    });
}

void WebSocketClient::send(const std::shared_ptr<const std::string>& text) {
    if (impl->state != State::Connected) return;
    std::lock_guard lock(impl->connection_mutex);
    if (impl->connection && impl->connection->session) impl->connection->session->send(text);
}

void WebSocketClient::send(const std::string& text) { send(std::make_shared<const std::string>(text)); }

bool WebSocketClient::is_disconnected() const { return impl->state == State::Disconnected; }

bool WebSocketClient::is_ready() const {
    std::lock_guard lock(impl->ready_mutex);
    return !impl->thread_running;
}

void WebSocketClient::wait_for_ready() const {
    std::unique_lock lock(impl->ready_mutex);
    impl->ready_cv.wait(lock, [this] { return !impl->thread_running; });
}

void WebSocketClient::notify_message(const std::string& text) {
    if (on_message) on_message(this, text);
}

WebSocketClient::State WebSocketClient::get_state() const { return impl->state; }

std::string WebSocketClient::get_close_reason() const { return impl->reason(); }

std::string WebSocketClient::get_host() const {
    std::lock_guard lock(impl->data_mutex);
    return impl->host;
}

std::string WebSocketClient::get_path() const {
    std::lock_guard lock(impl->data_mutex);
    return impl->path;
}

std::string WebSocketClient::get_port() const {
    std::lock_guard lock(impl->data_mutex);
    return impl->port;
}

void WebSocketClient::set_timeouts(const Timeouts& timeouts) {
    std::lock_guard lock(impl->data_mutex);
    impl->timeouts = timeouts;
}

}  // namespace zelto::ipn
