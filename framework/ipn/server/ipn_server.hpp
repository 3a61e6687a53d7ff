#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/common/codes.hpp"
#include "framework/common/instance_configuration.hpp"
#include "framework/ipn/http_message.hpp"
#include "framework/ipn/server/broadcast_gate.hpp"
#include "framework/ipn/server/mime_type.hpp"

namespace zelto::messaging {
class event_pipe;
class raw_event;
}  // namespace zelto::messaging

namespace zelto::ipn {

class PasswordCheckPool;
class RawEvent;
class Server;
class ServerWebSocketSession;

// Answers a GET request; returns true when it has answered it.
using GetHandler = std::function<bool(HttpRequest& request, HttpResponse& response)>;
// Answers a POST request. It has no result: what it leaves in the response is the answer, so a
// function that can decline (a GET handler) is installed here with its result dropped.
using PostHandler = std::function<void(HttpRequest& request, HttpResponse& response)>;
// Gives the answer to a request that a deferring handler took over: once, from any thread.
using AnswerLater = std::function<void(HttpResponse response)>;
// Takes over a request whose answer must wait for something slow (a disk, say), so that no I/O thread
// waits for it: returns false to leave the request to the other handlers, or true once it has taken it;
// it then calls `answer` once, from any thread, with `response` (the answer as the server began it)
// filled in. The connection reads no further request until then.
using DeferringHandler = std::function<bool(HttpRequest& request, HttpResponse response, AnswerLater answer)>;
using ClientConnectedHook = std::function<void(Server&, ServerWebSocketSession&)>;
using ClientDisconnectedHook = std::function<void(Server&, ServerWebSocketSession&, const std::string& reason)>;
using SubscriptionHandler = std::function<void(Server*, ServerWebSocketSession*, std::shared_ptr<RawEvent>)>;

struct ServerSubscription {
    unsigned short topic = 0;
    SubscriptionHandler handler;
};

// The network endpoint of this program: one TCP port that speaks TLS 1.3 only and serves HTTPS
// requests and IPN WebSocket sessions on it. Every bus record of the process is relayed to every
// authenticated WebSocket session.
//
// The public face is the embedder's: it fills the settings below, installs handlers and hooks, then
// calls run(). Nothing changes them afterwards. What the WebSocket sessions call is private and
// reached by them as friends.
//
// Files: this class's request handling, broadcast and session set are in ipn_server.cpp; its life
// (socket thread, TLS context, listener) and every connection's I/O are the server_*.cpp files of
// this folder, the only ones that include the network headers (server_io.hpp).
class Server {
public:
    static inline const std::string& MIME_TYPE_HTML = ipn::MIME_TYPE_HTML;
    static inline const std::string& MIME_TYPE_JAVASCRIPT = ipn::MIME_TYPE_JAVASCRIPT;
    static inline const std::string& MIME_TYPE_CSS = ipn::MIME_TYPE_CSS;
    static inline const std::string& MIME_TYPE_SVG = ipn::MIME_TYPE_SVG;
    static inline const std::string& MIME_TYPE_PNG = ipn::MIME_TYPE_PNG;
    static inline const std::string& MIME_TYPE_JSON = ipn::MIME_TYPE_JSON;
    static inline const std::string& MIME_TYPE_CSV = ipn::MIME_TYPE_CSV;
    static inline const std::string& MIME_TYPE_PLAIN = ipn::MIME_TYPE_PLAIN;

    // A request whose header block is larger is answered 431, one whose body is larger 413; either
    // answer ends the connection.
    static constexpr std::size_t HEADER_LIMIT = 8192;
    static constexpr std::size_t BODY_LIMIT = 65536;
    // A WebSocket message larger than this ends its session (close code 1009).
    static constexpr std::size_t MESSAGE_LIMIT = 1u << 20;
    // Bytes of a session's bus records that may wait for the bus's handlers: over it the session reads
    // nothing more until they have caught up.
    static constexpr std::size_t BUS_BACKLOG_LIMIT = 1u << 20;
    // Responses answered ahead of the client's reading before the server stops reading requests.
    static constexpr std::size_t PIPELINE_LIMIT = 32;
    // A broadcast text to this many sessions or more may wait the whole broadcast_interval.
    static constexpr std::size_t BROADCAST_FULL_FANOUT = 16;

