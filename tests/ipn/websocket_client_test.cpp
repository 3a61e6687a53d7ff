// The TLS WebSocket client against a robot-core stand-in on loopback addresses.
#include "framework/ipn/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/common/exception.hpp"
#include "framework/ipn/link_pool.hpp"
#include "framework/ipn/name_lookups.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/link_certificates.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::WebSocketClient;
using State = WebSocketClient::State;

// What the client's callbacks reported, in order: "connected", "message:<text>", "disconnected:<reason>".
class Events {
public:
    void attach(WebSocketClient& client) {
        client.on_connected = [this](WebSocketClient*) { add("connected"); };
        client.on_message = [this](WebSocketClient*, const std::string& text) { add("message:" + text); };
        client.on_disconnected = [this](WebSocketClient*, const std::string& reason) { add("disconnected:" + reason); };
    }
    void add(const std::string& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until an event begins with `prefix`; the event, or "" at the deadline.
    std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, timeout, [&] {
            for (auto& e : events_)
                if (e.rfind(prefix, 0) == 0) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& e : events_) n += e.rfind(prefix, 0) == 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

CoreStandInOptions options_at(const std::string& address) {
    CoreStandInOptions o;
    o.address = address;
    o.certificates = trusted_link_certificates().folder;
    o.greeting = std::vector<std::string>{"hello", "world"};
    return o;
}

// A port on `address` where nothing listens.
unsigned short free_port(const std::string& address) {
    // Bind a stand-in to get a port from the kernel, then let it go.
    CoreStandIn probe(options_at(address));
    return probe.port();
}

WebSocketClient::Timeouts short_timeouts() {
    WebSocketClient::Timeouts t;
    t.connect = 2000ms;
    t.tls_handshake = 500ms;
    t.websocket_handshake = 500ms;
    t.idle = 800ms;
    return t;
}

TEST(WebSocketClientAddress, TakesHostPathAndPortAsWritten) {
    struct Case {
        std::string url, host, path, port;
    };
    const std::vector<Case> cases{
        {"https://127.0.0.1:8443/x/y", "127.0.0.1", "/x/y", "8443"},
        {"https://core.example:8443/", "core.example", "/", "8443"},
        {"https://core.example/", "core.example", "/", "443"},
        {"https://core.example", "core.example", "", "443"},
        {"https://core.example:/p", "core.example", "/p", "443"},
        {"https://my%2Dhost:1/a%20b", "my%2Dhost", "/a%20b", "1"},
        {"", "", "", "443"},
    };
    for (const auto& c : cases) {
        WebSocketClient client(c.url);
        EXPECT_EQ(client.get_host(), c.host) << c.url;
        EXPECT_EQ(client.get_path(), c.path) << c.url;
        EXPECT_EQ(client.get_port(), c.port) << c.url;
        EXPECT_TRUE(client.is_disconnected());
        EXPECT_TRUE(client.is_ready());
    }
}

TEST(WebSocketClientAddress, RefusesTextThatIsNoUri) {
    WebSocketClient client("https://127.0.0.1:1/");
    EXPECT_THROW(client.set_server_address("https://[bad/"), boost::system::system_error);
    EXPECT_EQ(client.get_host(), "127.0.0.1");
}

TEST(WebSocketClient, ConnectsReadsWritesAndClosesNormally) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.11"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);

    client.connect();
    ASSERT_NE(events.wait_for("message:world"), "");
    EXPECT_EQ(client.get_state(), State::Connected);
    EXPECT_FALSE(client.is_ready());
    EXPECT_EQ(events.all(), (std::vector<std::string>{"connected", "message:hello", "message:world"}));

    // A second connect while Connected does nothing.
    client.connect();
    client.send("one");
    client.send(std::make_shared<const std::string>("two"));
    client.send("three");
    ASSERT_TRUE(core.wait_for_received_count(3));
    EXPECT_EQ(core.received_texts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(core.accepted_connections(), 1);

    client.disconnect("");
    EXPECT_EQ(events.wait_for("disconnected:"), "disconnected:Normally closed by client");
    client.wait_for_ready();
    EXPECT_TRUE(client.is_disconnected());
    EXPECT_EQ(client.get_close_reason(), "Normally closed by client");
    ASSERT_TRUE(core.wait_for_open(0));

    const std::string url_text = "127.0.0.11:" + std::to_string(core.port());
    for (const std::string& line : std::vector<std::string>{
             "[WebSocketClient] Connect procedure initiated",
             "[WebSocketClient] Connecting to WebSocket Server <" + url_text + "/>...",
             "[WebSocketClient] Resolving hostname...",
             "[WebSocketClient] Hostname resolved",
             "[WebSocketClient] Connecting to server...",
             "[WebSocketClient] Connected to server",
             "[WebSocketClient] Performing SSL handshake...",
             "[WebSocketClient] SSL Handshake is done",
             "[WebSocketClient] Performing WebSocket handshake...",
             "[WebSocketClient] Connection to WebSocket Server <127.0.0.11/> at port <" + std::to_string(core.port()) +
                 "> established successfully",
             "[WebSocketClient] Disconnect procedure initiated",
             "[WebSocketClient] WebSocket connection is closed gracefully",
         }) {
        EXPECT_EQ(console.count(line), 1u) << line;
    }
    EXPECT_TRUE(console.wait_for("[WebSocketClient] Connection to WebSocket Server <127.0.0.11/:" +
                                 std::to_string(core.port()) + "> is down: Normally closed by client"));
}

TEST(WebSocketClient, TextsSentWhileNotConnectedAreDropped) {
    CoreStandIn core(options_at("127.0.0.12"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);
    client.send("before");
    client.connect();
    ASSERT_NE(events.wait_for("connected"), "");
    client.send("after");
    ASSERT_TRUE(core.wait_for_text("after"));
    client.disconnect("");
    client.wait_for_ready();
    client.send("late");
    // "after" was the only text: the one before connecting and the one after closing never arrived.
    EXPECT_EQ(core.received_texts(), (std::vector<std::string>{"after"}));
}

TEST(WebSocketClient, ReasonGivenToDisconnectStays) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.13"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);
    client.connect();
    ASSERT_NE(events.wait_for("connected"), "");
    client.disconnect("Client is stopping");
    EXPECT_EQ(events.wait_for("disconnected:"), "disconnected:Client is stopping");
    EXPECT_TRUE(console.wait_for("> is down: Client is stopping"));
}

TEST(WebSocketClient, ServerClosingNormallyIsReported) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.14"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);
    client.connect();
    ASSERT_NE(events.wait_for("message:world"), "");
    core.close_normally();
    EXPECT_EQ(events.wait_for("disconnected:"), "disconnected:Normally closed by server");
    EXPECT_TRUE(console.wait_for("[WebSocketClient] Reading failed: connection is normally closed by server"));
    EXPECT_EQ(console.count("ERROR zelto::ipn::WebSocketClient::on_read()"), 0u);
}

TEST(WebSocketClient, DroppedConnectionIsAReadFailure) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.15"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);
    client.connect();
    ASSERT_NE(events.wait_for("message:world"), "");
    core.drop_connections();
    const auto event = events.wait_for("disconnected:");
    ASSERT_NE(event, "");
    EXPECT_NE(event, "disconnected:");
    EXPECT_EQ(event.find("Normally"), std::string::npos) << event;
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_read()"));
}

