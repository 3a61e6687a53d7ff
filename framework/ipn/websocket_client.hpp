#pragma once

#include <atomic>
#include <chrono>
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
// still hears of every attempt through the disconnected callback. A received message that is not
// valid UTF-8 is reported (throttled) and dropped. The destructor closes the connection and waits
// until its last callback has returned.
class WebSocketClient {
public:
    enum class State : std::int32_t { Disconnected = 1, Connecting = 2, Connected = 3, Disconnecting = 4 };

    // Time limits of the connection's phases. The defaults are the ones the system runs with;
    // tests shorten them.
    struct Timeouts {
        std::chrono::milliseconds connect{10000};
        std::chrono::milliseconds tls_handshake{10000};
        std::chrono::milliseconds websocket_handshake{10000};
        // No traffic for this long fails the connection; a ping goes out after half of it.
        std::chrono::milliseconds idle{5000};
        // How long `shutdown` waits for a closing handshake before it cuts the connection.
        std::chrono::milliseconds close_grace{2000};
    };

    explicit WebSocketClient(const std::string& url);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Host, path and port ("443" when the URL names none) of the next connection.
    // Throws the URL library's error when `url` is not a URI reference.
    void set_server_address(const std::string& url);

    // Starts a connection when Disconnected, else does nothing. Waits for the previous connection to
    // end (its disconnected callback included). Must not be called from a callback.
    void connect();
    // Asks the current connection to close; during set-up the set-up is cancelled.
    void disconnect(const std::string& reason);
    // Disconnects, then connects again on a thread of this client, not before `delay` has passed.
    void reconnect(const std::chrono::nanoseconds& delay, const std::string& reason);
    // Closes the connection, waiting at most `close_grace` for the closing handshake before cutting
    // it, and waits until the connection has ended. Callbacks may run during the call; from a callback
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

    State get_state() const;
    std::string get_close_reason() const;
    std::string get_host() const;
    std::string get_path() const;
    std::string get_port() const;

    // Before `connect`.
    void set_timeouts(const Timeouts& timeouts);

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
