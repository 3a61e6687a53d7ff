// The server's request handling, broadcast, session set, subscriptions and hooks: everything of
// the server that needs no network code. Its life and the connections are the server_*.cpp files.
#include "framework/ipn/server/ipn_server.hpp"

#include <algorithm>
#include <chrono>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/server/server_websocket_session.hpp"
#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::ipn {

namespace {

// Failures of the handlers and hooks that a browser's or a client's request runs, each a kind of
// throttled report: anyone who reaches the port may repeat the request at will.
const std::string FAILED_HTTP_HANDLER = "failed HTTP handler";
const std::string FAILED_SUBSCRIPTION_HANDLER = "failed subscription handler";
const std::string FAILED_CONNECTED_HOOK = "failed client-connected hook";
const std::string FAILED_DISCONNECTED_HOOK = "failed client-disconnected hook";

// Replaces the five characters that HTML gives a meaning to, so that a request target echoed in
// the 404 body shows as text: "/a<b" becomes "/a&lt;b".
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A function-local static, built on the first call and shared by every response after it.
const std::string& server_field() {
    static const std::string field = "Zelto IPN Server version " + version::as_string();
    return field;
}

// Refuses an empty target, one that does not begin with '/', and one that holds ".." anywhere, so
// "/a..b" is refused as well as "/a/../b".
bool illegal_target(const std::string& target) {
    return target.empty() || target[0] != '/' || target.find("..") != std::string::npos;
}

// Replaces only the status, Content-Type and body, so fields already set (the CORS header, Server)
// stay on the 500 answer.
void internal_error(HttpResponse& response) {
    response.status = 500;
    response.fields.set("Content-Type", MIME_TYPE_HTML);
    response.body = "Internal server error";
}

}  // namespace

void Server::construct_bad_request_http_response(const HttpRequest&, HttpResponse& response, const std::string& text) {
    response.status = 400;
    response.fields.set("Content-Type", MIME_TYPE_HTML);
    response.body = text;
}

void Server::construct_not_found_http_response(const HttpRequest& request, HttpResponse& response) {
    response.status = 404;
    response.fields.set("Content-Type", MIME_TYPE_HTML);
    response.body = "File " + html_escape(request.target) + " is not found on this server";
}

// This answer never passes through finish_response(), so it sets Content-Length and keep_alive
// itself. Status 431 gets the header text; any other status, 413 among them, gets the body text.
HttpResponse Server::construct_refusal_http_response(unsigned status) {
    HttpResponse response;
    response.status = status;
    response.keep_alive = false;
    response.fields.set("Server", server_field());
    response.fields.set("Content-Type", MIME_TYPE_HTML);
    response.body = status == 431 ? "Request header fields too large" : "Request body too large";
    response.fields.set("Content-Length", std::to_string(response.body.size()));
    return response;
}

// Copies the request's version and keep_alive so the answer matches the client's HTTP version and
// keeps or ends the connection as the client asked.
HttpResponse Server::begin_response(const HttpRequest& request) const {
    HttpResponse response;
    response.status = 200;
    response.version = request.version;
    response.fields.set("Server", server_field());
    response.keep_alive = request.keep_alive;
    return response;
}

// Content-Length is taken from content() before a HEAD body is cleared, so a HEAD answer names the
// length the body would have had.
void Server::finish_response(const std::string& method, HttpResponse& response) {
    response.fields.set("Content-Length", std::to_string(response.content().size()));
    // An answer to HEAD names its body's length but carries no body: a client reads none after it.
    if (method == "HEAD") {
        response.body.clear();
        response.shared_body.reset();
    }
}