TEST(WebSocketClient, NothingListeningIsAConnectFailure) {
    ConsoleRecorder console;
    const auto port = free_port("127.0.0.16");
    Events events;
    WebSocketClient client("https://127.0.0.16:" + std::to_string(port) + "/");
    events.attach(client);
    client.connect();
    EXPECT_EQ(events.wait_for("disconnected:"), "disconnected:Connection refused");
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_connect()"));
    client.wait_for_ready();
    EXPECT_TRUE(client.is_disconnected());
    EXPECT_EQ(events.count("connected"), 0u);
}

TEST(WebSocketClient, AFailureThatRepeatsIsReportedOnce) {
    ConsoleRecorder console;
    const auto port = free_port("127.0.0.7");
    Events events;
    WebSocketClient client("https://127.0.0.7:" + std::to_string(port) + "/");
    events.attach(client);
    for (int attempt = 0; attempt < 3; ++attempt) {
        client.connect();
        client.wait_for_ready();
    }
    // The owner hears of every attempt; the console of the first only.
    EXPECT_EQ(events.count("disconnected:Connection refused"), 3u);
    EXPECT_EQ(console.count("ERROR zelto::ipn::WebSocketClient::on_connect()"), 1u);
    EXPECT_EQ(console.count("[WebSocketClient] Connect procedure initiated"), 1u);
    EXPECT_EQ(console.count("[WebSocketClient] Resolving hostname..."), 1u);
    EXPECT_EQ(console.count("> is down: Connection refused"), 1u);
    // The error block names the peer: with the first attempt's progress line, two mentions.
    EXPECT_EQ(console.count("WebSocket Server <127.0.0.7:" + std::to_string(port) + "/>"), 2u);

    // A different failure is told again.
    auto o = options_at("127.0.0.7");
    o.port = port;
    o.certificates = untrusted_link_certificates().folder;
    auto core = std::make_unique<CoreStandIn>(o);
    client.connect();
    client.wait_for_ready();
    EXPECT_EQ(console.count("ERROR zelto::ipn::WebSocketClient::on_ssl_handshake()"), 1u);
    EXPECT_EQ(console.count("> is down: "), 2u);

    // A link that comes up says so, and its next failure is told again.
    core.reset();
    o.certificates = trusted_link_certificates().folder;
    core = std::make_unique<CoreStandIn>(o);
    client.connect();
    ASSERT_NE(events.wait_for("message:world"), "");
    EXPECT_EQ(console.count("established successfully"), 1u);
    client.disconnect("");
    client.wait_for_ready();
    core.reset();
    client.connect();
    client.wait_for_ready();
    EXPECT_EQ(console.count("ERROR zelto::ipn::WebSocketClient::on_connect()"), 2u);
    // Progress lines: the first attempt's and the last's (the attempts in between retried quietly).
    EXPECT_EQ(console.count("[WebSocketClient] Connect procedure initiated"), 2u);
}

