// What a WebSocket session does with the peer's texts: greeting, authentication and dispatch.
// The connection itself is in server_websocket_session_io.cpp.
#include "framework/ipn/server/server_websocket_session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/item_list.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/password_check_pool.hpp"
#include "framework/ipn/session_messages.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::ipn {

namespace {

// The kinds of report a peer's texts cause, each throttled on its own. They are not told apart per
// session: anyone who reaches the port may open sessions at will.
const std::string MALFORMED_TEXT = "malformed text";
const std::string FAILED_AUTHENTICATION = "failed authentication";
const std::string BUS_HANDSHAKE = "bus handshake";

// The session's unit id and device name in bus form: the peer's own session data, never put on the bus.
constexpr messaging::mt BUS_UNIT_ID{ev::IPN_UnitID::topic};
constexpr messaging::mt BUS_DEVICE_NAME{ev::IPN_DeviceName::topic};

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The wait before a session's next password check after `failures` failed ones in a row: half a
// second, doubling up to four.
std::chrono::milliseconds retry_delay(int failures) {
    using namespace std::chrono_literals;
    if (failures <= 0) return 0ms;
    return std::min<std::chrono::milliseconds>(500ms * (1 << std::min(failures - 1, 3)), 4s);
}

}  // namespace

struct ServerWebSocketSession::bus_backlog {
    std::mutex mutex;  // guards everything below
    std::size_t bytes = 0;
    // Reading waits for the backlog; the session is kept until it resumes, since no read holds it.
    std::shared_ptr<ServerWebSocketSession> held;
    // The server has stopped and its I/O contexts are going: nothing resumes the session any more, and
    // the records still out on the bus only count down as they are let go.
    bool closed = false;
};

std::shared_ptr<void> ServerWebSocketSession::hold_on_bus(std::size_t bytes) {
    if (!backlog) backlog = std::make_shared<bus_backlog>();
    {
        std::lock_guard lock(backlog->mutex);
        backlog->bytes += bytes;
    }
    // Let go on a pipe's worker once the last pipe that took the record has run its handlers, which may
    // be long after the server has stopped.
    return std::shared_ptr<void>(nullptr, [backlog = backlog, bytes](void*) {
        std::lock_guard lock(backlog->mutex);
        backlog->bytes -= bytes;
        if (backlog->closed || !backlog->held || backlog->bytes > Server::BUS_BACKLOG_LIMIT) return;
        // Posted under the lock: the server closes the backlog under it before the session's I/O context
        // goes (close_bus_backlog), so the post never meets a destroyed context. A post that comes first
        // waits in the context, which owns the session from here and lets it go when it is destroyed.
        // Lock order: the backlog's mutex, then the I/O context's own.
        const auto resume = std::move(backlog->held);
        resume->post_to_strand([resume] { resume->do_read(); });
    });
}

bool ServerWebSocketSession::may_read_on() {
    if (!backlog) return true;
    std::lock_guard lock(backlog->mutex);
    if (backlog->bytes <= Server::BUS_BACKLOG_LIMIT) return true;
    backlog->held = shared_from_this();
    return false;
}

void ServerWebSocketSession::close_bus_backlog() {
    if (!backlog) return;
    std::shared_ptr<ServerWebSocketSession> held;
    {
        std::lock_guard lock(backlog->mutex);
        backlog->closed = true;
        held = std::move(backlog->held);
    }
    // Let go outside the backlog's lock: the session goes with the caller's own reference when the
    // backlog was its last owner.
}

void ServerWebSocketSession::send(const std::string& text) { send(std::make_shared<const std::string>(text)); }

void ServerWebSocketSession::send_greeting() {
    const auto& conf = *server->get_configuration();
    const auto version = version::as_string();
    send(ev::IPN_Handshake(server->get_application(), conf.identity, version, "", "").raw_event()->dump());
    send(ev::IPN_UnitID(conf.unit_id).raw_event()->dump());
    send(ev::IPN_DeviceName(conf.device).raw_event()->dump());
    send(ev::IPN_OSName(conf.os).raw_event()->dump());
    send(ev::IPN_Comment(conf.comment).raw_event()->dump());
    messaging::ev_ipn_handshake bus_handshake(version, conf.identity, conf.device, conf.os, conf.comment, conf.unit_id);
    bus_handshake.sender = conf.identity;
    send(bus_handshake.raw_event()->dump());
}

bool ServerWebSocketSession::handle_text(const std::string& text) {
    if (text.empty()) return true;
    // Only valid UTF-8 travels as text: a browser drops its connection on a text frame that is not,
    // so such a message must never reach the bus, the subscriptions or another peer.
    if (!commons::is_valid_utf8(text)) throw zelto::exception("The message is not valid UTF-8", "");
    if (text[0] == '@') return handle_ipn_message(text);
    if (text[0] == '#') handle_bus_record(text);
    return true;
}

bool ServerWebSocketSession::handle_ipn_message(const std::string& text) {
    auto message = std::make_shared<RawEvent>(text);
    if (message->topic == ev::IPN_Handshake::topic) {
        ev::IPN_Handshake handshake(message);
        peer_identity = handshake.identity;
        peer_version = handshake.version;
        peer_application = handshake.application;
        // The password is kept only until it is checked; the subscribers get the handshake without it.
        std::shared_ptr<std::string> password(new std::string(handshake.password), [](std::string* secret) {
            wipe(*secret);
            delete secret;
        });
        auto items = handshake.items;
        if (items.size() >= 5) wipe(items[4]);
        if (handshake.items.size() >= 5) wipe(handshake.items[4]);
        wipe(handshake.password);
        wipe(message->payload);
        message->payload = ItemList::write(items);
        if (server->users.empty()) {
            trust_without_users();
            finish_handshake(message);
            return true;
        }
        check_password(handshake.user, std::move(password), std::move(message));
        return false;
    }
    if (message->topic == ev::IPN_Ready::topic) {
        if (authenticated.load()) server->run_client_connected_hooks(*this);
        return true;
    }
    if (authenticated.load()) server->dispatch(*this, message, message->topic);
    return true;
}

