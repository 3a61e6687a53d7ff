#include "framework/ipn/websocket_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/ipn/link_lines.hpp"
#include "framework/ipn/link_pool.hpp"
#include "framework/ipn/name_lookups.hpp"

namespace zelto::ipn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string PREFIX = "[WebSocketClient] ";

// The kinds of the links' lines, each throttled over every link (link_lines.hpp).
const std::string CONNECT_INITIATED = "link connect initiated";
const std::string CONNECTING = "link connecting";
const std::string RESOLVING = "link resolving";
const std::string RESOLVED = "link resolved";
const std::string TCP_CONNECTING = "link connecting to server";
const std::string TCP_CONNECTED = "link connected to server";
const std::string TLS_HANDSHAKE = "link TLS handshake";
const std::string TLS_DONE = "link TLS handshake done";
const std::string WEBSOCKET_HANDSHAKE = "link WebSocket handshake";
const std::string ESTABLISHED = "link established";
const std::string DISCONNECT_INITIATED = "link disconnect initiated";
const std::string CLOSED_GRACEFULLY = "link closed gracefully";
const std::string CLOSED_BY_SERVER = "link closed by server";
const std::string DOWN = "link down";
const std::string RECONNECT_STARTED = "link reconnect started";
const std::string RECONNECT_AWAITING = "link reconnect awaiting";
const std::string RECONNECT_DELAYED = "link reconnect delayed";
const std::string RECONNECT_FINISHED = "link reconnect finished";
// A link's failures: a few a second of each server's (so one server that fails its links in a loop
// hides no other's), and a few a second of all of them together.
const std::string FAILURE = "link failure";

// The most of a message one read takes: a message is read in parts, and a message over the limit is
// found out after at most this much more.
constexpr std::size_t READ_PART = std::size_t{1} << 20;
// The read buffer a connection keeps between messages at most.
constexpr std::size_t KEPT_READ_BUFFER = std::size_t{1} << 20;

class Session;

// Bytes of received messages waiting for the owner's handlers. Shared by the client with every hold
// it gave out, so that a hold let go after the client is gone touches only this.
struct WaitingCount {
    std::atomic<std::size_t> bytes{0};
    // The limit over which reading stops: a copy of Limits::waiting, read without a lock.
    std::atomic<std::size_t> limit{WebSocketClient::WAITING_LIMIT};

    std::mutex mutex;  // guards `session`
    // The current connection, woken when the count comes down to the limit; none once the client ends.
    std::weak_ptr<Session> session;

    void add(std::size_t n) { bytes += n; }
    // Reading was held, or will be, only while the count was over the limit: it may go on once the
    // count has come down to the limit. No message arrives while it is held, so this is the only wake-up.
    void remove(std::size_t n) {
        const std::size_t before = bytes.fetch_sub(n);
        const std::size_t at = limit;
        if (before > at && before - n <= at) wake();
    }
    void wake();
    void follow(const std::shared_ptr<Session>& next) {
        std::lock_guard lock(mutex);
        session = next;
    }
};

// Counts its bytes as waiting while it lives.
class WaitingBytes {
public:
    WaitingBytes(std::shared_ptr<WaitingCount> count, std::size_t bytes) : count_(std::move(count)), bytes_(bytes) {
        count_->add(bytes_);
    }
    ~WaitingBytes() { count_->remove(bytes_); }
    WaitingBytes(const WaitingBytes&) = delete;
    WaitingBytes& operator=(const WaitingBytes&) = delete;

private:
    const std::shared_ptr<WaitingCount> count_;
    const std::size_t bytes_;
};

}  // namespace

struct WebSocketClient::Impl {
    explicit Impl(WebSocketClient& client) : owner(client) {}

    WebSocketClient& owner;
    // Shared with the sessions: a session's last operations may complete after this client is gone.
    std::shared_ptr<ssl::context> ssl_context;

    // Guards `session`, the current connection (kept after it ended until the next `connect`).
    mutable std::mutex connection_mutex;
    std::shared_ptr<Session> session;

    mutable std::mutex data_mutex;  // guards close_reason, host, path, port, timeouts, limits
    std::string close_reason;
    std::string host;
    std::string path;
    std::string port = "443";
    Timeouts timeouts;
    Limits limits;

    // Bytes of received messages waiting for the owner's handlers (hold_waiting).
    const std::shared_ptr<WaitingCount> waiting = std::make_shared<WaitingCount>();
    std::atomic<bool> reading_held{false};  // the current connection does not read (see Session::read_on_or_hold)