struct Refusal {
    std::string name;
    std::string address;       // where the stand-in listens
    std::string client_host;   // what the client dials
    std::string certificates;  // "trusted", "untrusted" or "misnamed"
    bool tls12_only;
    std::string reason_part;  // the clear reason the client reports
};

// Test names show the case by its name, not its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class WebSocketClientRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WebSocketClientRefusal, RefusesTheServerWithAClearReason) {
    const auto& c = GetParam();
    ConsoleRecorder console;
    auto o = options_at(c.address);
    if (c.certificates == "untrusted") o.certificates = untrusted_link_certificates().folder;
    if (c.certificates == "misnamed") o.certificates = misnamed_link_certificates().folder;
    o.tls12_only = c.tls12_only;
    CoreStandIn core(o);
    Events events;
    WebSocketClient client("https://" + c.client_host + ":" + std::to_string(core.port()) + "/");
    events.attach(client);
    client.connect();
    const auto event = events.wait_for("disconnected:");
    EXPECT_NE(event.find(c.reason_part), std::string::npos) << event;
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_ssl_handshake()"));
    EXPECT_EQ(events.count("connected"), 0u);
    EXPECT_EQ(events.count("message:"), 0u);
    EXPECT_EQ(core.open_connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Verification, WebSocketClientRefusal,
    ::testing::Values(
        Refusal{"UntrustedAuthority", "127.0.0.17", "127.0.0.17", "untrusted", false, "certificate verify failed"},
        Refusal{"AddressNotInCertificate", "127.0.0.45", "127.0.0.45", "trusted", false, "IP address mismatch"},
        Refusal{"HostNameNotInCertificate", "127.0.0.1", "localhost", "misnamed", false, "hostname mismatch"},
        Refusal{"Tls12Only", "127.0.0.18", "127.0.0.18", "trusted", true, "protocol version"}),
    [](const auto& test) { return test.param.name; });

