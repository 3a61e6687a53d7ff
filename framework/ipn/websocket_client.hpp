#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelto::ipn {

// One TLS 1.3 WebSocket connection at a time to one server, turned into three callbacks.
//
// Connections run on the process's shared pool of link threads (LinkPool): each connection's handlers
// and the callbacks run one at a time on the connection's own strand, and a connection ends with its
// disconnected callback before the next one starts, so no handler of an old connection runs while
// the next one is set up. No thread belongs to one client. A link that keeps failing the same way
// prints its progress lines and its failure once, until it connects or fails otherwise; the owner
// still hears of every attempt through the disconnected callback. Each kind of progress line, and the
// failures, are throttled over every link (link_lines.hpp), so links that come and go by the hundred
// cost a few lines a second. A received message that is not valid UTF-8 is reported (throttled) and
// dropped. A close that the server does not answer within the close grace cuts the connection. The
// destructor closes the connection and waits until its last callback has returned.
//
// What a peer can make the connection hold is bounded (Limits): a message over the size limit ends the
// connection; and an owner that queues the messages for handlers of its own holds what waits there
// (hold_waiting), so that over the waiting limit the connection stops reading until the handlers catch
// up. The peer's writes then block (TCP back-pressure); a peer that stays over the limit for longer than
// a grace period is cut off. Each of these ends is one throttled warning.
class WebSocketClient {
public:
    enum class State : std::int32_t { Disconnected = 1, Connecting = 2, Connected = 3, Disconnecting = 4 };

    // Time limits of the connection's phases. The defaults are the ones the system runs with;
    // tests shorten them.
    struct Timeouts {
        // Bounds the host-name look-up, then the TCP connect.
        std::chrono::milliseconds connect{10000};
        std::chrono::milliseconds tls_handshake{10000};
        std::chrono::milliseconds websocket_handshake{10000};
        // No traffic for this long fails the connection; a ping goes out after half of it.
        std::chrono::milliseconds idle{5000};
        // How long a close waits for the server's closing handshake before it cuts the connection.
        std::chrono::milliseconds close_grace{2000};
    };

    // The largest message a peer may send: the WebSocket stream's default read limit, 16 MiB. A message
    // of exactly this size passes; one byte more ends the connection. The largest legitimate message on a
    // link is an adapter's full instrument list or order book: 80,000 instruments come to about 10 MB.
    static constexpr std::size_t MESSAGE_LIMIT = std::size_t{16} << 20;
    // Bytes of received messages that may wait for the owner's handler before reading stops: as many
    // as a browser session may hold unsent. A full instrument list waits without holding anything up.
    static constexpr std::size_t WAITING_LIMIT = std::size_t{16} << 20;
    // How long reading may stay stopped before the peer is cut off: as long as a link may stay silent
    // (the idle time-out). A handler that needs longer to catch up is stuck, or the peer floods it.
    static constexpr std::chrono::milliseconds WAITING_GRACE{5000};

    // Bounds on what the connection takes in. The defaults are the ones the system runs with; tests
    // lower them.
    struct Limits {
        // A received message larger than this ends the connection as soon as that much of it is read.
        std::size_t message = MESSAGE_LIMIT;
        // More bytes than this waiting for the owner's handlers stop the reading (see hold_waiting).
        std::size_t waiting = WAITING_LIMIT;
        // Reading that stays stopped this long ends the connection.
        std::chrono::milliseconds waiting_grace = WAITING_GRACE;
    };

    explicit WebSocketClient(const std::string& url);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Host, path and port ("443" when the URL names none) of the next connection.
    // Throws the URL library's error when `url` is not a URI reference.
    void set_server_address(const std::string& url);
    // Whether set_server_address takes `url`.
    static bool is_valid_address(const std::string& url);

    // Starts a connection when Disconnected, else does nothing. Waits for the previous connection to
    // end (its disconnected callback included). Must not be called from a callback.
    void connect();
    // Asks the current connection to close; during set-up the set-up is cancelled.
    void disconnect(const std::string& reason);
    // Asks the current connection to close, as disconnect does, and starts none any more: `connect` and
    // `reconnect` do nothing from now on. Prints nothing and waits for nothing, so an owner may call it
    // under a lock of its own that the callbacks never wait for. The connection ends within the close
    // grace, its disconnected callback included (see is_ready).
    void close_for_good(const std::string& reason);
    // Disconnects, then connects again on a thread of this client, not before `delay` has passed.
    void reconnect(const std::chrono::nanoseconds& delay, const std::string& reason);
    // Closes the connection, which waits at most `close_grace` for the closing handshake before it is
    // cut, and waits until the connection has ended. Callbacks may run during the call; from a callback
    // only the close is asked for.
    void shutdown(const std::string& reason);

    // Queues a text on the connection when Connected; dropped silently otherwise.
    void send(const std::shared_ptr<const std::string>& text);
    void send(const std::string& text);

    bool is_disconnected() const;
    // No connection runs (the last one has ended, its disconnected callback included).
    bool is_ready() const;
    void wait_for_ready() const;

    void notify_message(const std::string& text);

    // Back-pressure, for an owner that queues received messages for handler threads of its own. For each
    // message it queues (from `on_message`) it takes a hold of the message's size, and keeps the hold
    // beside the message until its handlers have taken it: `bytes` count as waiting until the last copy
    // of the hold is let go. After a message that leaves more than `Limits::waiting` bytes waiting, the
    // connection reads nothing more until the holds let go bring the count back to the limit or below.
    // A hold may be let go on any thread, and also after this client is gone (it then counts for
    // nothing); letting it go never waits for the connection. The count outlives connections, like the
    // owner's queues.
    using WaitingHold = std::shared_ptr<void>;
    WaitingHold hold_waiting(std::size_t bytes);
    std::size_t waiting_bytes() const;
    // The connection has stopped reading because too much waits for the owner's handler.
    bool is_reading_held() const;

    State get_state() const;
    std::string get_close_reason() const;
    std::string get_host() const;
    std::string get_path() const;
    std::string get_port() const;

    // Before `connect`.
    void set_timeouts(const Timeouts& timeouts);
    void set_limits(const Limits& limits);

    std::atomic<bool> verbose{true};

    // Assigned by the owner before the first `connect`.
    std::function<void(WebSocketClient*)> on_connected;
    std::function<void(WebSocketClient*, const std::string&)> on_disconnected;
    std::function<void(WebSocketClient*, const std::string&)> on_message;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace zelto::ipn
