#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelto::testing {

using namespace std::chrono_literals;

// What a robot core says about itself in its greeting.
struct CoreIdentity {
    int application = 2;  // core
    std::string identity = "CORE0001";
    std::string version = "26.12.16.1200";
    int unit_id = 17;
    std::string device = "core-device";
    std::string os = "Debian GNU/Linux 12";
    std::string comment = "stand-in core";
};

// The greeting a core sends right after the WebSocket handshake, as the six wire texts:
// IPN_Handshake, IPN_UnitID, IPN_DeviceName, IPN_OSName, IPN_Comment, then the bus record ev_ipn_handshake.
std::vector<std::string> core_greeting(const CoreIdentity& core);

// Wire texts built by hand, so that the stand-in does not depend on the code under test.
std::string ipn_text(int topic, const std::string& payload);  // "@" topic FS payload
std::string bus_text(int topic, const std::string& sender, const std::string& payload,
                     const std::string& source = "");        // "#" topic FS sender FS payload FS source
std::string us_list(const std::vector<std::string>& items);  // items joined by US, empty items as " "

struct CoreStandInOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 0;             // 0: any free port (see port())
    std::filesystem::path certificates;  // folder with fullchain.pem and privkey.pem
    bool tls12_only = false;             // the server speaks TLS 1.2 and nothing newer
    bool tls_silent = false;             // accept TCP, never answer the TLS handshake
    bool websocket_silent = false;       // TLS, then never answer the WebSocket handshake
    bool answer_ready = true;            // answer the peer's IPN_Handshake with IPN_Ready
    // After the WebSocket handshake and the greeting, take in what comes without reading it as WebSocket
    // frames: no text is recorded, no ping and no close is answered; only the connection's end is seen.
    bool deaf_after_handshake = false;
    // Drop each connection (its TCP socket cut) this long after its WebSocket handshake.
    std::optional<std::chrono::milliseconds> drop_after;
    std::optional<std::vector<std::string>>
        greeting;  // texts sent after the WebSocket handshake; default: core_greeting({})
};

// A robot core as far as the IPN link goes: a TLS WebSocket server on a loopback address, written on the
// raw transport. It greets every connection, answers the peer's IPN_Handshake with IPN_Ready, records every
// text it receives, keeps a read pending (so pings are answered) and, on command, pushes texts, closes
// normally, drops connections or stops reading. It accepts any number of connections, one after another
// or at the same time.
class CoreStandIn {
public:
    struct Received {
        int connection;  // 1 for the first connection accepted, 2 for the next...
        std::string text;
    };
    // Extra answers: called for every received text on the server's thread; the texts it returns are sent back.
    using Responder = std::function<std::vector<std::string>(const std::string& text)>;

    explicit CoreStandIn(CoreStandInOptions options);
    ~CoreStandIn();
    CoreStandIn(const CoreStandIn&) = delete;
    CoreStandIn& operator=(const CoreStandIn&) = delete;

    const std::string& address() const;
    unsigned short port() const;
    // "https://" + address + ":" + port + "/"
    std::string url() const;

    void set_answer_ready(bool answer);
    void set_greeting(std::vector<std::string> texts);
    void set_responder(Responder responder);

    // To every open connection, in order. A text frame carries the bytes as they are, valid UTF-8 or not.
    void push(const std::string& text);
    // The same text `times` times to every open connection, in order, as fast as the peer reads; the
    // copies share one buffer, so a flood of large texts costs the stand-in one text's memory. Returns
    // once they are queued (so unsent_texts() counts them); not to be called from a responder.
    void push_repeated(const std::string& text, std::size_t times);
    // The same as one binary frame.
    void push_binary(const std::string& bytes);
    // Closes every open connection with the normal close code.
    void close_normally();
    // Cuts every open connection's TCP socket without a closing handshake.
    void drop_connections();
    // Stops reading on every open connection: pings go unanswered from now on.
    void stop_reading();

    std::vector<Received> received() const;
    std::vector<std::string> received_texts() const;
    // Waits until a received text satisfies `match` (counting from received text number `from`);
    // returns its index in received(), or none at the deadline.
    std::optional<std::size_t> wait_for_text(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout = 10s, std::size_t from = 0) const;
    std::optional<std::size_t> wait_for_text(const std::string& exact, std::chrono::milliseconds timeout = 10s,
                                             std::size_t from = 0) const;
    bool wait_for_received_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

    // Texts pushed to open connections and not written yet (a peer that reads slowly holds them here).
    std::size_t unsent_texts() const;
    // Waits until every text pushed so far is written or its connection has ended.
    bool wait_until_sent(std::chrono::milliseconds timeout = 10s) const;
    // Waits until fewer than `count` texts are unsent; false at the deadline (the peer stopped reading).
    bool wait_for_unsent_below(std::size_t count, std::chrono::milliseconds timeout) const;
    // Bytes of pushed texts whose write has completed, over every connection: a peer that stops
    // reading makes it stop growing once the network's buffers are full.
    std::size_t written_bytes() const;

    int accepted_connections() const;  // TCP connections accepted so far
    int open_connections() const;      // WebSocket connections open now
    bool wait_for_accepted(int count, std::chrono::milliseconds timeout = 10s) const;
    bool wait_for_open(int count, std::chrono::milliseconds timeout = 10s) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace zelto::testing
