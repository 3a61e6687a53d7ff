/*
 * Opens many TLS WebSocket client sessions to one host and measures the records they receive.
 * Sessions are spread round-robin over single-threaded io_contexts, each run on its own thread and
 * kept running by a work guard; connect, called from the owner's thread, starts them while capping
 * how many are still settling. Each session connects, checks the certificate and host name, opens
 * the WebSocket and, with a login, becomes ready only when the server answers it. Warm-up records
 * only raise a session's high-water mark; measured records are counted once per sequence after
 * start_measuring, and their latencies are gathered by latencies_ms.
 */
#include "bench/browser_fleet.hpp"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

namespace zelto::bench {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Separates a message's fields; US separates the sequence from the sending time inside a record's
// payload.
constexpr char FS = '\x1C';
constexpr char US = '\x1F';

class Session;

}  // namespace

struct BrowserFleet::Impl {
    // Each context gets its work guard before its thread calls run(), so run() blocks instead of
    // returning at once on an empty queue.
    explicit Impl(Options o) : options(std::move(o)), tls(ssl::context::tls_client) {
        tls.load_verify_file(options.ca_file.string());
        tls.set_verify_mode(ssl::verify_peer);
        endpoint = tcp::endpoint(net::ip::make_address(options.host), static_cast<unsigned short>(options.port));
        for (int i = 0; i < std::max(1, options.io_threads); ++i) {
            contexts.push_back(std::make_unique<net::io_context>(1));
            guards.emplace_back(net::make_work_guard(*contexts.back()));
        }
        // The threads keep references into contexts, so that vector must not change until the
        // destructor has joined them.
        for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
    }

    Options options;
    ssl::context tls;
    tcp::endpoint endpoint;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    // Holds every session started, which keeps warmed_sessions, start_measuring and latencies_ms
    // able to reach them.
    std::vector<std::shared_ptr<Session>> sessions;  // touched by the owner's thread only

    std::atomic<int> started{0};
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<int> closed{0};
    std::atomic<std::uint64_t> delivered{0};
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(BrowserFleet::Impl& owner, net::io_context& context) : fleet(owner), ws(context, owner.tls) {}

    // The handshake deadline covers the TCP connect, the TLS handshake and the WebSocket
    // handshake, and is lifted in on_websocket.
    void start() {
        auto& lowest = beast::get_lowest_layer(ws);
        lowest.expires_after(fleet.options.handshake_timeout);
        lowest.async_connect(fleet.endpoint, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
    }

    void start_measuring(std::size_t records) {
        std::lock_guard lock(mutex);
        seen.assign(records, 0);
        latencies.clear();
        latencies.reserve(records);
    }

    // The highest warm-up number received; -1 before the first.
    std::int64_t warmed_through() const { return warm_up_seen.load(); }

    void collect(std::vector<double>& out) const {
        std::lock_guard lock(mutex);
        out.insert(out.end(), latencies.begin(), latencies.end());
    }

private:
    BrowserFleet::Impl& fleet;
    websocket::stream<ssl::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outgoing;
    bool is_ready = false;
    std::atomic<std::int64_t> warm_up_seen{-1};

    mutable std::mutex mutex;  // guards seen and latencies, read by the fleet's owner
    std::vector<char> seen;
    std::vector<double> latencies;

    // A session that was ready counts as closed; one that never became ready counts as failed,
    // which settles it for connect.
    void fail() {
        if (is_ready) {
            ++fleet.closed;
        } else {
            ++fleet.failed;
        }
    }

    void on_connect(beast::error_code ec) {
        if (ec) return fail();
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
        auto& stream = ws.next_layer();
        // Verifies that the certificate matches the host, and sets SNI to the same name.
        stream.set_verify_callback(ssl::host_name_verification(fleet.options.host));
        SSL_set_tlsext_host_name(stream.native_handle(), fleet.options.host.c_str());
        stream.async_handshake(ssl::stream_base::client,
                               beast::bind_front_handler(&Session::on_tls, shared_from_this()));
    }

    void on_tls(beast::error_code ec) {
        if (ec) return fail();
        ws.async_handshake(fleet.options.host + ":" + std::to_string(fleet.options.port), "/",
                           beast::bind_front_handler(&Session::on_websocket, shared_from_this()));
    }

    void on_websocket(beast::error_code ec) {
        if (ec) return fail();
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // With a login the session is not ready yet: handle marks it ready when the server's
        // answer arrives, so until then it counts as in flight in connect.
        if (const auto& login = fleet.options.login) {
            // Application 5 (the user interface), an identity of its own, a version, the user and password.
            send(std::string("@1") + FS + "5" + US + "bench" + US + "1" + US + login->user + US + login->password);
        } else {
            become_ready();
        }
        do_read();
    }

    void become_ready() {
        is_ready = true;
        ++fleet.ready;
    }

    // A WebSocket stream allows one write at a time: a write is started only when the queue was
    // empty, and on_write starts the next.
    void send(std::string text) {
        outgoing.push_back(std::move(text));
        if (outgoing.size() == 1) do_write();
    }

    void do_write() {
        ws.text(true);
        ws.async_write(net::buffer(outgoing.front()),
                       beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        // A failed write drops everything queued and counts nothing; a broken connection shows up
        // as a read error in on_read.
        if (ec) {
            outgoing.clear();
            return;
        }
        outgoing.pop_front();
        if (!outgoing.empty()) do_write();
    }

    void do_read() { ws.async_read(buffer, beast::bind_front_handler(&Session::on_read, shared_from_this())); }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return fail();
        const auto received_ns = BrowserFleet::now_ns();
        const auto data = buffer.cdata();
        handle(std::string_view(static_cast<const char*>(data.data()), data.size()), received_ns);
        // Each read holds one whole message, so the buffer is emptied before the next read.
        buffer.consume(buffer.size());
        do_read();
    }

    // A record reads "#topic FS sender FS sequence US sent_ns", as record_text builds it; for
    // example "#7<FS>CORE0001<FS>3<US>1000<FS>" gives topic 7, sequence 3, sent at 1000 ns, and
    // from_chars stops at the trailing FS.
    void handle(std::string_view text, std::int64_t received_ns) {
        if (!is_ready && fleet.options.login && text == std::string_view("@2\x1C", 3)) {
            become_ready();
            send(std::string("@2") + FS);
            return;
        }
        if (text.size() < 2 || text[0] != '#') return;
        const auto topic_end = text.find(FS);
        int topic = 0;
        if (topic_end == std::string_view::npos ||
            std::from_chars(text.data() + 1, text.data() + topic_end, topic).ec != std::errc())
            return;
        // Messages on any other topic are ignored.
        if (topic != fleet.options.warm_up_topic && topic != fleet.options.record_topic) return;
        const auto payload_begin = text.find(FS, topic_end + 1);
        if (payload_begin == std::string_view::npos) return;
        const auto payload = text.substr(payload_begin + 1);
        const auto separator = payload.find(US);
        std::int64_t sequence = -1, sent_ns = 0;
        if (separator == std::string_view::npos ||
            std::from_chars(payload.data(), payload.data() + separator, sequence).ec != std::errc() ||
            std::from_chars(payload.data() + separator + 1, payload.data() + payload.size(), sent_ns).ec != std::errc())
            return;
        if (topic == fleet.options.warm_up_topic) {
            // Only this session's context thread writes the mark, so a load followed by a store is
            // enough.
            if (sequence > warm_up_seen.load()) warm_up_seen.store(sequence);
            return;
        }
        std::lock_guard lock(mutex);
        // Before start_measuring the table is empty, so every record is dropped; a repeated or
        // out-of-range sequence is also dropped, so delivered counts distinct sequences per
        // session.
        if (sequence < 0 || static_cast<std::size_t>(sequence) >= seen.size() || seen[sequence]) return;
        seen[sequence] = 1;
        // The latency in milliseconds is meaningful only when sent_ns comes from now_ns on the
        // same machine, because both ends then read the same steady clock.
        latencies.push_back(static_cast<double>(received_ns - sent_ns) / 1e6);
        ++fleet.delivered;
    }
};

}  // namespace