    std::atomic<State> state{State::Disconnected};

    // A link that keeps failing the same way is reported once: after a failed set-up, the next
    // attempts print no progress lines, and their failure only when it differs from the last one.
    // Written on the connection's strand; `connect` reads it after the previous connection has ended.
    std::atomic<bool> retrying_quietly{false};
    std::atomic<bool> failure_repeated{false};  // the current connection's set-up failed as the last one did
    std::string last_failure;                   // "<where>: <message>" of the last failed set-up; data_mutex

    // True from `connect` starting a connection until the last step of its end (see end_connection).
    mutable std::mutex ready_mutex;
    mutable std::condition_variable ready_cv;
    bool live = false;

    // Reconnect thread and the end of this client.
    std::mutex reconnect_mutex;
    std::condition_variable reconnect_cv;
    std::thread reconnect_thread;
    std::atomic<bool> reconnecting{false};
    std::atomic<bool> ending{false};

    void log(const std::string& kind, const std::string& text) const {
        if (owner.verbose) log_link_line(kind, PREFIX + text);
    }
    // A progress line of the set-up, left out while retrying quietly.
    void progress(const std::string& kind, const std::string& text) const {
        if (!retrying_quietly) log(kind, text);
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

    void end_connection();
    bool on_connection_strand() const;
    // From now on `connect` starts nothing (see WebSocketClient::close_for_good).
    void refuse_connections();
    // When Connecting or Connected: Disconnecting, and the connection asked to close (disconnect); the
    // line that says so only when `told`.
    void begin_close(const std::string& reason, bool told);
};

namespace {

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(WebSocketClient::Impl& owner)
        : client(owner),
          ssl_context(owner.ssl_context),
          executor(asio::make_strand(LinkPool::io_context())),
          socket(executor),
          idle_timer(executor) {}

    // Queues the first step of the connection on its context.
    void start() { asio::post(executor, beast::bind_front_handler(&Session::run, shared_from_this())); }

    // From any thread: close the WebSocket, or cancel the set-up.
    void request_close() { asio::post(executor, beast::bind_front_handler(&Session::do_close, shared_from_this())); }

    // From any thread: queue one text.
    void send(std::shared_ptr<const std::string> text) {
        asio::post(executor, beast::bind_front_handler(&Session::on_send, shared_from_this(), std::move(text)));
    }

    // From any thread: read on if reading is held and the owner's handler has caught up.
    void read_on() { asio::post(executor, beast::bind_front_handler(&Session::resume, shared_from_this())); }

    // From any thread: end the connection now, closing handshake or not.
    void force_end() {
        asio::post(executor, [self = shared_from_this()] { self->finish(); });
    }

    bool on_strand() const { return executor.running_in_this_thread(); }

private:
    // Without permessage-deflate: the links do not use it, and its state is large to set up.
    using Stream = websocket::stream<ssl::stream<beast::tcp_stream>, false>;
    using steady = std::chrono::steady_clock;

    // Every handler of the connection runs on its strand. Once `finished` is set, none touches the
    // client any more: the client may be gone by the time the last operations complete.
    WebSocketClient::Impl& client;
    const std::shared_ptr<ssl::context> ssl_context;
    asio::strand<asio::io_context::executor_type> executor;
    // The socket is connected first; the TLS and WebSocket layers are built on it once it is, so
    // that an attempt that finds nobody listening costs little.
    tcp::socket socket;
    std::optional<Stream> stream;
    bool connect_timed_out = false;
    bool resolving = false;           // a host-name look-up was asked for and neither answered nor given up
    NameLookups::Waiter name_waiter;  // this connection's wait for its look-up; dropped when it ends
    beast::flat_buffer buffer;
    std::string host;
    std::string path;
    std::string port;
    WebSocketClient::Timeouts timeouts;
    WebSocketClient::Limits limits;
    std::vector<std::shared_ptr<const std::string>> write_queue;
    std::mutex write_mutex;
    bool open = false;           // the WebSocket handshake completed
    bool close_started = false;  // a close was started; nothing more is written
    bool finished = false;       // the connection is over; nothing more is reported

    // Idle time-out with keep-alive pings. The time of the last frame read is noted per frame; the
    // timer is set only when the link could next fall idle, never per frame. While reading is held the
    // same timer bounds the hold instead.
    asio::steady_timer idle_timer;
    steady::time_point last_read;
    std::optional<steady::time_point> ping_at;  // when the last ping went out
    bool ping_in_flight = false;                // one ping at a time

