/*
 * Drives a TLS WebSocket client from one I/O thread while test code on other threads queues sends
 * and waits on what arrives. The constructor runs the connect and both handshakes to completion on
 * the calling thread, then restarts the io_context and hands it to io_thread together with a read
 * loop. The public send calls only post work to that thread, which alone touches the write queue
 * and the repetition. Received texts, their arrival times, the tallies and the ended flag sit
 * behind one mutex, and the condition variable wakes all waiters after each change.
 */
#include "tests/support/browser_stand_in.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zelto::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct BrowserStandIn::impl {
    // ioc and context are declared before ws, so they are built first; ws needs both when it is
    // constructed.
    impl() : context(ssl::context::tls_client), ws(ioc, context) {}

    net::io_context ioc;
    ssl::context context;
    websocket::stream<ssl::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    struct message {
        // Shared so that every copy of the repetition points at one buffer, and the bytes outlive
        // the async_write that reads them.
        std::shared_ptr<const std::string> bytes;
        bool text;
        bool repeated = false;  // a copy of the repeated message
    };
    std::deque<message> outgoing;       // touched on the I/O thread only
    std::optional<message> repetition;  // touched on the I/O thread only
    // Atomic because stop_repeating reads it from the caller's thread once the connection has
    // ended, while the I/O thread may still increment it.
    std::atomic<std::size_t> repeated_copies{0};
    std::thread io_thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> received;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per received text
    std::function<bool(const std::string&)> tallied_match;
    std::vector<std::chrono::steady_clock::time_point> tallied;  // the arrivals of the texts not kept
    bool ended = false;
    std::string server_field;

    void do_read() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            // A failed read marks the connection ended and starts no further read, so the read
            // loop stops here.
            if (ec) {
                end();
                return;
            }
            {
                // The arrival time is taken before the lock, so waiting for the mutex does not
                // delay the stamp.
                const auto now = std::chrono::steady_clock::now();
                auto text = beast::buffers_to_string(buffer.data());
                std::lock_guard lock(mutex);
                // The match runs under the mutex on the I/O thread, so tally_only cannot swap it
                // out halfway through a text.
                if (tallied_match && tallied_match(text)) {
                    tallied.push_back(now);
                } else {
                    received.push_back(std::move(text));
                    arrivals.push_back(now);
                }
            }
            // Without consuming, the next message would be appended to this one in the buffer.
            buffer.consume(buffer.size());
            changed.notify_all();
            do_read();
        });
    }

    // Writes the front of `outgoing`, or the next copy of the repetition when nothing is queued.
    void do_write() {
        // The repetition only refills an empty queue, so queued messages go first: with A queued
        // and repetition R set, A is written, then R; a B sent while that R is being written goes
        // out before the next R.
        if (outgoing.empty() && repetition) outgoing.push_back(*repetition);
        if (outgoing.empty()) return;
        // The text or binary flag applies to the next write, so it is set again for each message.
        ws.text(outgoing.front().text);
        ws.async_write(net::buffer(*outgoing.front().bytes), [this](beast::error_code ec, std::size_t) {
            if (ec) {
                // Clearing the queue lets a later queue() start a new write chain, because it
                // checks for a queue of size one.
                outgoing.clear();
                repetition.reset();
                return;
            }
            // Only copies whose write has completed are counted.
            if (outgoing.front().repeated) ++repeated_copies;
            outgoing.pop_front();
            do_write();
        });
    }

    void queue(message m) {
        outgoing.push_back(std::move(m));
        // A size of one means no write is in flight; a running chain drains the rest itself.
        // Starting a second chain would overlap writes on the stream, which Beast does not allow.
        if (outgoing.size() == 1) do_write();
    }

    void end() {
        {
            std::lock_guard lock(mutex);
            // Set under the lock so the predicates of wait_closed and the waits see it.
            ended = true;
        }
        changed.notify_all();
    }
};

BrowserStandIn::BrowserStandIn(const std::string& host, int port, const std::filesystem::path& ca_file,
                               std::chrono::milliseconds timeout)
    : impl_(std::make_unique<impl>()) {
    auto& m = *impl_;
    m.context.load_verify_file(ca_file.string());
    m.ws.next_layer().set_verify_mode(ssl::verify_peer);
    // The server certificate must match `host`; the SNI name below is sent for the same host.
    m.ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(m.ws.next_layer().native_handle(), host.c_str());

    // make_address does no name lookup, so `host` must be an IP address literal, or this throws.
    const tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
    auto& lowest = beast::get_lowest_layer(m.ws);
    // One deadline covers the connect and both handshakes; when it expires, the pending step fails
    // and its error lands in `failure`.
    lowest.expires_after(timeout);

    std::string failure;
    websocket::response_type answer;
    // The handlers capture locals by reference; run() below returns only once the whole chain has
    // finished, so the locals outlive them.
    lowest.async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) {
            failure = "connect: " + ec.message();
            return;
        }
        m.ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec2) {
            if (ec2) {
                failure = "TLS handshake: " + ec2.message();
                return;
            }
            m.ws.async_handshake(answer, host + ":" + std::to_string(port), "/", [&](beast::error_code ec3) {
                if (ec3) failure = "WebSocket handshake: " + ec3.message();
            });
        });
    });
    m.ioc.run();
    if (!failure.empty()) throw std::runtime_error(failure);
    // Only reached after all three steps succeeded, so `answer` holds the server's reply.
    m.server_field = std::string(answer[http::field::server]);
    // From here on the WebSocket stream's own timeouts apply instead of the tcp_stream's expiry.
    lowest.expires_never();
    m.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));

    // run() returned, which left the io_context stopped; without restart the next run() would
    // return at once.
    m.ioc.restart();
    m.do_read();
    m.io_thread = std::thread([&m] { m.ioc.run(); });
}

