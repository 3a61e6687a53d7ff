#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/common/codes.hpp"
#include "framework/ipn/link_pool.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/websocket_client.hpp"

namespace zelto::messaging {
class event_pipe;
}

namespace zelto::ipn {

class Client;

using client_hook = std::function<void(Client*)>;
using subscription_handler = std::function<void(Client*, std::shared_ptr<RawEvent>)>;

struct ClientSubscription {
    std::uint16_t topic = 0;
    subscription_handler handler;
};

// One IPN link to another instance's IPN server: keeps the TLS WebSocket connection up, performs the
// handshake, records what the server reports about itself, hands incoming IPN messages to topic
// subscriptions on its In Queue thread, writes queued outgoing messages from its Out Queue thread and
// forwards the server's bus records to this process's event bus.
//
// Threads: the client owns none; it runs on the process's fixed pool of link threads (LinkPool), so
// that hundreds of links cost a few threads. Its supervisor (a reconnection attempt once a second) and
// its connection, on which the hooks run, take turns on the I/O threads; its In Queue (subscription
// handlers, in arrival order) and Out Queue (queued writes, in order) are lanes on the worker threads.
// Nothing wakes while there is nothing to do but the supervisor's pass. The destructor waits until
// none of them runs any more.
//
// Messages waiting in the In Queue, and the server's bus records until the bus's handlers have taken
// them, are bounded in bytes together (the transport's Limits): over the bound the connection stops
// reading until the handlers catch up, and a server that keeps it over the bound for longer than the
// grace period is disconnected and connected again like any lost link.
//
// Its console lines (up, gone, the server's greeting, stopping, an invalid address) are throttled per
// kind over every link, as the transport's are (link_lines.hpp).
class Client {
public:
    Client(const zelto::application& application, const std::string& name, const std::string& host, const int& port,
           const std::string& identity, const std::string& user, const std::string& password);
    // Waits for every thread of the client, so it must not run on one of them (a hook or a
    // subscription handler): release a client from another thread.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the supervisor. Does nothing when running; an invalid host or port disables the client,
    // and invalid_address_report says so.
    void run();
    // Whether run can start the client: a host that makes a URL and a port in 1..65535.
    bool has_valid_address() const;
    // What run prints for an invalid host or port ("Invalid IPN host or port, IPN Client [<name>]
    // disabled", throttled), as a step that any thread may run later: a caller that holds a lock under
    // which nothing is printed runs it after the lock.
    std::function<void()> invalid_address_report() const;
    // Stops the supervisor and the queues and asks the connection to close; unless `no_wait`, waits
    // until neither queue runs a task any more.
    void stop(const bool& no_wait);
    // The start of the end, for a client that is to be released: from now on it connects no more
    // (not even from a supervisor pass under way), and the connection is asked to close, which takes at
    // most the transport's close grace whatever the server does. Waits for nothing, prints nothing and
    // takes no lock that a hook waits for, so it may run under its owner's lock; stop or the destructor
    // then finds the connection ended, or waits for what is left of the close grace.
    void begin_stop();
    void wait_until_stopped();

    // Install before `run`. Handlers run on the In Queue thread, in subscription order.
    void subscribe(const unsigned short& topic, subscription_handler handler);
    void subscribe(const std::set<unsigned short>& topics, subscription_handler handler);

    // Queues a message for the Out Queue thread; dropped while not connected.
    void notify(std::shared_ptr<RawEvent> message);
    // Sends at once; dropped unless the transport is Connected.
    void send(std::shared_ptr<RawEvent> message);
    void send(const std::string& text);
    void send_string_deprecated(const std::string& text);

    bool is_connected() const;
    bool is_operative() const;
    bool is_running() const;

    int get_server_unit_id() const;
    std::string get_server_device_name() const;
    std::string get_server_os_name() const;
    std::string get_server_comment() const;
    zelto::application get_server_application() const;
    std::string get_server_identity() const;
    std::string get_server_version() const;

    // Install before `run`; run with this client, in installation order, on the connection's thread.
    void hook_on_connected_callback(client_hook hook);
    void hook_on_disconnected_callback(client_hook hook);
    void hook_on_operative_callback(client_hook hook);
    void hook_on_inoperative_callback(client_hook hook);

    void set_connected(const bool& flag);
    void set_operative(const bool& flag);

    // The transport's callbacks.
    void wss_connection_opened();
    void wss_connection_closed();
    void wss_message(const std::string& text);

    // The transport, for its time-outs and limits (before `run`). The In Queue's messages and the bus
    // records not yet taken by the bus's handlers count as waiting: over its limit the link stops
    // reading until the handlers catch up.
    WebSocketClient& transport() { return websocket; }

private:
    const std::string name;
    const zelto::application application;
    const std::string user;
    const std::string password;
    const std::string identity;
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> operative{false};
    // The server's handshake has been told on the console on this connection: a repeat is throttled.
    std::atomic<bool> handshake_told{false};
    const std::string host;
    const int port;

    mutable std::mutex server_mutex;  // guards the server data below
    zelto::application server_application = zelto::application::NONE;
    std::string server_identity;
    std::string server_version;
    int server_unit_id = 0;
    std::string server_device_name;
    std::string server_os_name;
    std::string server_comment;

    WebSocketClient websocket{""};

    std::mutex subscriptions_mutex;
    std::vector<ClientSubscription> subscriptions;

    // Incoming messages for the subscriptions and outgoing messages, each handled in order.
    LinkPool::Lane in_queue;
    LinkPool::Lane out_queue;

    std::vector<client_hook> connected_hooks;
    std::vector<client_hook> disconnected_hooks;
    std::vector<client_hook> operative_hooks;
    std::vector<client_hook> inoperative_hooks;

    std::shared_ptr<messaging::event_pipe> pipe;

    std::mutex lifecycle_mutex;  // serialises run, stop and the destructor
    LinkPool::Ticker supervisor;

    std::string url() const;
    // "<host>:<port>": names the server in the reports its input causes.
    std::string peer() const;
    std::string where_stop() const;
    void stop_locked(const bool& no_wait);
    void supervise();
    void queue_for_handlers(std::shared_ptr<RawEvent> message, std::size_t size);
    void deliver(const std::shared_ptr<RawEvent>& message);
    void run_hooks(const std::vector<client_hook>& hooks, const char* kind);
    void handle_ipn(const std::string& text);
    void handle_bus(const std::string& text);
};

}  // namespace zelto::ipn