// Only GET and POST requests with a legal target reach the deferring handler; everything else, and
// every request it declines, takes the plain path below.
std::optional<HttpResponse> Server::handle_request(HttpRequest& request, std::function<void(HttpResponse)> later) {
    if (deferring_handler && !illegal_target(request.target) && (request.method == "GET" || request.method == "POST")) {
        auto response = begin_response(request);
        response.fields.set("Access-Control-Allow-Origin", "*");
        // Captures the method by value, because `request` may be gone when the handler answers;
        // finish_response() then sets Content-Length and handles HEAD before the answer is handed
        // to `later`.
        AnswerLater answer = [method = request.method, later = std::move(later)](HttpResponse finished) {
            finish_response(method, finished);
            later(std::move(finished));
        };
        try {
            if (deferring_handler(request, std::move(response), std::move(answer))) return std::nullopt;
        } catch (...) {
            commons::report_peer_failure(FAILED_HTTP_HANDLER, "zelto::ipn::Server::handle_request()");
            auto failed = begin_response(request);
            internal_error(failed);
            finish_response(request.method, failed);
            return failed;
        }
    }
    // The deferring handler declined (or is absent, or the method or target ruled it out).
    return handle_request(request);
}

HttpResponse Server::handle_request(HttpRequest& request) {
    auto response = begin_response(request);

    // The target is checked before the method, so even an OPTIONS request with an illegal target
    // gets 400.
    if (illegal_target(request.target)) {
        construct_bad_request_http_response(request, response, "Illegal request target");
    } else if (request.method == "OPTIONS") {
        response.fields.set("Access-Control-Allow-Origin", "*");
        response.fields.set("Access-Control-Allow-Headers", "*");
        response.fields.set("Access-Control-Allow-Methods", "*");
    } else if (request.method == "GET") {
        response.fields.set("Access-Control-Allow-Origin", "*");
        // With no GET handler installed the answer is 400, not 404.
        if (get_handlers.empty()) {
            construct_bad_request_http_response(request, response, "HTTP GET request handler is not available");
        } else {
            try {
                bool answered = false;
                // The first handler that returns true wins, and later ones are not called.
                // Whatever a declining handler wrote into `response` stays for the next handler,
                // and for the 404 answer.
                for (auto& handler : get_handlers) {
                    if (handler(request, response)) {
                        answered = true;
                        break;
                    }
                }
                if (!answered) construct_not_found_http_response(request, response);
            } catch (...) {
                commons::report_peer_failure(FAILED_HTTP_HANDLER, "zelto::ipn::Server::handle_request()");
                internal_error(response);
            }
        }
    } else if (request.method == "POST") {
        response.fields.set("Access-Control-Allow-Origin", "*");
        if (post_handler) {
            try {
                post_handler(request, response);
            } catch (...) {
                commons::report_peer_failure(FAILED_HTTP_HANDLER, "zelto::ipn::Server::handle_request()");
                internal_error(response);
            }
        } else {
            construct_bad_request_http_response(request, response, "HTTP POST request handler is not available");
        }
    } else {
        // HEAD lands here too, so its 400 answer goes out with a Content-Length and, through
        // finish_response(), without a body.
        construct_bad_request_http_response(request, response, "Unsupported HTTP Method");
    }

    finish_response(request.method, response);
    return response;
}

// dispatch() holds this same non-recursive mutex while it runs handlers, so a subscription handler
// must not call subscribe().
void Server::subscribe(const unsigned short& topic, SubscriptionHandler handler) {
    std::lock_guard lock(subscriptions_mutex);
    subscriptions.push_back(ServerSubscription{topic, std::move(handler)});
}

// Each topic gets its own copy of `handler`. A topic listed twice gives two entries, so its
// handler runs twice for each event.
void Server::subscribe(const std::list<unsigned short>& topics, SubscriptionHandler handler) {
    std::lock_guard lock(subscriptions_mutex);
    for (const auto topic : topics) subscriptions.push_back(ServerSubscription{topic, handler});
}

void Server::hook_on_client_connected(ClientConnectedHook hook) { client_connected_hooks.push_back(std::move(hook)); }

void Server::hook_on_client_disconnected(ClientDisconnectedHook hook) {
    client_disconnected_hooks.push_back(std::move(hook));
}