    Server(const zelto::application& app, const unsigned short& listening_port,
           std::shared_ptr<InstanceConfiguration> instance_configuration);
    ~Server();  // stops the server
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Settings, written before run().
    // The server runs this count minus one I/O threads (at least one), each with an I/O context of its
    // own; a connection runs on one of them from accept to close.
    std::uint8_t ioc_thread_count = 8;
    std::string bind_address = "0.0.0.0";
    std::string certificate_chain_file;
    std::string private_key_file;
    std::string ca_file;  // client certificates are asked for only when this names an existing file
    // User name to crypt(3) hash of the password. Empty: every WebSocket session is trusted.
    // Passwords are checked on a small pool of threads of the server's own, never on its I/O threads.
    std::map<std::string, std::string> users;
    // Tried in order for GET requests until one answers; none answering gives 404.
    std::vector<GetHandler> get_handlers;
    // Answers POST requests; the response it is given is already prepared (200, the CORS header, no
    // body), so a POST that it leaves alone is answered that way.
    PostHandler post_handler;
    // Tried first for GET and POST requests. Stop the server only once every request it took over has
    // been answered: an answer is handed to its connection's I/O thread.
    DeferringHandler deferring_handler;
    std::string dh_parameters;
    // Bytes a WebSocket session may hold unsent; a session that goes over it is closed with the policy
    // close code (1008) and a warning, so a peer that does not read cannot take the server's memory.
    static constexpr std::size_t SEND_QUEUE_LIMIT = 16u << 20;
    std::size_t send_queue_limit = SEND_QUEUE_LIMIT;
    // Broadcast texts that follow each other faster than this go to a session's thread together, so
    // that one write carries them all; a text waits at most this long, and only then. A text to fewer
    // than sixteen sessions waits a share of it (BroadcastGate). Zero: each text goes at once. At
    // thousands of records a second a write per record and session costs more than anything else
    // (each wakes the reader on the other end); a browser draws a frame every 16.7 ms, so 8 ms is not
    // seen.
    std::chrono::microseconds broadcast_interval{8000};
    // How long each step of an HTTPS connection may take (TLS detection and handshake, reading a
    // request, writing an answer, closing) before the connection is closed.
    std::chrono::milliseconds request_timeout{30000};
    // Connections the server keeps open at once; further ones are closed as they come, with a warning.
    // 0: a quarter below the process's file limit, which run() raises to its hard limit.
    std::size_t max_connections = 0;

    // Starts the server and waits until its TLS context and listening socket are set up. Throws
    // zelto::exception naming the cause (certificate, key, address or port) when they cannot be;
    // the server is then not running. Does nothing when already running.
    void run();
    // Stops the server and waits for its threads. Logs and does nothing when not running.
    void stop();
    bool is_running() const { return running.load(); }
    bool is_accepting() const { return accepting.load(); }

    // Sends one text to every authenticated session.
    void broadcast(const std::string& text);
    void broadcast(std::shared_ptr<RawEvent> event);

    void subscribe(const unsigned short& topic, SubscriptionHandler handler);
    void subscribe(const std::list<unsigned short>& topics, SubscriptionHandler handler);
    // Install before run().
    void hook_on_client_connected(ClientConnectedHook hook);
    void hook_on_client_disconnected(ClientDisconnectedHook hook);

    // Open WebSocket sessions.
    std::size_t session_count() const;

    // Builds the answer to one HTTP request. Handlers that throw are reported and answered with 500.
    HttpResponse handle_request(HttpRequest& request);
    // The same, through the deferring handler first: the answer, or none when that handler took the
    // request over; it then hands the finished answer to `later`, from whatever thread it answers on.
    std::optional<HttpResponse> handle_request(HttpRequest& request, std::function<void(HttpResponse)> later);
    static void construct_bad_request_http_response(const HttpRequest& request, HttpResponse& response,
                                                    const std::string& text);
    static void construct_not_found_http_response(const HttpRequest& request, HttpResponse& response);
    // The answer to a request over a limit (431 or 413), which closes the connection.
    static HttpResponse construct_refusal_http_response(unsigned status);
    static std::string get_mime_type(const std::filesystem::path& path) { return ipn::get_mime_type(path); }

    const zelto::application& get_application() const { return application; }
    const std::shared_ptr<InstanceConfiguration>& get_configuration() const { return configuration; }
    unsigned short get_port() const { return port; }

private:
    friend class ServerWebSocketSession;
    struct runtime;  // the I/O contexts, TLS context and threads; defined with the socket thread

