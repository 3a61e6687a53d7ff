#include "framework/ipn/ipn_client.hpp"

#include <chrono>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/link_lines.hpp"
#include "framework/ipn/session_messages.hpp"
#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::ipn {

namespace {

using namespace std::chrono_literals;

// The supervisor's pace: one reconnection attempt per pass.
constexpr auto SUPERVISOR_PERIOD = 1000ms;

// Kinds of throttled reports, each per instance (commons::peer_kind): what an instance sent that
// could not be taken, and its greetings beyond the first of a connection.
const std::string MALFORMED_TEXT = "malformed text";
const std::string FAILED_HANDLER = "failed subscription handler";
const std::string HANDSHAKE = "handshake";

// Kinds of the link's lines, each throttled over every link (link_lines.hpp).
const std::string LINK_UP = "link up";
const std::string LINK_GONE = "link gone";
const std::string GREETING = "link greeting";
const std::string INVALID_ADDRESS = "link invalid address";
const std::string STOPPING = "link stopping";
const std::string AWAITING_CONNECTION = "link stop awaiting connection";
const std::string AWAITING_IN_QUEUE = "link stop awaiting In Queue";
const std::string AWAITING_OUT_QUEUE = "link stop awaiting Out Queue";
const std::string STOPPED = "link stopped";

}  // namespace

Client::Client(const zelto::application& application_code, const std::string& client_name,
               const std::string& server_host, const int& server_port, const std::string& own_identity,
               const std::string& user_name, const std::string& user_password)
    : name(client_name),
      application(application_code),
      user(user_name),
      password(user_password),
      identity(own_identity),
      host(server_host),
      port(server_port) {
    // Set once, before any connection: a connection that is still ending calls them while a new run starts.
    websocket.on_connected = [this](WebSocketClient*) { wss_connection_opened(); };
    websocket.on_disconnected = [this](WebSocketClient*, const std::string&) { wss_connection_closed(); };
    websocket.on_message = [this](WebSocketClient*, const std::string& text) { wss_message(text); };
}

Client::~Client() {
    std::lock_guard lifecycle(lifecycle_mutex);
    stop_locked(false);
    supervisor.stop();
    // The connection runs our hooks and feeds the In Queue: it must be over before the members go.
    websocket.shutdown("Client is stopping");
    in_queue.wait_idle();
    out_queue.wait_idle();
    if (pipe) messaging::evloop::unregister_pipe(pipe);
}

std::string Client::url() const { return "https://" + host + ":" + std::to_string(port) + "/"; }

std::string Client::peer() const { return host + ":" + std::to_string(port); }

std::string Client::where_stop() const { return "[zelto::ipn::Client[" + name + "]::stop()] "; }

bool Client::has_valid_address() const {
    // A host that makes no URL is as invalid as an empty one.
    return !host.empty() && port > 0 && port <= 65535 && WebSocketClient::is_valid_address(url());
}

std::function<void()> Client::invalid_address_report() const {
    return [line = "Invalid IPN host or port, IPN Client [" + name + "] disabled"] {
        if (link_line_allowed(INVALID_ADDRESS)) console::error(line, "ERROR");
    };
}

void Client::run() {
    std::lock_guard lifecycle(lifecycle_mutex);
    if (running) return;
    if (!has_valid_address()) {
        invalid_address_report()();
        return;
    }
    websocket.set_server_address(url());
    if (!pipe) pipe = messaging::evloop::register_pipe();
    running = true;
    // The first pass runs at once, on the pool: run never waits for the network.
    supervisor.start(SUPERVISOR_PERIOD, [this] { supervise(); });
}

void Client::supervise() {
    // A connection that has ended, its disconnected hooks included, is followed by a new attempt.
    if (running && websocket.is_disconnected() && websocket.is_ready()) {
        websocket.set_server_address(url());
        websocket.connect();
    }
}

void Client::deliver(const std::shared_ptr<RawEvent>& message) {
    if (!running) return;
    // Handlers are collected under the lock and run outside it, so a handler may subscribe.
    std::vector<subscription_handler> handlers;
    {
        std::lock_guard lock(subscriptions_mutex);
        for (const auto& subscription : subscriptions)
            if (subscription.topic == message->topic) handlers.push_back(subscription.handler);
    }
    for (const auto& handler : handlers) {
        try {
            handler(this, message);
        } catch (...) {
            commons::report_peer_failure(commons::peer_kind(FAILED_HANDLER, peer()),
                                         "zelto::ipn::Client[" + name + "]::in_queue()");
        }
    }
}