    // Reading held: more bytes wait for the owner's handler than the limit allows, so no read is
    // pending and the peer's writes pile up in the network until they block.
    bool held = false;
    steady::time_point held_since;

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

    // The expected ends of a connection: an operation this side cancelled, or a stream cut while this
    // side was closing it.
    bool is_expected_end(const boost::system::error_code& ec) const {
        return ec == asio::error::operation_aborted ||
               (close_started && (ec == ssl::error::stream_truncated || ec == asio::error::eof ||
                                  ec == websocket::error::closed || ec == asio::error::bad_descriptor));
    }

    // Every failed step of the connection comes here. `what` names the step ("on_read()"). Expected ends
    // are not reported; a failed set-up is reported unless it repeats the last failure of a link that
    // is retrying; any other real error is reported with the error block of its step. Then the
    // connection ends.
    void fail(const boost::system::error_code& ec, const std::string& what, std::string message = {}) {
        if (finished) return;
        // While closing, the close's completion ends the connection.
        if (close_started && is_expected_end(ec)) return;
        if (message.empty()) message = ec.message();
        if (!open) {
            // Set-up. A stop asked for while it ran makes any failure a cancellation.
            if (stop_requested()) {
                client.set_reason_if_empty("Connection cancelled by client");
            } else {
                report_setup_failure(what, message);
                client.set_reason(message);
            }
        } else if (ec == websocket::error::closed && !close_started) {
            bool first = false;
            {
                std::lock_guard lock(client.data_mutex);
                first = client.close_reason.empty();
                if (first) client.close_reason = "Normally closed by server";
            }
            if (first) client.log(CLOSED_BY_SERVER, "Reading failed: connection is normally closed by server");
        } else if (!is_expected_end(ec)) {
            report(what, message);
            client.set_reason_if_empty(message);
        }
        finish();
    }

    // A failure of the link, throttled per server and over every link: peers that fail their links in
    // a loop cost a few lines and a summary line a second.
    void report(const std::string& what, const std::string& message) const {
        if (!commons::report_throttle::instance().allow(commons::peer_kind(FAILURE, host + ":" + port)) ||
            !link_line_allowed(FAILURE))
            return;
        console::error(commons::bounded_quote_lines(message) + "\r" + peer(),
                       "ERROR zelto::ipn::WebSocketClient::" + what);
    }

    void report_setup_failure(const std::string& what, const std::string& message) {
        const std::string failure = what + ": " + message;
        bool repeated = false;
        {
            std::lock_guard lock(client.data_mutex);
            repeated = client.retrying_quietly && client.last_failure == failure;
            client.last_failure = failure;
        }
        if (!repeated) report(what, message);
        client.failure_repeated = repeated;
        client.retrying_quietly = true;
    }

    std::string peer() const { return "WebSocket Server <" + host + ":" + port + path + ">"; }

    // A warning about what the peer sent, at most a few a second per kind and peer.
    void warn(const std::string& kind, const std::string& message) const {
        if (commons::report_throttle::instance().allow(kind + " <" + host + ":" + port + ">"))
            console::warning(message, "zelto::ipn::WebSocketClient::on_read()");
    }

    // The connection is over: release the socket at once, so the server sees the end, and end the
    // connection with the client's last step (the disconnected callback) on this strand. Operations
    // still pending complete with errors and do nothing.
    void finish() {
        if (finished) return;
        finished = true;
        idle_timer.cancel();
        resolving = false;
        // A look-up that nobody waits for any more is not started, and the answer is not wanted.
        name_waiter.cancel();
        if (held) {
            held = false;
            client.reading_held = false;
        }
        boost::system::error_code ignored;
        if (stream) {
            beast::get_lowest_layer(*stream).socket().close(ignored);
        } else {
            socket.close(ignored);
        }
        asio::post(executor, [self = shared_from_this()] { self->client.end_connection(); });
    }

    // The set-up saw a pending stop: end here.
    bool cancelled_during_setup() {
        if (!stop_requested()) return false;
        client.set_reason_if_empty("Connection cancelled by client");
        finish();
        return true;
    }

