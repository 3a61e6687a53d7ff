// What a WebSocket session does with the peer's texts: greeting, authentication and dispatch.
// The connection itself is in server_websocket_session_io.cpp.
#include "framework/ipn/server/server_websocket_session.hpp"

#include <openssl/crypto.h>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/utf8.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/item_list.hpp"
#include "framework/ipn/password_hash.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/session_messages.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::ipn {

namespace {

// The session's unit id and device name in bus form: the peer's own session data, never put on the bus.
constexpr messaging::mt BUS_UNIT_ID{ev::IPN_UnitID::topic};
constexpr messaging::mt BUS_DEVICE_NAME{ev::IPN_DeviceName::topic};

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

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
    if (text[0] == '@') {
        handle_ipn_message(text);
    } else if (text[0] == '#') {
        handle_bus_record(text);
    }
    return true;
}

void ServerWebSocketSession::authenticate(const std::string& user, const std::string& password) {
    if (server->users.empty()) {
        authenticated.store(true);
        if (server->get_application() == application::CORE) {
            console::log("IPN Client " + session_id.as_string() +
                         " skipped authentication because IPN Endpoint user list is empty");
        }
        return;
    }
    const auto found = server->users.find(user);
    // An unknown user costs the same hashing as a known one, so the time taken tells nothing.
    const bool match = found != server->users.end() ? password_matches(password, found->second)
                                                    : (password_matches(password, server->users.begin()->second), false);
    if (match) {
        user_name = user;
        authenticated.store(true);
        console::log("IPN Client " + session_id.as_string() + " authenticated as \"" + commons::printable(user) + "\"");
    } else {
        user_name.clear();
        authenticated.store(false);
        console::log("IPN Client " + session_id.as_string() + " FAILED authentication as \"" + commons::printable(user) +
                     "\"");
    }
}

void ServerWebSocketSession::handle_ipn_message(const std::string& text) {
    auto message = std::make_shared<RawEvent>(text);
    if (message->topic == ev::IPN_Handshake::topic) {
        ev::IPN_Handshake handshake(message);
        peer_identity = handshake.identity;
        peer_version = handshake.version;
        peer_application = handshake.application;
        authenticate(handshake.user, handshake.password);
        // The password is not kept past the check: the subscribers get the handshake without it.
        auto items = handshake.items;
        if (items.size() >= 5) wipe(items[4]);
        if (handshake.items.size() >= 5) wipe(handshake.items[4]);
        wipe(handshake.password);
        wipe(message->payload);
        message->payload = ItemList::write(items);
        if (authenticated.load()) send(ev::IPN_Ready().raw_event()->dump());
    } else if (message->topic == ev::IPN_Ready::topic) {
        if (authenticated.load()) server->run_client_connected_hooks(*this);
        return;
    }
    if (authenticated.load()) server->dispatch(*this, message, message->topic);
}

void ServerWebSocketSession::handle_bus_record(const std::string& text) {
    auto record = std::make_shared<messaging::raw_event>(text, session_id.as_string());
    if (record->topic == messaging::ev_ipn_handshake::TOPIC) {
        messaging::ev_ipn_handshake handshake(record);
        const uid instance(handshake.identity);  // a bad identity throws here and changes nothing
        peer_instance_id = instance;
        console::log("IPN Client " + session_id.as_string() + " reported version \"" +
                     commons::printable(handshake.version) + "\" and identified as instance \"" +
                     commons::printable(handshake.identity) + "\"");
        messaging::ev_ipn_ready ready;
        ready.sender = server->get_configuration()->identity;
        send(ready.raw_event()->dump());
        return;
    }
    if (record->topic == BUS_UNIT_ID || record->topic == BUS_DEVICE_NAME) return;
    if (authenticated.load()) messaging::evloop::notify(record);
}

void ServerWebSocketSession::report_bad_text(const std::string& text) const {
    const std::string where = "zelto::ipn::ServerWebSocketSession::on_read()";
    const std::string from = " from IPN Client " + session_id.as_string();
    const char first = text.empty() ? '\0' : text[0];
    const std::string kind = first == '@'   ? "Malformed IPN message"
                             : first == '#' ? "Malformed bus record"
                                            : "Malformed message";
    // Only a bus record is shown, made printable: an IPN text may carry a password, so neither it
    // nor a message quoting it is printed.
    const std::string shown = first == '#' ? commons::printable(commons::repair_utf8(text)) : std::string();
    try {
        throw;
    } catch (const zelto::exception& e) {
        const std::string message = e.what();
        const std::string reason = first == '#' ? message : message.substr(0, message.find('\r'));
        console::exception(zelto::exception(kind + from + "\r" + reason, shown, ""), where);
    } catch (const std::exception& e) {
        console::exception(zelto::exception(kind + from + "\r" + e.what(), ""), where);
    } catch (...) {
        console::exception(zelto::exception("Unknown exception" + from, ""), where);
    }
}

}  // namespace zelto::ipn