void Client::queue_for_handlers(std::shared_ptr<RawEvent> message, std::size_t size) {
    // Counted while it waits, until the task is done with: over the transport's limit the connection
    // stops reading until the handlers have caught up.
    in_queue.post([this, message = std::move(message), held = websocket.hold_waiting(size)] { deliver(message); });
}

void Client::stop(const bool& no_wait) {
    std::lock_guard lifecycle(lifecycle_mutex);
    stop_locked(no_wait);
}

void Client::stop_locked(const bool& no_wait) {
    if (!running) return;
    log_link_line(STOPPING, where_stop() + "Stopping IPN client...");
    running = false;
    // After this no supervisor pass starts a connection, so the disconnect below closes the last one.
    supervisor.stop();
    log_link_line(AWAITING_CONNECTION, where_stop() + "Awaiting WebSocket thread to finish...");
    websocket.disconnect("Client is stopping");
    if (!no_wait) wait_until_stopped();
    log_link_line(STOPPED, where_stop() + "IPN client stopped");
}

void Client::begin_stop() { websocket.close_for_good("Client is stopping"); }

void Client::wait_until_stopped() {
    // Queued messages left when the client stopped are dropped: each task sees `running` cleared.
    log_link_line(AWAITING_IN_QUEUE, where_stop() + "Awaiting In Queue thread to finish...");
    in_queue.wait_idle();
    log_link_line(AWAITING_OUT_QUEUE, where_stop() + "Awaiting Out Queue thread to finish...");
    out_queue.wait_idle();
}

void Client::subscribe(const unsigned short& topic, subscription_handler handler) {
    {
        std::lock_guard lock(subscriptions_mutex);
        subscriptions.push_back({topic, std::move(handler)});
    }
    if (connected) send(ev::IPN_Subscribe(topic).raw_event());
}

void Client::subscribe(const std::set<unsigned short>& topics, subscription_handler handler) {
    std::vector<int> announced;
    {
        std::lock_guard lock(subscriptions_mutex);
        for (const auto topic : topics) {
            subscriptions.push_back({topic, handler});
            announced.push_back(topic);
        }
    }
    if (connected) send(ev::IPN_Subscribe(announced).raw_event());
}

void Client::notify(std::shared_ptr<RawEvent> message) {
    if (!connected || !message) return;
    out_queue.post([this, message = std::move(message)] {
        if (running) send(message);
    });
}

void Client::send(std::shared_ptr<RawEvent> message) {
    if (message) websocket.send(message->dump());
}

void Client::send(const std::string& text) { websocket.send(text); }

void Client::send_string_deprecated(const std::string& text) { send(text); }

bool Client::is_connected() const { return connected; }
bool Client::is_operative() const { return operative; }
bool Client::is_running() const { return running; }

int Client::get_server_unit_id() const {
    std::lock_guard lock(server_mutex);
    return server_unit_id;
}

std::string Client::get_server_device_name() const {
    std::lock_guard lock(server_mutex);
    return server_device_name;
}

std::string Client::get_server_os_name() const {
    std::lock_guard lock(server_mutex);
    return server_os_name;
}

std::string Client::get_server_comment() const {
    std::lock_guard lock(server_mutex);
    return server_comment;
}

zelto::application Client::get_server_application() const {
    std::lock_guard lock(server_mutex);
    return server_application;
}

std::string Client::get_server_identity() const {
    std::lock_guard lock(server_mutex);
    return server_identity;
}

std::string Client::get_server_version() const {
    std::lock_guard lock(server_mutex);
    return server_version;
}

void Client::hook_on_connected_callback(client_hook hook) { connected_hooks.push_back(std::move(hook)); }
void Client::hook_on_disconnected_callback(client_hook hook) { disconnected_hooks.push_back(std::move(hook)); }
void Client::hook_on_operative_callback(client_hook hook) { operative_hooks.push_back(std::move(hook)); }
void Client::hook_on_inoperative_callback(client_hook hook) { inoperative_hooks.push_back(std::move(hook)); }

void Client::run_hooks(const std::vector<client_hook>& hooks, const char* kind) {
    for (const auto& hook : hooks) {
        try {
            hook(this);
        } catch (...) {
            console::current_exception("zelto::ipn::Client[" + name + "]::" + kind + "_hook()");
        }
    }
}