// Each hook runs even when an earlier one threw; the failure is only reported.
void Server::run_client_connected_hooks(ServerWebSocketSession& session) {
    for (auto& hook : client_connected_hooks) {
        try {
            hook(*this, session);
        } catch (...) {
            commons::report_peer_failure(FAILED_CONNECTED_HOOK, "zelto::ipn::Server::run_client_connected_hooks()");
        }
    }
}

void Server::run_client_disconnected_hooks(ServerWebSocketSession& session, const std::string& reason) {
    for (auto& hook : client_disconnected_hooks) {
        try {
            hook(*this, session, reason);
        } catch (...) {
            commons::report_peer_failure(FAILED_DISCONNECTED_HOOK,
                                         "zelto::ipn::Server::run_client_disconnected_hooks()");
        }
    }
}

// Runs every subscription for `topic` in the order it was added, skipping empty handlers. The lock
// is held for the whole loop, so handlers of different sessions never run at once.
void Server::dispatch(ServerWebSocketSession& session, const std::shared_ptr<RawEvent>& event, unsigned short topic) {
    std::lock_guard lock(subscriptions_mutex);
    for (auto& subscription : subscriptions) {
        if (subscription.topic != topic || !subscription.handler) continue;
        try {
            subscription.handler(this, &session, event);
        } catch (...) {
            commons::report_peer_failure(FAILED_SUBSCRIPTION_HANDLER, "zelto::ipn::Server::dispatch()");
        }
    }
}

namespace {

// A snapshot of weak pointers in the map's unspecified order; broadcasts that already hold an
// older snapshot keep it unchanged.
std::shared_ptr<const std::vector<std::weak_ptr<ServerWebSocketSession>>> list_of(
    const std::unordered_map<ServerWebSocketSession*, std::weak_ptr<ServerWebSocketSession>>& sessions) {
    auto list = std::make_shared<std::vector<std::weak_ptr<ServerWebSocketSession>>>();
    list->reserve(sessions.size());
    for (const auto& entry : sessions) list->push_back(entry.second);
    return list;
}

}  // namespace

// Rebuilding the whole list costs O(n) per join, but a broadcast then only copies one shared_ptr
// under the lock.
void Server::session_join(const std::shared_ptr<ServerWebSocketSession>& session) {
    std::lock_guard lock(sessions_mutex);
    sessions[session.get()] = session;
    session_list = list_of(sessions);
}

// erase() returns 0 for a session that never joined or already left, and then the list is not
// rebuilt.
void Server::session_leave(ServerWebSocketSession* session) {
    std::lock_guard lock(sessions_mutex);
    if (sessions.erase(session) != 0) session_list = list_of(sessions);
}

void Server::close_bus_backlogs() {
    std::shared_ptr<const std::vector<std::weak_ptr<ServerWebSocketSession>>> targets;
    {
        std::lock_guard lock(sessions_mutex);
        targets = session_list;
    }
    // Null when no session has ever joined.
    if (!targets) return;
    // A held session joined before it read anything, and stays in the list until it is destroyed. It
    // goes here when its backlog was its last owner; sessions_mutex is free for its session_leave.
    for (const auto& weak : *targets) {
        if (const auto session = weak.lock()) session->close_bus_backlog();
    }
}

std::size_t Server::session_count() const {
    std::lock_guard lock(sessions_mutex);
    return sessions.size();
}

// The text is copied once into a shared string that every session's queue then points to.
void Server::broadcast(const std::string& text) { deliver(std::make_shared<const std::string>(text)); }

// A null event is ignored.
void Server::broadcast(std::shared_ptr<RawEvent> event) {
    if (event) deliver(std::make_shared<const std::string>(event->dump()));
}

