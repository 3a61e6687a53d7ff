/*
 * Plays the core's side of a WebSocket-over-TLS link for tests, and provides helpers that build
 * the core's framed texts. One io_context thread accepts sockets and runs a Connection for each:
 * TLS handshake, WebSocket accept, the configured greeting, then reads that are recorded and may
 * be answered, with writes going through a per-connection queue. Test-thread calls either take the
 * shared mutex (settings, counters, recorded texts) or post work onto the I/O thread, the only
 * thread that touches the connection list. Options can make the server silent after the TCP accept
 * or after TLS, deaf after the handshake, or drop connections after a delay.
 */
#include "tests/support/core_stand_in.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelto::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {
// FS separates the fields of a text, and US separates the items of a list inside one field.
const char FS = '\x1C';
const char US = '\x1F';
}  // namespace

// An "@" text: topic 5 with payload "42" gives "@5", then FS, then "42".
std::string ipn_text(int topic, const std::string& payload) { return "@" + std::to_string(topic) + FS + payload; }

// A "#" text holds four FS-separated fields after the topic mark: the topic, sender, payload and
// source.
std::string bus_text(int topic, const std::string& sender, const std::string& payload, const std::string& source) {
    return "#" + std::to_string(topic) + FS + sender + FS + payload + FS + source;
}

// Empty items become a single space, so {"a","","b"} yields "a", US, " ", US, "b"; an empty vector
// yields an empty string.
std::string us_list(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += US;
        text += items[i].empty() ? std::string(" ") : items[i];
    }
    return text;
}

// The texts a connection gets on accept by default: five "@" texts for topics 1, 5, 6, 7 and 8,
// and one "#" text of topic 1, all built from the identity's fields.
std::vector<std::string> core_greeting(const CoreIdentity& core) {
    return {
        ipn_text(1, us_list({std::to_string(core.application), core.identity, core.version, "", ""})),
        ipn_text(5, std::to_string(core.unit_id)),
        ipn_text(6, core.device),
        ipn_text(7, core.os),
        ipn_text(8, core.comment),
        bus_text(1, core.identity,
                 us_list(
                     {core.identity, core.version, core.device, core.os, core.comment, std::to_string(core.unit_id)})),
    };
}

namespace {

class Connection;

}  // namespace

struct CoreStandIn::Impl {
    // Every socket below belongs to this context; the destructor of CoreStandIn frees them in order.
    std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
    CoreStandInOptions options;
    // The constructor replaces this with a TLS 1.2 context when options.tls12_only is set.
    ssl::context tls{ssl::context::tlsv13_server};
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*ioc);
    std::string address;
    unsigned short port = 0;

    // Touched on the server's thread only.
    // Held here too, so that a connection that stopped reading keeps its socket open.
    std::vector<std::shared_ptr<Connection>> connections;
    // Raw sockets kept open with no TLS handshake at all when options.tls_silent is set.
    std::vector<std::shared_ptr<tcp::socket>> silent_sockets;

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    std::vector<Received> received;
    int accepted = 0;
    int open = 0;
    // Each queued text adds one and each written or forgotten text subtracts one.
    std::ptrdiff_t unsent = 0;  // texts queued on open connections and not written yet
    std::size_t written = 0;
    // While true, a received text that starts with "@1" and FS is answered with an empty "@2"
    // text.
    bool answer_ready = true;
    std::vector<std::string> greeting;
    Responder responder;

    std::thread thread;

    explicit Impl(CoreStandInOptions opts)
        : options(std::move(opts)),
          tls(options.tls12_only ? ssl::context::tlsv12_server : ssl::context::tlsv13_server) {}

    void do_accept();
    void record(int connection, const std::string& text) {
        {
            std::lock_guard lock(mutex);
            received.push_back({connection, text});
        }
        changed.notify_all();
    }
    void count_open(int delta) {
        {
            std::lock_guard lock(mutex);
            open += delta;
        }
        changed.notify_all();
    }
    void count_unsent(std::ptrdiff_t delta) {
        {
            std::lock_guard lock(mutex);
            unsent += delta;
        }
        changed.notify_all();
    }
    template <class F>
    void each_connection(F f);
};

namespace {

// Stays alive as long as a pending handler or the server's connection list holds it. It is open
// after a WebSocket accept, closing once a close has started or reading has failed, and ended once
// nothing more will happen; send and close_normally do nothing unless it is open and not closing.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(CoreStandIn::Impl& owner, int connection_number, tcp::socket&& socket)
        : server(owner), number(connection_number), ws(std::move(socket), owner.tls), drop_timer(ws.get_executor()) {}