void Client::set_connected(const bool& flag) {
    if (connected.exchange(flag) == flag) return;
    if (flag) {
        run_hooks(connected_hooks, "connected");
        return;
    }
    {
        std::lock_guard lock(server_mutex);
        server_application = zelto::application::NONE;
        server_identity.clear();
        server_version.clear();
    }
    run_hooks(disconnected_hooks, "disconnected");
}

void Client::set_operative(const bool& flag) {
    if (operative.exchange(flag) == flag) return;
    run_hooks(flag ? operative_hooks : inoperative_hooks, flag ? "operative" : "inoperative");
}

void Client::wss_connection_opened() {
    handshake_told = false;
    set_connected(true);
    log_link_line(LINK_UP, "IPN Client " + name + " is connected to " + host + ":" + std::to_string(port));
    send(ev::IPN_Handshake(application, identity, version::as_string(), user, password).raw_event());
}

void Client::wss_connection_closed() {
    // Said once when a link that was up goes down, not for every attempt that fails to bring it up.
    if (connected)
        log_link_line(LINK_GONE, "IPN Client " + name + " is disconnected from " + host + ":" + std::to_string(port));
    set_operative(false);
    set_connected(false);
}

void Client::wss_message(const std::string& text) {
    // A text the instance got wrong is reported and dropped; the link reads on.
    try {
        if (text.empty()) return;
        if (text.front() == '@') {
            handle_ipn(text);
        } else if (text.front() == '#') {
            handle_bus(text);
        }
    } catch (...) {
        commons::report_peer_failure(commons::peer_kind(MALFORMED_TEXT, peer()),
                                     "zelto::ipn::Client[" + name + "]::wss_message()");
    }
}

void Client::handle_ipn(const std::string& text) {
    auto message = std::make_shared<RawEvent>(text);
    switch (message->topic) {
        case ev::IPN_Handshake::topic: {
            const ev::IPN_Handshake handshake(message);
            // The server chose both texts: quoted bounded and printable. The first greeting of a
            // connection is told like the link's other lines; a server that repeats it is throttled
            // besides like any other report of its.
            const bool first = !handshake_told.exchange(true);
            if ((first || commons::report_throttle::instance().allow(commons::peer_kind(HANDSHAKE, peer()))) &&
                link_line_allowed(GREETING))
                console::log("IPN Server " + peer() + " reported verion \"" +
                             commons::bounded_quote(handshake.version) + "\" and identified as instance \"" +
                             commons::bounded_quote(handshake.identity) + "\"");
            {
                std::lock_guard lock(server_mutex);
                server_application = handshake.application;
                server_identity = handshake.identity;
                server_version = handshake.version;
            }
            send(ev::IPN_Ready().raw_event());
            break;
        }
        case ev::IPN_Ready::topic: set_operative(true); break;
        case ev::IPN_UnitID::topic: {
            const ev::IPN_UnitID unit_id(message);
            std::lock_guard lock(server_mutex);
            server_unit_id = unit_id.value;
            break;
        }
        case ev::IPN_DeviceName::topic: {
            const ev::IPN_DeviceName device(message);
            std::lock_guard lock(server_mutex);
            server_device_name = device.value;
            break;
        }
        case ev::IPN_OSName::topic: {
            const ev::IPN_OSName os(message);
            std::lock_guard lock(server_mutex);
            server_os_name = os.value;
            break;
        }
        case ev::IPN_Comment::topic: {
            const ev::IPN_Comment comment(message);
            std::lock_guard lock(server_mutex);
            server_comment = comment.value;
            break;
        }
        default: queue_for_handlers(std::move(message), text.size());
    }
}

void Client::handle_bus(const std::string& text) {
    std::string peer_id;
    int unit_id = 0;
    {
        std::lock_guard lock(server_mutex);
        peer_id = server_identity;
        unit_id = server_unit_id;
    }
    auto record = std::make_shared<messaging::raw_event>(text, peer_id);
    record->peer_host = host;
    record->peer_port = port;
    record->peer_unit_id = unit_id;
    // Counted as waiting until every pipe that takes it has run its handlers on it, like the In Queue's
    // messages: a bus handler that falls behind (one that waits for a disk) holds this link's reading,
    // and the peer is cut if it stays over the bound. The hold may outlive this client: it touches only
    // the transport's shared count.
    messaging::evloop::notify(record, websocket.hold_waiting(text.size()));
}

}  // namespace zelto::ipn