TEST(WebSocketClient, VerifiesADnsNameAgainstTheCertificate) {
    CoreStandIn core(options_at("127.0.0.1"));
    Events events;
    WebSocketClient client("https://localhost:" + std::to_string(core.port()) + "/");
    events.attach(client);
    client.connect();
    EXPECT_NE(events.wait_for("message:world"), "");
}

// Host names for the links of one test: "localhost" is the stand-in's address at once, and the look-ups
// of names that begin with "stuck" hang until released (at the latest when this object goes). Every other
// name is not found. Nothing reaches the system's resolver; each link puts its own port on the address.
class HeldLookups {
public:
    explicit HeldLookups(std::string address) : address_(std::move(address)) {
        zelto::ipn::NameLookups::shared().set_lookup([this](const std::string& host) { return look_up(host); });
    }
    ~HeldLookups() {
        release();
        // The hanging look-ups answer; their threads end and are joined before the next test.
        auto& lookups = zelto::ipn::NameLookups::shared();
        EXPECT_TRUE(wait_until([&] {
            lookups.join_finished();
            return lookups.in_flight() == 0 && lookups.queued() == 0 && lookups.threads() == 0;
        }));
        lookups.set_lookup(nullptr);
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Look-ups of `host` so far.
    int calls(const std::string& host) const {
        std::lock_guard lock(mutex_);
        const auto at = calls_.find(host);
        return at == calls_.end() ? 0 : at->second;
    }
    // Waits until `count` look-ups hang, or have hung.
    bool wait_until_stuck(int count = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return stuck_ >= count; });
    }

private:
    zelto::ipn::NameLookups::Addresses look_up(const std::string& host) {
        std::unique_lock lock(mutex_);
        ++calls_[host];
        if (host == "localhost") return {{}, {address_}};
        if (host.rfind("stuck", 0) != 0) return {boost::asio::error::host_not_found, {}};
        ++stuck_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return {{}, {address_}};
    }

    const std::string address_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, int> calls_;
    int stuck_ = 0;
    bool released_ = false;
};