BrowserStandIn::~BrowserStandIn() {
    auto& m = *impl_;
    // The socket is closed from the I/O thread; the pending read then fails, end() is called and
    // no new work is started, so run() returns and the join below finishes.
    net::post(m.ioc, [&m] {
        beast::error_code ignored;
        beast::get_lowest_layer(m.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m.ws).close();
    });
    m.io_thread.join();
}

void BrowserStandIn::send(const std::string& text) {
    auto& m = *impl_;
    net::post(m.ioc, [&m, bytes = std::make_shared<const std::string>(text)] { m.queue({bytes, true}); });
}

void BrowserStandIn::send_binary(const std::string& bytes) {
    auto& m = *impl_;
    net::post(m.ioc, [&m, shared = std::make_shared<const std::string>(bytes)] { m.queue({shared, false}); });
}

void BrowserStandIn::start_repeating(const std::string& bytes, bool binary) {
    auto& m = *impl_;
    net::post(m.ioc, [&m, shared = std::make_shared<const std::string>(bytes), binary] {
        // A non-empty queue means a write chain is running and will pick up the repetition when
        // the queue drains; only an idle queue needs a chain to be started.
        const bool idle = m.outgoing.empty();
        // The message's text flag is the inverse of `binary`.
        m.repetition = impl::message{shared, !binary, true};
        if (idle) m.do_write();
    });
}

std::size_t BrowserStandIn::stop_repeating() {
    auto& m = *impl_;
    // An ended connection writes nothing more, and its I/O thread may have ended too.
    if (closed()) return m.repeated_copies.load();
    std::promise<std::size_t> stopped;
    auto copies = stopped.get_future();
    net::post(m.ioc, [&m, &stopped] {
        m.repetition.reset();
        // A copy still being written when this runs is not in the returned count, even when it
        // completes afterwards.
        stopped.set_value(m.repeated_copies.load());
    });
    // The I/O thread runs until the connection has ended; after that nothing is written any more.
    if (copies.wait_for(10s) != std::future_status::ready) return m.repeated_copies.load();
    return copies.get();
}

void BrowserStandIn::close(std::chrono::milliseconds timeout) {
    auto& m = *impl_;
    // The close handshake's own error is ignored; the read loop fails once the connection ends and
    // end() sets the flag that wait_closed waits for.
    net::post(m.ioc, [&m] { m.ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
    wait_closed(timeout);
}

std::vector<std::string> BrowserStandIn::texts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<BrowserStandIn::TimedText> BrowserStandIn::timed_texts() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<TimedText> timed;
    timed.reserve(impl_->received.size());
    // received and arrivals are pushed together under the lock, so equal indices pair a text with
    // its time.
    for (std::size_t i = 0; i < impl_->received.size(); ++i) timed.push_back({impl_->arrivals[i], impl_->received[i]});
    return timed;
}

int BrowserStandIn::wait_for_text(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout, std::size_t from) const {
    auto& m = *impl_;
    std::unique_lock lock(m.mutex);
    int found = -1;
    // Each text is looked at once: a wake-up goes on from the first text not yet looked at, so a long
    // wait over many large texts costs no more than one pass over them.
    std::size_t next = from;
    // wait_for checks the predicate before sleeping, so texts that arrived earlier count; `next`
    // survives between wake-ups.
    m.changed.wait_for(lock, timeout, [&] {
        for (; next < m.received.size(); ++next) {
            if (match(m.received[next])) {
                found = static_cast<int>(next);
                return true;
            }
        }
        return false;
    });
    return found;
}

int BrowserStandIn::wait_for_text(const std::string& exact, std::chrono::milliseconds timeout, std::size_t from) const {
    return wait_for_text([&exact](const std::string& text) { return text == exact; }, timeout, from);
}

bool BrowserStandIn::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
    auto& m = *impl_;
    std::unique_lock lock(m.mutex);
    // Only kept texts count; texts taken by tally_only never reach received.
    return m.changed.wait_for(lock, timeout, [&] { return m.received.size() >= count; });
}

void BrowserStandIn::tally_only(std::function<bool(const std::string&)> match) {
    std::lock_guard lock(impl_->mutex);
    // Applies to texts read after this returns; texts already kept stay in received.
    impl_->tallied_match = std::move(match);
}

std::vector<std::chrono::steady_clock::time_point> BrowserStandIn::tallied() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tallied;
}

bool BrowserStandIn::wait_closed(std::chrono::milliseconds timeout) const {
    auto& m = *impl_;
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, timeout, [&] { return m.ended; });
}

bool BrowserStandIn::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

// Written only in the constructor, before the I/O thread starts, so it is read here without the
// lock.
std::string BrowserStandIn::server_field() const { return impl_->server_field; }

}  // namespace zelto::testing