void Server::deliver(const std::shared_ptr<const std::string>& text) {
    // Counted before accepting is read: the socket thread clears accepting, then waits for the count.
    broadcasts_in_flight.fetch_add(1);
    if (accepting.load()) {
        std::shared_ptr<const std::vector<std::weak_ptr<ServerWebSocketSession>>> targets;
        {
            std::lock_guard lock(sessions_mutex);
            targets = session_list;
        }
        // Every session queues the text here, so texts keep their order. The sessions that must
        // start writing are handed over by I/O thread, one task per thread: there each session starts
        // its write at once, in turn, instead of each session waking its thread on its own. The
        // thread's gate spaces those tasks (broadcast_interval).
        std::vector<std::vector<std::shared_ptr<ServerWebSocketSession>>> by_thread;
        // Counts every authenticated session, including those that queue_text() does not ask to
        // hand over, so the gate spaces by the text's whole fan-out. With interval 8000 µs and
        // full 16, a fan-out of 4 gives 2000 µs, and one of 20 gives 8000 µs.
        std::size_t fanout = 0;
        if (targets) {
            for (const auto& weak : *targets) {
                // A session whose last owner is gone, or going, does not lock.
                const auto session = weak.lock();
                if (!session || !session->authenticated.load()) continue;
                ++fanout;
                // Only sessions for which queue_text() returns true need a hand-over; the others
                // still count in fanout.
                if (!session->queue_text(text)) continue;
                const auto index = session->io_index();
                // by_thread grows to the highest thread index seen; the loop below stops at the
                // shorter of by_thread and gates.
                if (by_thread.size() <= index) by_thread.resize(index + 1);
                by_thread[index].push_back(session);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t index = 0; index < by_thread.size() && index < gates.size(); ++index) {
            if (by_thread[index].empty()) continue;
            const auto due = gates[index]->add(std::move(by_thread[index]), fanout, now);
            if (!due) continue;  // the hand-over asked for already takes them
            // A due time that is not in the future (the thread's last hand-over was at least one
            // spacing ago) is posted at once rather than put on a timer.
            if (*due <= now) {
                run_on_io_thread(index, [this, index] { hand_over(index); });
            } else {
                run_on_io_thread_at(index, *due, [this, index] { hand_over(index); });
            }
        }
    }
    // fetch_sub returns the previous value, so 1 means this was the last broadcast in flight. Only
    // then is a waiter on the count woken.
    if (broadcasts_in_flight.fetch_sub(1) == 1) broadcasts_in_flight.notify_all();
}

void Server::hand_over(std::size_t io_index) {
    // take() clears pending and stamps last_ with this time before any flush, so a text added
    // during the flushes asks for a new hand-over spaced from this one.
    for (const auto& session : gates[io_index]->take(std::chrono::steady_clock::now())) session->flush();
}

void Server::start_bus_bridge() {
    // Registers at most one pipe; a second call while one is registered does nothing.
    if (pipe) return;
    pipe = messaging::evloop::register_pipe();
    // any_topic makes every bus record of the process come through bus_bridge().
    pipe->subscribe(messaging::any_topic, [this](messaging::raw_event_ptr record) { bus_bridge(record); });
}

void Server::stop_bus_bridge() {
    // Does nothing when no pipe is registered, so calling it twice is harmless.
    if (!pipe) return;
    messaging::evloop::unregister_pipe(pipe);
    pipe.reset();
}

void Server::bus_bridge(const std::shared_ptr<messaging::raw_event>& record) {
    // Records that arrive while the server is not accepting are dropped, not queued.
    if (!accepting.load() || !record) return;
    // One text for every session: serialised once, shared by every session's queue.
    if (record->sender.empty() && configuration && !configuration->identity.empty()) {
        // The other pipes share the record: relay a copy that names this instance as sender.
        messaging::raw_event named(*record);
        named.sender = configuration->identity;
        deliver(std::make_shared<const std::string>(named.dump()));
    } else {
        // A record that already names a sender, or any record when no identity is configured, is
        // relayed unchanged.
        deliver(std::make_shared<const std::string>(record->dump()));
    }
}

}  // namespace zelto::ipn