    // The answer to `request` as every handler starts from, and the last touches of a finished one.
    HttpResponse begin_response(const HttpRequest& request) const;
    static void finish_response(const std::string& method, HttpResponse& response);

    // What the sessions call.
    // A session joins once its WebSocket accept succeeded and leaves when it is destroyed.
    void session_join(const std::shared_ptr<ServerWebSocketSession>& session);
    void session_leave(ServerWebSocketSession* session);
    // At stop, once the I/O threads have ended and before the I/O contexts go: lets go of the sessions
    // that wait for the bus to take their records, and closes their backlogs, so that a record the bus
    // lets go of later touches neither a session nor a context (ServerWebSocketSession::close_bus_backlog).
    // Takes sessions_mutex only to copy the list; each backlog's mutex after it, one at a time.
    void close_bus_backlogs();
    void run_client_connected_hooks(ServerWebSocketSession& session);
    void run_client_disconnected_hooks(ServerWebSocketSession& session, const std::string& reason);
    // Runs the subscription handlers of `topic`, in subscription order, under the subscriptions lock.
    void dispatch(ServerWebSocketSession& session, const std::shared_ptr<RawEvent>& event, unsigned short topic);

    // The server's life (server_runtime.cpp).
    void socket_thread_body();
    // Registers the bus pipe that relays every bus record to the sessions (once per server).
    void start_bus_bridge();
    // Unregisters it; the destructor calls this, so no bus record reaches a server that is gone.
    void stop_bus_bridge();
    void bus_bridge(const std::shared_ptr<messaging::raw_event>& record);
    // Hands one text, shared by all, to every authenticated session.
    void deliver(const std::shared_ptr<const std::string>& text);
    // Queues `task` to run on the I/O thread `io_index` (server_runtime.cpp). Only while the I/O
    // contexts exist: deliver() calls it inside its broadcasts_in_flight count, after reading accepting.
    void run_on_io_thread(std::size_t io_index, std::function<void()> task);
    void run_on_io_thread_at(std::size_t io_index, std::chrono::steady_clock::time_point when,
                             std::function<void()> task);
    // Starts the writes of the sessions gathered for I/O thread `io_index` (on that thread).
    void hand_over(std::size_t io_index);

    std::shared_ptr<messaging::event_pipe> pipe;
    unsigned short port;
    std::atomic<bool> running{false};
    std::atomic<bool> accepting{false};
    std::thread socket_thread;
    // Made by the socket thread when there are users, and stopped by it after the I/O threads.
    std::unique_ptr<PasswordCheckPool> password_checks;

    // Keyed by address; the weak pointer lets broadcast skip a session whose last owner has let it go.
    std::unordered_map<ServerWebSocketSession*, std::weak_ptr<ServerWebSocketSession>> sessions;
    // The same sessions as a list that a broadcast takes whole, made anew when a session joins or
    // leaves, so that a broadcast holds the lock only to take it.
    std::shared_ptr<const std::vector<std::weak_ptr<ServerWebSocketSession>>> session_list;
    mutable std::mutex sessions_mutex;  // guards sessions and session_list
    // Broadcasts under way: the socket thread waits for none before it tears the I/O contexts down,
    // which the sessions' sends need.
    std::atomic<int> broadcasts_in_flight{0};
    // The I/O contexts' runtime while accepting is set (written by the socket thread before it sets
    // accepting, reset after it has waited for the broadcasts in flight).
    std::atomic<runtime*> io_runtime{nullptr};
    // One per I/O thread: the sessions that a broadcast asks to start writing (see broadcast_interval).
    // Made by the socket thread before accepting is set, dropped after the I/O threads have ended.
    std::vector<std::unique_ptr<BroadcastGate<std::shared_ptr<ServerWebSocketSession>>>> gates;

    zelto::application application;
    std::shared_ptr<InstanceConfiguration> configuration;

    std::mutex subscriptions_mutex;
    std::vector<ServerSubscription> subscriptions;
    std::list<ClientConnectedHook> client_connected_hooks;
    std::list<ClientDisconnectedHook> client_disconnected_hooks;

    // Hand-over of the set-up result from the socket thread to run().
    std::mutex state_mutex;
    std::condition_variable state_changed;
    bool setup_done = false;
    std::string setup_error;
};

}  // namespace zelto::ipn
