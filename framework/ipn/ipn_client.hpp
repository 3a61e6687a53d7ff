#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/common/codes.hpp"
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
// Threads: a supervisor (reconnects once a second and restarts an ended queue thread), the In Queue and
// Out Queue threads, and the transport's connection thread, on which the hooks run. All are owned and
// joined; the destructor waits for every one of them.
class Client {
public:
    Client(const zelto::application& application, const std::string& name, const std::string& host,
           const int& port, const std::string& identity, const std::string& user, const std::string& password);
    // Waits for every thread of the client, so it must not run on one of them (a hook or a
    // subscription handler): release a client from another thread.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the supervisor. Does nothing when running; an invalid host or port disables the client.
    void run();
    // Stops the threads and asks the connection to close; unless `no_wait`, waits for the queue threads.
    void stop(const bool& no_wait);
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

    // The transport, for its time-outs (before `run`).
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

    // One queue with its thread: the wake-up, the queue and whether its thread runs.
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::shared_ptr<RawEvent>> items;
        bool alive = false;  // under `mutex`
        std::thread thread;  // owned by the supervisor
    };
    Queue in_queue;
    Queue out_queue;

    std::vector<client_hook> connected_hooks;
    std::vector<client_hook> disconnected_hooks;
    std::vector<client_hook> operative_hooks;
    std::vector<client_hook> inoperative_hooks;

    std::shared_ptr<messaging::event_pipe> pipe;

    // The supervisor and its wake-up (a stop wakes it at once).
    std::mutex lifecycle_mutex;  // serialises run, stop and the destructor
    std::mutex supervisor_mutex;
    std::condition_variable supervisor_cv;
    std::thread supervisor;

    std::string url() const;
    std::string where_stop() const;
    void stop_locked(const bool& no_wait);
    void supervise();
    void start_queue_thread(Queue& queue, void (Client::*work)());
    void in_queue_work();
    void out_queue_work();
    void run_hooks(const std::vector<client_hook>& hooks, const char* kind);
    void handle_ipn(const std::string& text);
    void handle_bus(const std::string& text);
};

}  // namespace zelto::ipn