BrowserFleet::BrowserFleet(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

BrowserFleet::~BrowserFleet() {
    for (auto& context : impl_->contexts) context->stop();
    for (auto& thread : impl_->threads) thread.join();
    // The pending handlers own the sessions too: destroying each context frees them while the rest lives.
    impl_->sessions.clear();
    impl_->guards.clear();
    impl_->contexts.clear();
}

// For example, with in_flight 100, 250 started, 140 ready and 10 failed, 100 are unsettled and the
// loop sleeps. It returns the total of ready sessions across all calls, not only this one.
int BrowserFleet::connect(int count, int in_flight, std::chrono::milliseconds timeout) {
    auto& m = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int target = m.started.load() + count;
    const auto settled = [&m] { return m.ready.load() + m.failed.load(); };
    while (m.started.load() < target && std::chrono::steady_clock::now() < deadline) {
        if (m.started.load() - settled() >= in_flight) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        // Sessions are assigned to contexts round-robin by their start number.
        auto& context = *m.contexts[static_cast<std::size_t>(m.started.load()) % m.contexts.size()];
        auto session = std::make_shared<Session>(m, context);
        m.sessions.push_back(session);
        ++m.started;
        // The session starts on its own context's thread, where all of its later handlers also
        // run.
        net::post(context, [session] { session->start(); });
    }
    // Waits for each started session to become ready or fail; one still waiting for a login answer
    // holds this loop until the deadline.
    while (settled() < m.started.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return m.ready.load();
}

int BrowserFleet::ready_sessions() const { return impl_->ready.load(); }
int BrowserFleet::failed_sessions() const { return impl_->failed.load(); }
int BrowserFleet::closed_sessions() const { return impl_->closed.load(); }
int BrowserFleet::warmed_sessions(std::int64_t through) const {
    return static_cast<int>(std::count_if(impl_->sessions.begin(), impl_->sessions.end(),
                                          [through](const auto& s) { return s->warmed_through() >= through; }));
}

void BrowserFleet::start_measuring(std::size_t records) {
    for (auto& session : impl_->sessions) session->start_measuring(records);
    // Resets the count, so wait_delivered counts only the records received after the tables have
    // been sized.
    impl_->delivered.store(0);
}

std::uint64_t BrowserFleet::delivered() const { return impl_->delivered.load(); }

bool BrowserFleet::wait_delivered(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const {
    while (impl_->delivered.load() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<double> BrowserFleet::latencies_ms() const {
    std::vector<double> all;
    for (const auto& session : impl_->sessions) session->collect(all);
    return all;
}

// Builds a record in the format handle parses, with a fixed sender field between the topic and the
// payload.
std::string BrowserFleet::record_text(int topic, std::int64_t sequence, std::int64_t sent_ns) {
    std::string text;
    text.reserve(64);
    text.append("#").append(std::to_string(topic)).append(1, FS).append("CORE0001").append(1, FS);
    text.append(std::to_string(sequence)).append(1, US).append(std::to_string(sent_ns)).append(1, FS);
    return text;
}

std::int64_t BrowserFleet::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zelto::bench