void ServerWebSocketSession::trust_without_users() {
    authenticated.store(true);
    if (server->get_application() == application::CORE) {
        console::log("IPN Client " + session_id.as_string() +
                     " skipped authentication because IPN Endpoint user list is empty");
    }
}

void ServerWebSocketSession::check_password(const std::string& user, std::shared_ptr<std::string> password,
                                            std::shared_ptr<RawEvent> handshake) {
    auto submit = [self = shared_from_this(), user, password, handshake] {
        const auto done = [self, user, handshake](bool match, PasswordCheckPool::clock::time_point reveal_at) {
            self->post_to_strand([self, user, handshake, match, reveal_at] {
                self->on_password_checked(user, match, reveal_at, handshake);
            });
        };
        auto* pool = self->server->password_checks.get();
        // A full pool counts as a failed attempt: the session tries again after the usual wait.
        if (pool == nullptr || !pool->check(user, *password, done)) {
            self->on_password_checked(user, false, PasswordCheckPool::clock::now(), handshake);
        }
    };
    if (PasswordCheckPool::clock::now() < next_attempt_at) {
        wait_until(next_attempt_at, std::move(submit));
    } else {
        submit();
    }
}

void ServerWebSocketSession::on_password_checked(const std::string& user, bool match,
                                                 std::chrono::steady_clock::time_point reveal_at,
                                                 std::shared_ptr<RawEvent> handshake) {
    if (!match && std::chrono::steady_clock::now() < reveal_at) {
        // A failure shows no sooner than any other would, whatever the name and its kind of hash.
        wait_until(reveal_at, [self = shared_from_this(), user, handshake] {
            self->conclude_authentication(user, false, handshake);
        });
        return;
    }
    conclude_authentication(user, match, std::move(handshake));
}

void ServerWebSocketSession::conclude_authentication(const std::string& user, bool match,
                                                     std::shared_ptr<RawEvent> handshake) {
    if (match) {
        failed_attempts = 0;
        user_name = user;
        authenticated.store(true);
        console::log("IPN Client " + session_id.as_string() + " authenticated as \"" + commons::bounded_quote(user) +
                     "\"");
    } else {
        ++failed_attempts;
        next_attempt_at = std::chrono::steady_clock::now() + retry_delay(failed_attempts);
        user_name.clear();
        authenticated.store(false);
        if (commons::report_throttle::instance().allow(FAILED_AUTHENTICATION)) {
            console::log("IPN Client " + session_id.as_string() + " FAILED authentication as \"" +
                         commons::bounded_quote(user) + "\"");
        }
    }
    finish_handshake(handshake);
    do_read();
}

void ServerWebSocketSession::finish_handshake(const std::shared_ptr<RawEvent>& handshake) {
    if (!authenticated.load()) return;
    send(ev::IPN_Ready().raw_event()->dump());
    server->dispatch(*this, handshake, handshake->topic);
}

void ServerWebSocketSession::handle_bus_record(const std::string& text) {
    auto record = std::make_shared<messaging::raw_event>(text, session_id.as_string());
    if (record->topic == messaging::ev_ipn_handshake::TOPIC) {
        messaging::ev_ipn_handshake handshake(record);
        const uid instance(handshake.identity);  // a bad identity throws here and changes nothing
        peer_instance_id = instance;
        // Answered whether or not the session has logged in, so told throttled: a stranger may repeat it.
        if (commons::report_throttle::instance().allow(BUS_HANDSHAKE)) {
            console::log("IPN Client " + session_id.as_string() + " reported version \"" +
                         commons::bounded_quote(handshake.version) + "\" and identified as instance \"" +
                         commons::bounded_quote(handshake.identity) + "\"");
        }
        messaging::ev_ipn_ready ready;
        ready.sender = server->get_configuration()->identity;
        send(ready.raw_event()->dump());
        return;
    }
    if (record->topic == BUS_UNIT_ID || record->topic == BUS_DEVICE_NAME) return;
    if (authenticated.load()) messaging::evloop::notify(record, hold_on_bus(text.size()));
}

void ServerWebSocketSession::report_bad_text(const std::string& text) const {
    if (!commons::report_throttle::instance().allow(MALFORMED_TEXT)) return;
    const std::string where = "zelto::ipn::ServerWebSocketSession::on_read()";
    const std::string from = " from IPN Client " + session_id.as_string();
    const char first = text.empty() ? '\0' : text[0];
    const std::string kind = first == '@'   ? "Malformed IPN message"
                             : first == '#' ? "Malformed bus record"
                                            : "Malformed message";
    // Only a bus record is shown, quoted bounded and printable: an IPN text may carry a password, so
    // neither it nor a message quoting it is printed.
    const std::string shown = first == '#' ? commons::bounded_quote(text) : std::string();
    try {
        throw;
    } catch (const zelto::exception& e) {
        const std::string message = e.what();
        const std::string reason = first == '#' ? message : message.substr(0, message.find('\r'));
        console::exception(zelto::exception(kind + from + "\r" + commons::bounded_quote_lines(reason), shown, ""),
                           where);
    } catch (const std::exception& e) {
        console::exception(zelto::exception(kind + from + "\r" + commons::bounded_quote_lines(e.what()), ""), where);
    } catch (...) {
        console::exception(zelto::exception("Unknown exception" + from, ""), where);
    }
}

}  // namespace zelto::ipn
