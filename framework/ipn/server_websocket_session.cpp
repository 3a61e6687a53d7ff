// What a WebSocket session does with the peer's texts: greeting, authentication and dispatch.
// The connection itself is in ipn_server_websocket_session.cpp.
#include "framework/ipn/server_websocket_session.hpp"

#include <openssl/crypto.h>

#include "framework/common/console.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/ipn_server.hpp"
#include "framework/ipn/item_list.hpp"
#include "framework/ipn/password_hash.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/session_messages.hpp"
#include "framework/messaging/bus_events.hpp"
#include "framework/common/utf8.hpp"
#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"

namespace zelto::ipn {

namespace {

// Overwrites the secret's bytes with OPENSSL_cleanse, a write the compiler may not drop as dead,
// and then empties the string. An empty string has nothing to overwrite and is only cleared.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

void ServerWebSocketSession::send(const std::string& text) { send(std::make_shared<const std::string>(text)); }

// Sends the server's greeting in a fixed order. First an IPN handshake with an empty user and
// password, then the unit ID, device name, OS name and comment, each as its own text. Last comes a
// bus handshake that carries the same facts, with this server's identity as sender.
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

// The first character picks the handler: '@' for an IPN message, '#' for a bus record. An empty
// text, or any other first character, is dropped without a reply.
void ServerWebSocketSession::handle_text(const std::string& text) {
    if (text.empty()) return;
    if (text[0] == '@') {
        handle_ipn_message(text);
    } else if (text[0] == '#') {
        handle_bus_record(text);
    }
}

void ServerWebSocketSession::authenticate(const std::string& user, const std::string& password) {
    // With no users configured, every peer is accepted whatever it sent. The note is logged only
    // when this server runs as the CORE application.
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
    // A failure also clears the name and flag that an earlier handshake set, so a second, wrong
    // handshake takes the session's authentication away.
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
    // Topic 1 is the handshake: the peer's identity, version and application are recorded before
    // the credentials are checked.
    if (message->topic == 1) {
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
        // Only an accepted handshake is answered with IPN_Ready; a refused one gets no reply here.
        if (authenticated.load()) send(ev::IPN_Ready().raw_event()->dump());
    } else if (message->topic == 2) {
        // For an authenticated peer, topic 2 runs the connected hooks. Unlike every other topic,
        // it is never dispatched.
        if (authenticated.load()) server->run_client_connected_hooks(*this);
        return;
    }
    // Every other topic, and the scrubbed handshake, reach the server's subscriptions only once
    // the peer is authenticated. Until then they are dropped.
    if (authenticated.load()) server->dispatch(*this, message, message->topic);
}

void ServerWebSocketSession::handle_bus_record(const std::string& text) {
    auto record = std::make_shared<messaging::raw_event>(text, session_id.as_string());
    const auto topic = static_cast<std::int32_t>(record->topic);
    // A bus handshake only records the peer's instance id and is answered with a bus ready. It
    // needs no authentication and goes no further.
    if (topic == 1) {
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
    // Topics 5 and 6 end here whether or not the peer is authenticated. Any other record goes to
    // the event loop only from an authenticated peer.
    if (topic == 5 || topic == 6) return;
    if (authenticated.load()) messaging::evloop::notify(record);
}

}  // namespace zelto::ipn