    void start() {
        ws.next_layer().async_handshake(ssl::stream_base::server,
                                        beast::bind_front_handler(&Connection::on_tls, shared_from_this()));
    }

    // Wraps a single text so that it goes once through the shared-pointer overload.
    void send(std::string text, bool binary = false) {
        send(std::make_shared<const std::string>(std::move(text)), 1, binary);
    }

    // The same text `times` times, shared.
    void send(const std::shared_ptr<const std::string>& text, std::size_t times, bool binary = false) {
        // Queued texts add to the server's unsent count; only a queue that was empty starts a
        // write, since otherwise on_write already chains to the next text.
        if (!open || closing || times == 0) return;
        const bool idle = queue.empty();
        for (std::size_t i = 0; i < times; ++i) queue.push_back({text, binary});
        server.count_unsent(static_cast<std::ptrdiff_t>(times));
        if (idle) do_write();
    }

    void close_normally() {
        if (!open || closing) return;
        closing = true;
        // The handler holds self, so the connection outlives the close handshake.
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
    }

    // ended is set first, so the drop timer and the accept loop's pruning treat the connection as
    // finished.
    void drop() {
        ended = true;
        close_now();
    }

    // open is cleared only once, so the open count drops at most once even when close_now runs
    // twice; errors from shutdown and close are ignored.
    void close_now() {
        if (open) {
            open = false;
            server.count_open(-1);
        }
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    void stop_reading() { reading = false; }

    // Its reading ended with an error or its socket was dropped: nothing more will happen on it.
    bool finished() const { return ended; }

    // A connection destroyed while still open, for example with its context, gives back its open
    // count and removes its queued texts from unsent.
    ~Connection() {
        if (open) server.count_open(-1);
        forget_queue();
    }

    bool is_open() const { return open; }

private:
    CoreStandIn::Impl& server;
    int number;
    websocket::stream<ssl::stream<beast::tcp_stream>> ws;
    asio::steady_timer drop_timer;
    beast::flat_buffer buffer;
    std::deque<std::pair<std::shared_ptr<const std::string>, bool>> queue;  // text, sent as a binary frame
    bool open = false;
    bool closing = false;
    bool reading = true;
    bool ended = false;

    void on_tls(beast::error_code ec) {
        if (ec) return;
        if (server.options.websocket_silent) {
            // Hold the connection without answering: keep a read on the raw TLS stream pending.
            ws.next_layer().async_read_some(asio::buffer(sink),
                                            [self = shared_from_this()](beast::error_code, std::size_t) {});
            return;
        }
        // Beast's suggested server timeouts let the stream end the session by itself when the peer
        // stops responding.
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.async_accept(beast::bind_front_handler(&Connection::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec) {
        if (ec) return;
        // open is set before the greeting goes out, because send ignores a connection that is not
        // open.
        open = true;
        server.count_open(+1);
        std::vector<std::string> greeting;
        {
            std::lock_guard lock(server.mutex);
            greeting = server.greeting;
        }
        for (auto& text : greeting) send(text);
        if (server.options.drop_after) {
            // The timer drops the connection after drop_after unless the connection ended first or
            // the wait was cancelled.
            drop_timer.expires_after(*server.options.drop_after);
            drop_timer.async_wait([self = shared_from_this()](beast::error_code timer_ec) {
                if (!timer_ec && !self->ended) self->drop();
            });
        }
        // A deaf connection never starts the WebSocket reader.
        if (server.options.deaf_after_handshake) return take_in();
        do_read();
    }

    // Deaf: the bytes that come are taken off the TLS stream and dropped, so nothing of them is ever
    // answered; a read that fails is the connection's end.
    void take_in() {
        ws.next_layer().async_read_some(asio::buffer(sink),
                                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                            if (!ec) return self->take_in();
                                            self->closing = true;
                                            self->ended = true;
                                            self->close_now();
                                        });
    }

    void do_read() { ws.async_read(buffer, beast::bind_front_handler(&Connection::on_read, shared_from_this())); }

    void on_read(beast::error_code ec, std::size_t) {
        // Any read error, the peer's close included, ends the connection for good.
        if (ec) {
            closing = true;
            ended = true;
            close_now();
            return;
        }
        // The whole message is taken and the buffer emptied, so the next read starts fresh.
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        server.record(number, text);
        bool ready = false;
        // The flag and responder are copied under the lock and used outside it, so a slow
        // responder never blocks the test thread.
        CoreStandIn::Responder responder;
        {
            std::lock_guard lock(server.mutex);
            ready = server.answer_ready;
            responder = server.responder;
        }
        // rfind at position 0 is a prefix test: a text starting with "@1" and FS gets "@2"
        // followed by FS and nothing else.
        if (ready && text.rfind(std::string("@1") + FS, 0) == 0) send(ipn_text(2, ""));
        // Each string the responder returns is queued as its own text frame, after any "@2" reply.
        if (responder)
            for (auto& answer : responder(text)) send(std::move(answer));
        // After stop_reading, the current message is still recorded and answered, but no further
        // read is started.
        if (reading) do_read();
    }

    // The frame type is set for each message from the queue's flag; the front text's buffer stays
    // in the queue until on_write.
    void do_write() {
        ws.binary(queue.front().second);
        ws.async_write(asio::buffer(*queue.front().first),
                       beast::bind_front_handler(&Connection::on_write, shared_from_this()));
    }

    // On failure the whole queue is forgotten, including the front text whose write has just
    // ended.
    void on_write(beast::error_code ec, std::size_t) {
        if (ec) {
            forget_queue();
            return;
        }
        {
            std::lock_guard lock(server.mutex);
            // written counts the payload bytes of completed writes, not frame headers.
            server.written += queue.front().first->size();
        }
        queue.pop_front();
        server.count_unsent(-1);
        if (!queue.empty()) do_write();
    }

    // Texts that will never be written no longer count as unsent. Only while no write is in flight: the
    // front text is the buffer of the write in flight (a closed socket fails that write, which comes here).
    void forget_queue() {
        if (queue.empty()) return;
        server.count_unsent(-static_cast<std::ptrdiff_t>(queue.size()));
        queue.clear();
    }

    // Scratch space for reads whose bytes are thrown away.
    char sink[256];
};

}  // namespace

template <class F>
void CoreStandIn::Impl::each_connection(F f) {
    for (auto& connection : connections) f(*connection);
}

void CoreStandIn::Impl::do_accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
            int number = 0;
            {
                std::lock_guard lock(mutex);
                // Connections are numbered from 1 in accept order, with silent sockets counted
                // too.
                number = ++accepted;
            }
            changed.notify_all();
            if (options.tls_silent) {
                silent_sockets.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            } else {
                auto connection = std::make_shared<Connection>(*this, number, std::move(socket));
                // Finished connections are pruned only when a new one arrives, so a broadcast may
                // still reach ended ones, where send and close_normally return at once.
                std::erase_if(connections, [](auto& c) { return c->finished(); });
                connections.push_back(connection);
                connection->start();
            }
        }
        do_accept();
    });
}