TEST(WebSocketClientLookup, ANameThatHangsHoldsUpOnlyItsOwnLink) {
    ConsoleRecorder console;
    LoopbackAddress address;
    CoreStandIn core(options_at(address.text()));
    const std::string port = std::to_string(core.port());
    HeldLookups names(address.text());

    Events stuck_events;
    WebSocketClient stuck("https://stuck.test:" + port + "/");
    auto timeouts = short_timeouts();
    timeouts.connect = 300ms;
    stuck.set_timeouts(timeouts);
    stuck_events.attach(stuck);
    stuck.connect();
    ASSERT_TRUE(names.wait_until_stuck());

    // Another link of the same pool looks its name up and connects while the first look-up hangs.
    Events quick_events;
    WebSocketClient quick("https://localhost:" + port + "/");
    quick_events.attach(quick);
    quick.connect();
    EXPECT_NE(quick_events.wait_for("message:world"), "");

    // The hanging link gives up after its connect time-out, reports it, and may try again at once: the
    // next attempt waits for the same look-up, without a thread of its own, and times out as well.
    EXPECT_EQ(stuck_events.wait_for("disconnected:"), "disconnected:Host name lookup timed out after 300 ms");
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_resolve()"));
    const auto retried = std::chrono::steady_clock::now();
    stuck.connect();
    ASSERT_TRUE(wait_until([&] { return stuck_events.count("disconnected:") == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - retried, 5s);
    EXPECT_EQ(stuck.get_close_reason(), "Host name lookup timed out after 300 ms");
    EXPECT_EQ(names.calls("stuck.test"), 1);
    EXPECT_EQ(zelto::ipn::NameLookups::shared().in_flight(), 1u);
    EXPECT_EQ(stuck_events.count("connected"), 0u);
    EXPECT_EQ(core.accepted_connections(), 1);
    EXPECT_EQ(quick.get_state(), State::Connected);

    // Once the look-up has answered (too late for both attempts), the next attempt looks the name up
    // afresh and reaches the stand-in, whose certificate does not name "stuck.test": the name checked is
    // still the one the link was given.
    names.release();
    ASSERT_TRUE(wait_until([] { return zelto::ipn::NameLookups::shared().in_flight() == 0; }));
    stuck.connect();
    EXPECT_TRUE(core.wait_for_accepted(2));
    ASSERT_TRUE(wait_until([&] { return stuck_events.count("disconnected:") == 3; }));
    EXPECT_NE(stuck.get_close_reason().find("hostname mismatch"), std::string::npos) << stuck.get_close_reason();
    EXPECT_EQ(names.calls("stuck.test"), 2);
    EXPECT_EQ(stuck_events.count("connected"), 0u);
}

TEST(WebSocketClientLookup, AStoppedLinkNoLongerWaitsForItsName) {
    LoopbackAddress address;
    CoreStandIn core(options_at(address.text()));
    const std::string port = std::to_string(core.port());
    HeldLookups names(address.text());
    auto& lookups = zelto::ipn::NameLookups::shared();
    auto timeouts = short_timeouts();
    timeouts.connect = 60s;  // none gives up by itself here

    // As many hanging names as look-ups run at once: the next name waits for a place.
    constexpr std::size_t most = zelto::ipn::NameLookups::MOST_THREADS;
    std::vector<std::unique_ptr<WebSocketClient>> held;
    for (std::size_t i = 0; i < most; ++i) {
        held.push_back(std::make_unique<WebSocketClient>("https://stuck-" + std::to_string(i) + ".test:" + port + "/"));
        held.back()->set_timeouts(timeouts);
        held.back()->connect();
    }
    ASSERT_TRUE(names.wait_until_stuck(static_cast<int>(most)));
    Events events;
    WebSocketClient late("https://stuck-late.test:" + port + "/");
    late.set_timeouts(timeouts);
    events.attach(late);
    late.connect();
    ASSERT_TRUE(wait_until([&] { return lookups.queued() == 1; }));

    // Stopped, the link leaves the queue at once, and its name is never looked up.
    const auto stopped = std::chrono::steady_clock::now();
    late.disconnect("Client is stopping");
    EXPECT_EQ(events.wait_for("disconnected:"), "disconnected:Client is stopping");
    EXPECT_TRUE(wait_until([&] { return lookups.queued() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    // Links that end while their look-ups hang leave those look-ups' threads to them: they still count.
    held.clear();
    EXPECT_EQ(lookups.in_flight(), most);
    EXPECT_EQ(lookups.threads(), most);
    EXPECT_EQ(lookups.queued(), 0u);

    names.release();
    EXPECT_TRUE(wait_until([&] { return lookups.in_flight() == 0 && lookups.threads() == 0; }));
    EXPECT_EQ(names.calls("stuck-late.test"), 0);
    EXPECT_EQ(names.calls("stuck-0.test"), 1);
    // Nobody heard the answers.
    EXPECT_EQ(core.accepted_connections(), 0);
}

TEST(WebSocketClientTimeouts, SilentTlsServerTimesOut) {
    ConsoleRecorder console;
    auto o = options_at("127.0.0.19");
    o.tls_silent = true;
    CoreStandIn core(o);
    Events events;
    WebSocketClient client(core.url());
    client.set_timeouts(short_timeouts());
    events.attach(client);
    client.connect();
    EXPECT_EQ(events.wait_for("disconnected:", 5s), "disconnected:The socket was closed due to a timeout");
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_ssl_handshake()"));
}

TEST(WebSocketClientTimeouts, SilentWebSocketServerTimesOut) {
    ConsoleRecorder console;
    auto o = options_at("127.0.0.20");
    o.websocket_silent = true;
    CoreStandIn core(o);
    Events events;
    WebSocketClient client(core.url());
    // Only the WebSocket step is short: a loaded machine must not end the TLS step first.
    auto timeouts = short_timeouts();
    timeouts.tls_handshake = 20s;
    client.set_timeouts(timeouts);
    events.attach(client);
    client.connect();
    EXPECT_NE(events.wait_for("disconnected:", 30s), "");
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_websocket_handshake()"));
    EXPECT_EQ(events.count("connected"), 0u);
}

TEST(WebSocketClientTimeouts, UnansweredPingsEndTheConnection) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.21"));
    Events events;
    WebSocketClient client(core.url());
    client.set_timeouts(short_timeouts());
    events.attach(client);
    client.connect();
    ASSERT_NE(events.wait_for("message:world"), "");
    // While the stand-in reads, its pings answers keep the link up well past the idle time.
    ASSERT_EQ(events.wait_for("disconnected:", 2s), "");
    core.stop_reading();
    client.send("last words");  // completes the stand-in's pending read; no read follows
    ASSERT_TRUE(core.wait_for_text("last words"));
    EXPECT_EQ(events.wait_for("disconnected:", 5s), "disconnected:The socket was closed due to a timeout");
    EXPECT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_read()"));
}

TEST(WebSocketClientLifetime, DisconnectDuringSetupEndsItAtOnce) {
    auto o = options_at("127.0.0.22");
    o.tls_silent = true;
    CoreStandIn core(o);
    Events events;
    WebSocketClient client(core.url());  // default time-outs: 10 s per step
    events.attach(client);
    client.connect();
    ASSERT_TRUE(core.wait_for_accepted(1));
    const auto start = std::chrono::steady_clock::now();
    client.disconnect("Client is stopping");
    EXPECT_EQ(events.wait_for("disconnected:", 5s), "disconnected:Client is stopping");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(events.count("connected"), 0u);
}

TEST(WebSocketClientLifetime, ExceptionInMessageCallbackEndsTheConnection) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.23"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);
    client.on_message = [](WebSocketClient*, const std::string& text) {
        throw zelto::exception("Cannot take\r" + text, "test::on_message");
    };
    client.connect();
    ASSERT_NE(events.wait_for("disconnected:"), "");
    EXPECT_TRUE(console.wait_for("zelto::ipn::WebSocketClient::ioc_thread()"));
    EXPECT_TRUE(console.wait_for("test::on_message"));
    // The socket was released: the stand-in sees the connection end.
    EXPECT_TRUE(core.wait_for_open(0));
    // And the client connects again.
    client.on_message = nullptr;
    client.connect();
    EXPECT_TRUE(core.wait_for_accepted(2));
    EXPECT_TRUE(core.wait_for_open(1));
}

TEST(WebSocketClientLifetime, ReconnectClosesAndConnectsAgainAfterTheDelay) {
    ConsoleRecorder console;
    CoreStandIn core(options_at("127.0.0.24"));
    Events events;
    WebSocketClient client(core.url());
    events.attach(client);
    client.connect();
    ASSERT_NE(events.wait_for("connected"), "");
    client.reconnect(300ms, "Reconnecting");
    ASSERT_TRUE(core.wait_for_accepted(2));
    EXPECT_TRUE(core.wait_for_open(1));
    EXPECT_EQ(events.wait_for("disconnected:"), "disconnected:Reconnecting");
    for (const std::string line : {"[WebSocketClient] Reconnect sequence started...",
                                   "[WebSocketClient] Awaiting for WebSocket client to be ready for connect...",
                                   "[WebSocketClient] Reconnect sequence finished"})
        EXPECT_TRUE(console.wait_for(line)) << line;
}

TEST(WebSocketClientLifetime, DestroyingFromAnyStateWaitsForItsThread) {
    auto o = options_at("127.0.0.25");
    CoreStandIn core(o);
    auto silent = o;
    silent.address = "127.0.0.26";
    silent.tls_silent = true;
    CoreStandIn silent_core(silent);
    zelto::ipn::LinkPool::start();  // the shared link threads stay: they are not the client's
    const int baseline = process_thread_count();

    for (int i = 0; i < 30; ++i) {
        Events events;
        {
            WebSocketClient client(i % 3 == 2 ? silent_core.url() : core.url());
            events.attach(client);
            client.connect();
            if (i % 3 == 1) {
                ASSERT_NE(events.wait_for("message:world"), "");
            }
        }
        // Whatever the state was, the disconnected callback ran before the client went.
        EXPECT_EQ(events.count("disconnected:"), 1u) << i;
    }
    EXPECT_TRUE(wait_for_thread_count_at_most(baseline));
    EXPECT_TRUE(core.wait_for_open(0));
}

}  // namespace