    void run() {
        if (finished) return;
        {
            std::lock_guard lock(client.data_mutex);
            host = client.host;
            path = client.path;
            port = client.port;
            timeouts = client.timeouts;
            limits = client.limits;
        }
        client.progress(CONNECTING, "Connecting to WebSocket Server <" + host + ":" + port + path + ">...");
        if (cancelled_during_setup()) return;

        client.progress(RESOLVING, "Resolving hostname...");
        // An address and a port number need no look-up.
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        const bool numeric_port = !port.empty() && port.size() <= 5 &&
                                  port.find_first_not_of("0123456789") == std::string::npos &&
                                  std::stoul(port) <= 65535;
        if (!ec && numeric_port) {
            auto results = tcp::resolver::results_type::create(
                tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port))), host, port);
            asio::post(executor, beast::bind_front_handler(&Session::on_resolve, shared_from_this(),
                                                           boost::system::error_code{}, std::move(results)));
            return;
        }
        look_up_name();
    }

    // A host name is looked up off the I/O threads (NameLookups, shared by the links that look up the
    // same name and bounded in threads), so that a name that takes long holds up no other link. This
    // link waits for it, queued or in flight, for at most the connect time-out; then, or when the link
    // stops first, it drops its wait (finish) and a late answer is not heard.
    void look_up_name() {
        resolving = true;
        idle_timer.expires_after(timeouts.connect);
        idle_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->finished || !self->resolving) return;
            self->resolving = false;
            self->fail(beast::error::timeout, "on_resolve()",
                       "Host name lookup timed out after " + std::to_string(self->timeouts.connect.count()) + " ms");
        });
        // The answer comes on the look-up's thread and goes on on this strand. The timer above keeps
        // this connection alive until then or the time-out; a connection gone meanwhile hears nothing.
        name_waiter =
            NameLookups::shared().look_up(host, port,
                                          [weak = weak_from_this(), on = executor](const NameLookups::Answer& answer) {
                                              asio::post(on, [weak, answer] {
                                                  if (auto self = weak.lock()) self->on_name(answer);
                                              });
                                          });
    }

    void on_name(const NameLookups::Answer& answer) {
        if (finished || !resolving) return;
        resolving = false;
        idle_timer.cancel();
        if (answer.error) return on_resolve(answer.error, {});
        std::vector<tcp::endpoint> endpoints;
        for (const auto& found : answer.endpoints) {
            boost::system::error_code ec;
            const auto address = asio::ip::make_address(found.address, ec);
            if (!ec) endpoints.emplace_back(address, found.port);
        }
        if (endpoints.empty()) return on_resolve(asio::error::host_not_found, {});
        on_resolve({}, tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), host, port));
    }

    void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
        if (finished) return;
        if (ec) return fail(ec, "on_resolve()");
        if (cancelled_during_setup()) return;
        client.progress(RESOLVED, "Hostname resolved");
        idle_timer.expires_after(timeouts.connect);
        idle_timer.async_wait([self = shared_from_this()](boost::system::error_code timer_ec) {
            if (timer_ec || self->finished || self->stream) return;
            self->connect_timed_out = true;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
        client.progress(TCP_CONNECTING, "Connecting to server...");
        asio::async_connect(socket, results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
    }

    void on_connect(boost::system::error_code ec, const tcp::endpoint&) {
        if (finished) return;
        idle_timer.cancel();
        if (connect_timed_out) ec = beast::error::timeout;
        if (ec) return fail(ec, "on_connect()");
        if (cancelled_during_setup()) return;
        client.progress(TCP_CONNECTED, "Connected to server");
        // Small IPN texts go out at once rather than wait for the peer's delayed acknowledgement.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        stream.emplace(std::move(socket), *ssl_context);

        SSL* ssl = stream->next_layer().native_handle();
        if (!SSL_set_tlsext_host_name(ssl, host.c_str())) {
            const boost::system::error_code ssl_ec(static_cast<int>(::ERR_get_error()),
                                                   asio::error::get_ssl_category());
            return fail(ssl_ec, "run()");
        }
        // The certificate must name the host: an IP literal against the certificate's addresses,
        // any other host against its DNS names.
        stream->next_layer().set_verify_mode(ssl::verify_peer);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        int set = 0;
        if (is_ip_literal(host)) {
            set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            set = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        if (set != 1) {
            return fail(asio::error::invalid_argument, "run()",
                        "Host name verification cannot be set for <" + host + ">");
        }

        beast::get_lowest_layer(*stream).expires_after(timeouts.tls_handshake);
        client.progress(TLS_HANDSHAKE, "Performing SSL handshake...");
        stream->next_layer().async_handshake(ssl::stream_base::client,
                                             beast::bind_front_handler(&Session::on_ssl_handshake, shared_from_this()));
    }

    void on_ssl_handshake(boost::system::error_code ec) {
        if (finished) return;
        if (ec) {
            // Say why the certificate was refused, not only that it was.
            std::string message = ec.message();
            const long verify = SSL_get_verify_result(stream->next_layer().native_handle());
            if (verify != X509_V_OK) message += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
            return fail(ec, "on_ssl_handshake()", message);
        }
        if (cancelled_during_setup()) return;
        client.progress(TLS_DONE, "SSL Handshake is done");

        beast::get_lowest_layer(*stream).expires_never();
        // The library's own timer guards the handshakes only; the idle time-out is ours (see idle_timer).
        websocket::stream_base::timeout phases;
        phases.handshake_timeout = timeouts.websocket_handshake;
        phases.idle_timeout = websocket::stream_base::none();
        phases.keep_alive_pings = false;
        stream->set_option(phases);
        // The message limit is checked here as the parts arrive (see on_read): the library's own check
        // would close the connection itself, and then report how the TLS close went instead.
        stream->read_message_max(0);
        // Control frames (the peer's pings, the answers to ours) count as traffic.
        stream->control_callback([this](websocket::frame_type, beast::string_view) { last_read = steady::now(); });
        client.progress(WEBSOCKET_HANDSHAKE, "Performing WebSocket handshake...");
        stream->async_handshake(host + ":" + port, path.empty() ? "/" : path,
                                beast::bind_front_handler(&Session::on_websocket_handshake, shared_from_this()));
    }

    void on_websocket_handshake(boost::system::error_code ec) {
        if (finished) return;
        if (ec) return fail(ec, "on_websocket_handshake()");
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
        client.retrying_quietly = false;
        {
            std::lock_guard lock(client.data_mutex);
            client.last_failure.clear();
        }
        client.log(ESTABLISHED, "Connection to WebSocket Server <" + host + path + "> at port <" + port +
                                    "> established successfully");
        last_read = steady::now();
        arm_idle_timer(last_read + timeouts.idle / 2);
        if (!guarded([this] {
                if (client.owner.on_connected) client.owner.on_connected(&client.owner);
            }))
            return;
        do_read();
    }

    void arm_idle_timer(steady::time_point at) {
        idle_timer.expires_at(at);
        idle_timer.async_wait(beast::bind_front_handler(&Session::on_idle_timer, shared_from_this()));
    }

    // Nothing read for half the idle time: ping; nothing for the whole of it: the link is dead.
    void on_idle_timer(boost::system::error_code ec) {
        // While reading is held the silence is ours; the hold has a bound of its own.
        if (ec || finished || close_started || held) return;
        const auto now = steady::now();
        if (now - last_read >= timeouts.idle) return fail(beast::error::timeout, "on_read()");
        const bool pinged = ping_at && *ping_at >= last_read;  // a ping went out since the last read
        if (!pinged && now - last_read >= timeouts.idle / 2 && !ping_in_flight) {
            ping_at = now;
            ping_in_flight = true;
            // A failed ping fails the pending read as well, which reports it.
            stream->async_ping({}, [self = shared_from_this()](boost::system::error_code) {
                self->ping_in_flight = false;
            });
        }
        const bool waiting_for_answer = ping_at && *ping_at >= last_read;
        auto next = last_read + (waiting_for_answer ? timeouts.idle : timeouts.idle / 2);
        if (next <= now) next = last_read + timeouts.idle;  // a ping is still on its way out
        arm_idle_timer(next);
    }

    // Reads the next part of a message into `buffer`.
    void do_read() {
        stream->async_read_some(buffer, READ_PART, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(boost::system::error_code ec, std::size_t) {
        if (finished) return;
        if (ec) return fail(ec, "on_read()");
        last_read = steady::now();
        if (buffer.size() > limits.message) {
            // Cut, not closed: a closing handshake would have to read through the rest of the message.
            warn("message over the limit", peer() + " sent a message larger than " + std::to_string(limits.message) +
                                               " bytes, the most a link takes. The connection is closed");
            client.set_reason_if_empty("Message larger than " + std::to_string(limits.message) + " bytes");
            close_started = true;
            return finish();
        }
        if (!stream->is_message_done()) return do_read();
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // A large message leaves no large buffer behind on a link that goes on with small ones.
        if (buffer.capacity() > KEPT_READ_BUFFER) buffer.shrink_to_fit();
        // Only valid UTF-8 travels as text (the library refuses a text frame that is not; this covers
        // binary frames): a bad message is reported and dropped, and the link reads on.
        if (!commons::is_valid_utf8(text)) {
            if (commons::report_throttle::instance().allow(
                    commons::peer_kind("message not valid UTF-8", host + ":" + port)))
                console::error("A message that is not valid UTF-8 was dropped\r" + peer(),
                               "ERROR zelto::ipn::WebSocketClient::on_read()");
            return read_on_or_hold();
        }
        if (!guarded([this, &text] { client.owner.notify_message(text); })) return;
        read_on_or_hold();
    }

    // The next read, unless too much waits for the owner's handler: then reading holds until the handler
    // has caught up (resume), and for at most the grace period (on_held_too_long).
    void read_on_or_hold() {
        // A connection that is closing reads on: holding would take the close grace's timer.
        if (close_started || client.waiting->bytes <= limits.waiting) return do_read();
        held = true;
        client.reading_held = true;
        held_since = steady::now();
        // Replaces the idle time-out's wait.
        idle_timer.expires_at(held_since + limits.waiting_grace);
        idle_timer.async_wait(beast::bind_front_handler(&Session::on_held_too_long, shared_from_this()));
    }

    void resume() {
        if (!held || finished || close_started) return;
        // Only a count that has come down releases the reading: no message arrives while it is held.
        if (client.waiting->bytes > limits.waiting) return;
        held = false;
        client.reading_held = false;
        // The link's idle time counts from here: nothing could be read while it was held.
        last_read = steady::now();
        arm_idle_timer(last_read + timeouts.idle / 2);
        do_read();
    }

    void on_held_too_long(boost::system::error_code ec) {
        if (ec || finished || close_started || !held) return;
        const auto until = held_since + limits.waiting_grace;
        if (steady::now() < until) {
            // The wait of an earlier hold, completed before that hold ended: this hold has time left.
            idle_timer.expires_at(until);
            idle_timer.async_wait(beast::bind_front_handler(&Session::on_held_too_long, shared_from_this()));
            return;
        }
        warn("messages waiting too long",
             peer() + " sends faster than its messages are handled: more than " + std::to_string(limits.waiting) +
                 " bytes have waited for the handler for " + std::to_string(limits.waiting_grace.count()) + " ms (" +
                 std::to_string(client.waiting->bytes.load()) + " bytes now). The connection is closed");
        client.set_reason_if_empty("Messages waited for the handler for more than " +
                                   std::to_string(limits.waiting_grace.count()) + " ms");
        // Cut, not closed: a closing handshake would have to read through what the peer has piled up.
        close_started = true;
        finish();
    }

    void on_send(std::shared_ptr<const std::string> text) {
        if (!open || close_started || finished) return;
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
        stream->text(true);
        stream->async_write(asio::buffer(*front), beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(boost::system::error_code ec, std::size_t) {
        if (finished) return;
        if (ec) {
            {
                std::lock_guard lock(write_mutex);
                write_queue.clear();
            }
            return fail(ec, "on_write()");
        }
        bool more = false;
        {
            std::lock_guard lock(write_mutex);
            write_queue.erase(write_queue.begin());
            more = !write_queue.empty();
        }
        if (more && !close_started && !finished) do_write();
    }

    void do_close() {
        if (close_started || finished) return;
        if (!open) {
            // Set-up in progress: nothing to close yet, so end this connection's run here.
            client.set_reason_if_empty("Connection cancelled by client");
            finish();
            return;
        }
        close_started = true;
        // A peer that never answers the close (one that stopped reading) is cut after the close grace,
        // whether anyone waits for this connection or not: links asked to close together end together.
        idle_timer.expires_after(timeouts.close_grace);
        idle_timer.async_wait(beast::bind_front_handler(&Session::on_close_grace, shared_from_this()));
        stream->async_close(websocket::close_code::normal,
                            beast::bind_front_handler(&Session::on_close, shared_from_this()));
    }

    void on_close_grace(boost::system::error_code ec) {
        if (ec || finished) return;
        finish();
    }

    void on_close(boost::system::error_code ec) {
        if (finished) return;
        if (ec) {
            client.set_reason_if_empty(ec.message());
            report("on_close()", ec.message());
        } else {
            client.set_reason_if_empty("Normally closed by client");
            client.log(CLOSED_GRACEFULLY, "WebSocket connection is closed gracefully");
        }
        finish();
    }
};

}  // namespace

void WebSocketClient::Impl::end_connection() {
    state = State::Disconnected;
    std::string host_now, path_now, port_now;
    {
        std::lock_guard lock(data_mutex);
        host_now = host;
        path_now = path;
        port_now = port;
    }
    const std::string why = reason();
    if (!failure_repeated) {
        log(DOWN, "Connection to WebSocket Server <" + host_now + path_now + ":" + port_now +
                      "> is down: " + (why.empty() ? "Normally closed" : why));
    }
    if (owner.on_disconnected) {
        try {
            owner.on_disconnected(&owner, why);
        } catch (...) {
            console::current_exception("zelto::ipn::WebSocketClient::ioc_thread()");
        }
    }
    // Notified under the lock: a waiter may destroy this client as soon as it sees the flag.
    std::lock_guard lock(ready_mutex);
    live = false;
    ready_cv.notify_all();
}

void WaitingCount::wake() {
    std::shared_ptr<Session> current;
    {
        std::lock_guard lock(mutex);
        current = session.lock();
    }
    if (current) current->read_on();
}

bool WebSocketClient::Impl::on_connection_strand() const {
    std::lock_guard lock(connection_mutex);
    return session && session->on_strand();
}

void WebSocketClient::Impl::refuse_connections() {
    {
        // Under the mutex that `connect` checks the flag with: a connect either started before (and its
        // connection is closed with the current one) or starts nothing.
        std::lock_guard lock(connection_mutex);
        ending = true;
    }
    // The reconnect thread waits with this mutex: taken after the flag is set, its wake-up is not missed.
    { const std::lock_guard lock(reconnect_mutex); }
    reconnect_cv.notify_all();
}

void WebSocketClient::Impl::begin_close(const std::string& reason, bool told) {
    auto now = state.load();
    do {
        if (now == State::Disconnected || now == State::Disconnecting) return;
    } while (!state.compare_exchange_weak(now, State::Disconnecting));
    if (!reason.empty()) set_reason(reason);
    if (told) log(DISCONNECT_INITIATED, "Disconnect procedure initiated");
    std::lock_guard lock(connection_mutex);
    // A connection whose set-up has not begun yet sees the state and ends at its first step.
    if (session) session->request_close();
}

namespace {

// The TLS context of the links. Loading the trust store costs tens of milliseconds, so every client
// shares one context per trust store: the system's bundle of authorities, or the file that
// SSL_CERT_FILE names when it is set. The store is loaded whole here and only read afterwards (a
// store that loads certificates on demand from a folder would change under handshakes that run at
// the same time on the pool's threads). The server's name is checked per connection, on the
// connection's own TLS object.
std::shared_ptr<ssl::context> shared_client_context() {
    // Never destroyed: connections on the pool may still use a context while the process ends.
    static std::mutex* const mutex = new std::mutex;
    static auto* const contexts = new std::map<std::string, std::shared_ptr<ssl::context>>;
    const char* named = std::getenv(X509_get_default_cert_file_env());
    const std::string file = named ? named : X509_get_default_cert_file();
    std::lock_guard lock(*mutex);
    auto& context = (*contexts)[file];
    if (!context) {
        context = std::make_shared<ssl::context>(ssl::context::tlsv13_client);
        // TLS 1.3 only, and the server must prove who it is against the trust store.
        SSL_CTX_set_options(context->native_handle(),
                            SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2);
        // A bundle that cannot be read leaves the store empty: every server then fails verification,
        // which the failed handshake reports.
        SSL_CTX_load_verify_locations(context->native_handle(), file.c_str(), nullptr);
        ERR_clear_error();
        context->set_verify_mode(ssl::verify_peer);
    }
    return context;
}

}  // namespace

WebSocketClient::WebSocketClient(const std::string& url) : impl(std::make_unique<Impl>(*this)) {
    impl->ssl_context = shared_client_context();
    set_server_address(url);
}

WebSocketClient::~WebSocketClient() {
    impl->refuse_connections();
    shutdown("");
    std::thread reconnect_thread;
    {
        std::lock_guard lock(impl->reconnect_mutex);
        reconnect_thread = std::move(impl->reconnect_thread);
    }
    if (reconnect_thread.joinable()) reconnect_thread.join();
    // A reconnect that got past its checks may have started one more connection.
    shutdown("");
    // Holds still out count for nothing from here on.
    impl->waiting->follow(nullptr);
}

void WebSocketClient::set_server_address(const std::string& url) {
    const auto parsed = boost::urls::parse_uri_reference(url).value();
    std::lock_guard lock(impl->data_mutex);
    impl->host = std::string(parsed.encoded_host());
    impl->path = std::string(parsed.encoded_path());
    impl->port = parsed.port().empty() ? "443" : std::string(parsed.port());
}

void WebSocketClient::connect() {
    if (impl->on_connection_strand()) {
        console::error("A connection cannot be started from its own callbacks",
                       "ERROR zelto::ipn::WebSocketClient::connect()");
        return;
    }
    {
        std::lock_guard lock(impl->connection_mutex);
        if (impl->ending) return;
        auto expected = State::Disconnected;
        if (!impl->state.compare_exchange_strong(expected, State::Connecting)) return;
    }
    impl->failure_repeated = false;
    impl->progress(CONNECT_INITIATED, "Connect procedure initiated");
    impl->set_reason("");
    // The previous connection has ended; wait for its last step (the disconnected callback).
    wait_for_ready();

    auto next = std::make_shared<Session>(*impl);
    {
        std::lock_guard lock(impl->ready_mutex);
        impl->live = true;
    }
    {
        std::lock_guard lock(impl->connection_mutex);
        impl->session = next;
    }
    impl->waiting->follow(next);
    next->start();
}

void WebSocketClient::disconnect(const std::string& reason) { impl->begin_close(reason, true); }

void WebSocketClient::close_for_good(const std::string& reason) {
    impl->refuse_connections();
    impl->begin_close(reason, false);
}

bool WebSocketClient::is_valid_address(const std::string& url) {
    return boost::urls::parse_uri_reference(url).has_value();
}

void WebSocketClient::shutdown(const std::string& reason) {
    disconnect(reason);
    // From a callback only the request is possible: the connection cannot wait for itself.
    if (impl->on_connection_strand()) return;
    Timeouts limits;
    {
        std::lock_guard lock(impl->data_mutex);
        limits = impl->timeouts;
    }
    std::unique_lock lock(impl->ready_mutex);
    if (impl->ready_cv.wait_for(lock, limits.close_grace, [this] { return !impl->live; })) return;
    lock.unlock();
    // No closing handshake in time: cut the connection.
    {
        std::lock_guard connection_lock(impl->connection_mutex);
        if (impl->session) impl->session->force_end();
    }
    lock.lock();
    impl->ready_cv.wait(lock, [this] { return !impl->live; });
}

void WebSocketClient::reconnect(const std::chrono::nanoseconds& delay, const std::string& reason) {
    std::lock_guard lock(impl->reconnect_mutex);
    if (impl->ending || impl->reconnecting) return;
    if (impl->reconnect_thread.joinable()) impl->reconnect_thread.join();  // ended: it cleared `reconnecting`
    impl->reconnecting = true;
    impl->reconnect_thread = std::thread([this, delay, reason] {
        impl->log(RECONNECT_STARTED, "Reconnect sequence started...");
        disconnect(reason);
        const auto deadline = std::chrono::system_clock::now() + delay;
        impl->log(RECONNECT_AWAITING, "Awaiting for WebSocket client to be ready for connect...");
        {
            std::unique_lock ready(impl->ready_mutex);
            impl->ready_cv.wait(ready, [this] { return !impl->live || impl->ending; });
        }
        if (std::chrono::system_clock::now() < deadline && !impl->ending) {
            impl->log(RECONNECT_DELAYED,
                      "Reconnect is delayed until <" + commons::time_point_to_gmt_timestamp(deadline) + ">...");
            std::unique_lock reconnect(impl->reconnect_mutex);
            impl->reconnect_cv.wait_until(reconnect, deadline, [this] { return impl->ending.load(); });
        }
        if (!impl->ending) {
            impl->log(RECONNECT_FINISHED, "Reconnect sequence finished");
            connect();
        }
        impl->reconnecting = false;
    });
}

void WebSocketClient::send(const std::shared_ptr<const std::string>& text) {
    if (impl->state != State::Connected) return;
    std::lock_guard lock(impl->connection_mutex);
    if (impl->session) impl->session->send(text);
}

void WebSocketClient::send(const std::string& text) { send(std::make_shared<const std::string>(text)); }

bool WebSocketClient::is_disconnected() const { return impl->state == State::Disconnected; }

bool WebSocketClient::is_ready() const {
    std::lock_guard lock(impl->ready_mutex);
    return !impl->live;
}

void WebSocketClient::wait_for_ready() const {
    std::unique_lock lock(impl->ready_mutex);
    impl->ready_cv.wait(lock, [this] { return !impl->live; });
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

void WebSocketClient::set_limits(const Limits& limits) {
    std::lock_guard lock(impl->data_mutex);
    impl->limits = limits;
    impl->waiting->limit = limits.waiting;
}

WebSocketClient::WaitingHold WebSocketClient::hold_waiting(std::size_t bytes) {
    return std::make_shared<WaitingBytes>(impl->waiting, bytes);
}

std::size_t WebSocketClient::waiting_bytes() const { return impl->waiting->bytes; }

bool WebSocketClient::is_reading_held() const { return impl->reading_held; }

}  // namespace zelto::ipn