// The certificate directory must hold fullchain.pem and privkey.pem; these steps and the listening
// ones use asio's throwing overloads.
CoreStandIn::CoreStandIn(CoreStandInOptions options) : impl(std::make_unique<Impl>(std::move(options))) {
    auto& o = impl->options;
    impl->answer_ready = o.answer_ready;
    // With no greeting in the options, the greeting built from a default CoreIdentity is used.
    impl->greeting = o.greeting ? *o.greeting : core_greeting({});
    impl->tls.use_certificate_chain_file((o.certificates / "fullchain.pem").string());
    impl->tls.use_private_key_file((o.certificates / "privkey.pem").string(), ssl::context::pem);

    const tcp::endpoint endpoint(asio::ip::make_address(o.address), o.port);
    impl->acceptor->open(endpoint.protocol());
    impl->acceptor->set_option(asio::socket_base::reuse_address(true));
    impl->acceptor->bind(endpoint);
    impl->acceptor->listen();
    impl->address = o.address;
    // The port is read back from the bound socket, so a port of 0 in the options yields the one
    // the system chose.
    impl->port = impl->acceptor->local_endpoint().port();
    impl->do_accept();
    // The thread captures this; the destructor joins it before impl is released.
    impl->thread = std::thread([this] { impl->ioc->run(); });
}

CoreStandIn::~CoreStandIn() {
    // Stopping and joining first means nothing runs on the I/O thread while the containers it uses
    // are cleared.
    impl->ioc->stop();
    impl->thread.join();
    // The pending handlers own the connections: destroying the context frees them while the rest lives.
    impl->silent_sockets.clear();
    impl->connections.clear();
    // The acceptor goes before its context, since its socket belongs to that context.
    impl->acceptor.reset();
    impl->ioc.reset();
}

const std::string& CoreStandIn::address() const { return impl->address; }
unsigned short CoreStandIn::port() const { return impl->port; }
std::string CoreStandIn::url() const { return "https://" + impl->address + ":" + std::to_string(impl->port) + "/"; }

// Applies to texts read after the change.
void CoreStandIn::set_answer_ready(bool answer) {
    std::lock_guard lock(impl->mutex);
    impl->answer_ready = answer;
}

// Used by connections accepted afterwards; open connections have already had their greeting.
void CoreStandIn::set_greeting(std::vector<std::string> texts) {
    std::lock_guard lock(impl->mutex);
    impl->greeting = std::move(texts);
}

void CoreStandIn::set_responder(Responder responder) {
    std::lock_guard lock(impl->mutex);
    impl->responder = std::move(responder);
}

// Posts to the I/O thread and returns at once. The text is captured by copy so it outlives the
// caller, and it reaches every connection listed when the handler runs.
void CoreStandIn::push(const std::string& text) {
    asio::post(*impl->ioc, [this, text] { impl->each_connection([&](Connection& c) { c.send(text); }); });
}

// Unlike push, this blocks until the texts are queued on every connection, so unsent_texts already
// includes them on return; the wait is also what keeps the promise on this stack alive for the
// handler.
void CoreStandIn::push_repeated(const std::string& text, std::size_t times) {
    auto shared = std::make_shared<const std::string>(text);
    std::promise<void> queued;
    asio::post(*impl->ioc, [this, shared, times, &queued] {
        impl->each_connection([&](Connection& c) { c.send(shared, times); });
        queued.set_value();
    });
    queued.get_future().wait();
}

// Queued as a binary frame.
void CoreStandIn::push_binary(const std::string& bytes) {
    asio::post(*impl->ioc, [this, bytes] { impl->each_connection([&](Connection& c) { c.send(bytes, true); }); });
}

void CoreStandIn::close_normally() {
    asio::post(*impl->ioc, [this] { impl->each_connection([](Connection& c) { c.close_normally(); }); });
}

// A hard close of the TCP socket, with no WebSocket close frame.
void CoreStandIn::drop_connections() {
    asio::post(*impl->ioc, [this] { impl->each_connection([](Connection& c) { c.drop(); }); });
}

// Each connection finishes the read it has started, then reads no more.
void CoreStandIn::stop_reading() {
    asio::post(*impl->ioc, [this] { impl->each_connection([](Connection& c) { c.stop_reading(); }); });
}

std::vector<CoreStandIn::Received> CoreStandIn::received() const {
    std::lock_guard lock(impl->mutex);
    return impl->received;
}

std::vector<std::string> CoreStandIn::received_texts() const {
    std::vector<std::string> texts;
    for (auto& r : received()) texts.push_back(r.text);
    return texts;
}

// Returns the index of the first matching text at or after from, or nullopt on time-out. The
// predicate is tried before waiting, so an earlier match returns at once; match runs under the
// mutex, so calling back into this object would deadlock.
std::optional<std::size_t> CoreStandIn::wait_for_text(const std::function<bool(const std::string&)>& match,
                                                      std::chrono::milliseconds timeout, std::size_t from) const {
    std::unique_lock lock(impl->mutex);
    std::optional<std::size_t> found;
    impl->changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < impl->received.size(); ++i)
            if (match(impl->received[i].text)) {
                found = i;
                return true;
            }
        return false;
    });
    return found;
}

// Matches by exact equality of the whole text.
std::optional<std::size_t> CoreStandIn::wait_for_text(const std::string& exact, std::chrono::milliseconds timeout,
                                                      std::size_t from) const {
    return wait_for_text([&](const std::string& text) { return text == exact; }, timeout, from);
}

bool CoreStandIn::wait_for_received_count(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->received.size() >= count; });
}

std::size_t CoreStandIn::unsent_texts() const {
    std::lock_guard lock(impl->mutex);
    return static_cast<std::size_t>(impl->unsent);
}

bool CoreStandIn::wait_until_sent(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->unsent == 0; });
}

// Strictly below count: with count 1 it waits for zero unsent texts.
bool CoreStandIn::wait_for_unsent_below(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return static_cast<std::size_t>(impl->unsent) < count; });
}

std::size_t CoreStandIn::written_bytes() const {
    std::lock_guard lock(impl->mutex);
    return impl->written;
}

int CoreStandIn::accepted_connections() const {
    std::lock_guard lock(impl->mutex);
    return impl->accepted;
}

int CoreStandIn::open_connections() const {
    std::lock_guard lock(impl->mutex);
    return impl->open;
}

// accepted also counts silent sockets.
bool CoreStandIn::wait_for_accepted(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->accepted >= count; });
}

// Waits for exactly count open connections, so it can also wait for the count to fall, for example
// to 0 after drop_connections.
bool CoreStandIn::wait_for_open(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->open == count; });
}

}  // namespace zelto::testing
