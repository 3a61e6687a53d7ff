// WebSocket sessions of a server in this process, with browser stand-ins as peers: greeting,
// handshake, hooks, subscriptions, authentication, the bus in both directions and bad texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/common/utf8.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_websocket_session.hpp"
#include "framework/messaging/evloop.hpp"
#include "framework/messaging/raw_event.hpp"
#include "tests/support/browser_stand_in.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/password_hashes.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::Server;
using zelto::ipn::ServerWebSocketSession;

const std::string HOST = "127.0.0.1";
const std::string FS = "\x1c";
const std::string US = "\x1f";
// `openssl passwd -6 -salt saltsalt 'correct horse'`
const std::string OP_HASH =
    "$6$saltsalt$hRM5XZ86KXEw9UOmjigeVqFgULtFB2sgpC9lXQDfMib3Zgw7mEiUvBJI2EplzfAqxL5Vvwp2scFtv/uamSo5z0";

std::string handshake(const std::string& user, const std::string& password) {
    return "@1" + FS + "4" + US + "BrowserA" + US + "1.0" + US + (user.empty() ? " " : user) + US +
           (password.empty() ? " " : password);
}

std::string bus_handshake(const std::string& identity) {
    return "#1" + FS + identity + FS + identity + US + "2.0" + US + "dev" + US + "os" + US + "c" + US + "3" + FS;
}

// Values handed over from the server's threads, waited for with a deadline.
template <class T>
class Recorder {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool wait_count(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    }
    bool wait_for(const std::function<bool(const T&)>& match, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& v : values_) {
                if (match(v)) return true;
            }
            return false;
        });
    }
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

// Reports of `kind` that the console's throttle held back, as its summary lines count them:
// "[<kind>] <n> more report(s) in the last second ...".
std::size_t held_back(const std::string& output, const std::string& kind) {
    const std::string head = "[" + kind + "] ";
    std::size_t total = 0;
    for (auto at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
        total += std::stoul(output.substr(at + head.size()));
    }
    return total;
}

// Waits until the reports of `kind`, printed (each holding one of `printed`) and held back, number
// at least `count`.
bool wait_reported(const ConsoleRecorder& console, const std::vector<std::string>& printed, const std::string& kind,
                   std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto output = console.text();
        std::size_t seen = held_back(output, kind);
        for (const auto& p : printed) seen += count_of(output, p);
        if (seen >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

struct BusSeen {
    int topic;
    std::string sender;
    std::string payload;
    std::string peer_id;
};

class WebSocketServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ZT_SHOW_OUTPUT") == nullptr) capture.emplace();
        configuration = std::make_shared<zelto::InstanceConfiguration>();
        configuration->identity = "Ab12Cd34";
        configuration->device = "test-device";
        configuration->os = "Debian 12";
        configuration->comment = "a comment";
        configuration->unit_id = 7;
        server = std::make_unique<Server>(zelto::application::DASHBOARD, static_cast<unsigned short>(deployment.port()),
                                          configuration);
        server->bind_address = HOST;
        server->certificate_chain_file = deployment.certificates().chain_file().string();
        server->private_key_file = deployment.certificates().key_file().string();
        server->hook_on_client_connected([this](Server&, ServerWebSocketSession& session) {
            connected.add(session.session_id.as_string() + " " + session.peer_identity + " " + session.peer_version);
        });
        server->hook_on_client_disconnected(
            [this](Server&, ServerWebSocketSession& session, const std::string& reason) {
                disconnected.add(session.session_id.as_string() + " [" + reason + "]");
            });
        bus_pipe = zelto::messaging::evloop::register_pipe();
        bus_pipe->subscribe(zelto::messaging::any_topic, [this](zelto::messaging::raw_event_ptr record) {
            bus.add(BusSeen{static_cast<int>(record->topic), record->sender, record->payload, record->peer_id});
        });
    }

    void TearDown() override {
        browsers.clear();
        server.reset();
        zelto::messaging::evloop::unregister_pipe(bus_pipe);
    }

    void start() { server->run(); }

    BrowserStandIn& browser() {
        browsers.push_back(
            std::make_unique<BrowserStandIn>(HOST, deployment.port(), deployment.certificates().ca_file()));
        return *browsers.back();
    }

    // Waits until the bus pipe of this test has handled everything published so far.
    bool bus_drained() {
        static int marker = 0;
        const auto payload = "marker-" + std::to_string(++marker);
        auto record = std::make_shared<zelto::messaging::raw_event>("test");
        record->topic = zelto::messaging::mt{999};
        record->payload = payload;
        zelto::messaging::evloop::notify(record);
        return bus.wait_for([&](const BusSeen& s) { return s.payload == payload; });
    }

    // The id of a session, learnt from the connected hook after it sent IPN_Ready.
    std::string session_id_of(BrowserStandIn& b) {
        const auto before = connected.values().size();
        b.send("@2" + FS);
        if (!connected.wait_count(before + 1)) return "";
        const auto v = connected.values()[before];
        return v.substr(0, v.find(' '));
    }

    TempDeployment deployment;
    std::shared_ptr<zelto::InstanceConfiguration> configuration;
    std::unique_ptr<Server> server;
    std::vector<std::unique_ptr<BrowserStandIn>> browsers;
    std::shared_ptr<zelto::messaging::event_pipe> bus_pipe;
    Recorder<std::string> connected;
    Recorder<std::string> disconnected;
    Recorder<BusSeen> bus;
    Recorder<std::string> calls;  // what subscription handlers saw
    // The server's console output; ZT_SHOW_OUTPUT=1 lets it through instead.
    std::optional<ConsoleRecorder> capture;
    std::string captured() { return capture ? capture->raw() : std::string(); }
};

TEST_F(WebSocketServer, GreetsASilentPeerWithSixMessagesInOrder) {
    start();
    auto& b = browser();
    ASSERT_TRUE(b.wait_for_count(6));
    const auto v = zelto::version::as_string();
    const std::vector<std::string> expected{
        "@1" + FS + "4" + US + "Ab12Cd34" + US + v + US + " " + US + " ",
        "@5" + FS + "7",
        "@6" + FS + "test-device",
        "@7" + FS + "Debian 12",
        "@8" + FS + "a comment",
        "#1" + FS + "Ab12Cd34" + FS + "Ab12Cd34" + US + v + US + "test-device" + US + "Debian 12" + US + "a comment" +
            US + "7" + FS,
    };
    const auto texts = b.texts();
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6), expected);
    EXPECT_EQ(b.server_field(), "Zelto IPN Server version " + v);
    EXPECT_EQ(server->session_count(), 1u);
}

TEST_F(WebSocketServer, HandshakeReadyHooksAndNormalClose) {
    start();
    auto& b = browser();
    ASSERT_TRUE(b.wait_for_count(6));
    b.send(handshake("", ""));
    EXPECT_EQ(b.wait_for_text("@2" + FS), 6);
    EXPECT_TRUE(connected.values().empty());  // the handshake alone runs no hook
    b.send("@2" + FS);
    ASSERT_TRUE(connected.wait_count(1));
    const auto hook = connected.values()[0];
    const auto id = hook.substr(0, hook.find(' '));
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(hook, id + " BrowserA 1.0");
    b.close();
    ASSERT_TRUE(disconnected.wait_count(1));
    EXPECT_EQ(disconnected.values()[0], id + " []");
}

TEST_F(WebSocketServer, SubscriptionsRunInOrderForTheirTopic) {
    server->subscribe(std::list<unsigned short>{44, 45}, [&](Server*, ServerWebSocketSession*, auto event) {
        calls.add("list " + std::to_string(event->topic) + " " + event->payload);
    });
    server->subscribe(44, [&](Server*, ServerWebSocketSession*, auto event) { calls.add("one " + event->payload); });
    server->subscribe(1,
                      [&](Server*, ServerWebSocketSession*, auto event) { calls.add("handshake " + event->payload); });
    start();
    auto& b = browser();
    b.send("@3" + FS + "44");
    b.send("@44" + FS + "x" + FS + "y");
    b.send("@45" + FS);
    b.send(handshake("someone", "secret-pass"));
    ASSERT_TRUE(calls.wait_count(4));
    const std::vector<std::string> expected{"list 44 x" + FS + "y", "one x" + FS + "y", "list 45 ",
                                            "handshake 4" + US + "BrowserA" + US + "1.0" + US + "someone" + US + " "};
    EXPECT_EQ(calls.values(), expected);
}

TEST_F(WebSocketServer, BusRecordsFromAPeerReachTheBusAndEveryPeer) {
    start();
    auto& a = browser();
    auto& b = browser();
    const auto id_a = session_id_of(a);
    ASSERT_FALSE(id_a.empty());
    a.send("#5" + FS + "S" + FS + "five" + FS);
    a.send("#6" + FS + "S" + FS + "six" + FS);
    const std::string record = "#77" + FS + "S" + FS + "payload" + US + "x" + FS + "src" + FS + "more";
    a.send(record);
    EXPECT_GE(a.wait_for_text(record), 6);
    EXPECT_GE(b.wait_for_text(record), 6);
    ASSERT_TRUE(bus.wait_for([](const BusSeen& s) { return s.topic == 77; }));
    ASSERT_TRUE(bus_drained());
    int from_a = 0;
    for (const auto& seen : bus.values()) {
        if (seen.peer_id != id_a) continue;
        ++from_a;
        EXPECT_EQ(seen.topic, 77);
        EXPECT_EQ(seen.payload, "payload" + US + "x");
    }
    EXPECT_EQ(from_a, 1);
}

// A session's bus records count until the bus's handlers have taken them: while a handler waits (for a
// stalling disk, say), the session stops reading once its records pass the bound, so a peer cannot fill
// the bus's queues. Writes to it go on, other sessions read on, and nothing is lost once the handler
// catches up.
TEST_F(WebSocketServer, ASessionsRecordsWaitingForTheBusHoldItsReading) {
    start();
    auto& flooding = browser();
    auto& other = browser();
    ASSERT_TRUE(flooding.wait_for_count(6));
    ASSERT_TRUE(other.wait_for_count(6));
    zelto::testing::bus::Gate gate;
    const auto slow = zelto::messaging::evloop::register_pipe();
    slow->subscribe(zelto::messaging::mt{88}, [&](zelto::messaging::raw_event_ptr) { gate.pass(); });

    // Records of 400 kB: the first waits in the slow handler, and the third takes the session over its
    // bound of 1 MiB.
    constexpr int RECORDS = 8;
    const std::string padding(400'000, 'p');
    for (int i = 0; i < RECORDS; ++i) flooding.send("#88" + FS + "S" + FS + std::to_string(i) + padding + FS);
    flooding.send(bus_handshake("Xy12"));
    const std::string ready = "#2" + FS + "Ab12Cd34" + FS + FS;
    ASSERT_TRUE(gate.wait_reached(1));
    const auto read_so_far = [&] {
        const auto seen = bus.values();
        return std::count_if(seen.begin(), seen.end(), [](const BusSeen& b) { return b.topic == 88; });
    };
    ASSERT_TRUE(bus.wait_for([](const BusSeen& b) { return b.payload.rfind("2p", 0) == 0; }));
    // Held: the handshake behind the records is not read while the handler waits.
    EXPECT_LT(flooding.wait_for_text(ready, 500ms), 0);
    EXPECT_EQ(read_so_far(), 3);
    const std::string broadcast = "#77" + FS + "S" + FS + "to every session" + FS;
    server->broadcast(broadcast);
    EXPECT_GE(flooding.wait_for_text(broadcast), 6);
    other.send(bus_handshake("Zz99"));
    EXPECT_GE(other.wait_for_text(ready), 6);

    gate.open();
    EXPECT_GE(flooding.wait_for_text(ready), 6);
    ASSERT_TRUE(bus_drained());
    std::vector<std::string> order;
    for (const auto& seen : bus.values()) {
        if (seen.topic == 88) order.push_back(seen.payload.substr(0, 1));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_FALSE(flooding.closed());
    zelto::messaging::evloop::unregister_pipe(slow);
}

// A server stopped while a session's reading waits for the bus lets the session go with its I/O
// context, not with the last of its records, which a handler may let go of long after: those then only
// count down, and touch neither the session nor the context, both gone.
TEST_F(WebSocketServer, AServerStoppedWhileASessionWaitsForTheBusLetsTheSessionGo) {
    start();
    auto& flooding = browser();
    ASSERT_TRUE(flooding.wait_for_count(6));
    zelto::testing::bus::Gate gate;
    zelto::testing::bus::Probe passed;
    zelto::testing::bus::RegisteredPipe slow;
    slow->subscribe(zelto::messaging::mt{88}, [&](zelto::messaging::raw_event_ptr record) {
        gate.pass();
        passed.add(record->payload.substr(0, 16));
    });
    // Whatever fails below, the slow handler is let go before its pipe's worker is joined.
    struct Opener {
        zelto::testing::bus::Gate& gate;
        ~Opener() { gate.open(); }
    } opener{gate};

    // Records of 400 kB: the first waits in the slow handler, and the third takes the session over its
    // bound of 1 MiB, so that it reads no more.
    const std::string padding(400'000, 'p');
    for (int i = 0; i < 8; ++i) flooding.send("#88" + FS + "S" + FS + std::to_string(i) + padding + FS);
    ASSERT_TRUE(gate.wait_reached(1));
    ASSERT_TRUE(bus.wait_for([](const BusSeen& b) { return b.payload.rfind("2p", 0) == 0; }));

    server.reset();
    // The session went while the server stopped: its connection is closed.
    EXPECT_TRUE(flooding.wait_closed());

    // The handler catches up: the records of the session that is gone are let go, and then a record
    // behind them, on the slow pipe and on the test's own.
    gate.open();
    zelto::messaging::evloop::notify(zelto::testing::bus::record(88, "after the server"));
    ASSERT_TRUE(passed.wait_for_count(4));
    const auto head = padding.substr(0, 15);
    EXPECT_EQ(passed.seen(), (std::vector<std::string>{"0" + head, "1" + head, "2" + head, "after the server"}));
    ASSERT_TRUE(bus_drained());
}

TEST_F(WebSocketServer, BusRecordsOfTheProcessReachEveryPeerOnceAndInOrder) {
    start();
    std::vector<BrowserStandIn*> peers{&browser(), &browser(), &browser()};
    for (auto* p : peers) ASSERT_TRUE(p->wait_for_count(6));
    const int count = 200;
    for (int i = 0; i < count; ++i) {
        auto record = std::make_shared<zelto::messaging::raw_event>(i % 2 ? "Zz99" : "");
        record->topic = zelto::messaging::mt{90};
        record->payload = std::to_string(i);
        zelto::messaging::evloop::notify(record);
    }
    for (auto* p : peers) {
        ASSERT_TRUE(p->wait_for_count(6 + count));
        const auto texts = p->texts();
        std::vector<std::string> relayed;
        for (const auto& t : texts) {
            if (t.rfind("#90" + FS, 0) == 0) relayed.push_back(t);
        }
        ASSERT_EQ(relayed.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // An empty sender goes out as this instance's identity.
            EXPECT_EQ(relayed[i], "#90" + FS + (i % 2 ? "Zz99" : "Ab12Cd34") + FS + std::to_string(i) + FS);
        }
    }
    // Other subscribers still see the empty sender.
    ASSERT_TRUE(bus_drained());
    for (const auto& seen : bus.values()) {
        if (seen.topic == 90 && std::stoi(seen.payload) % 2 == 0) {
            EXPECT_EQ(seen.sender, "");
        }
    }
}

TEST_F(WebSocketServer, BroadcastsReachSessionsOnEveryIoThreadInOrder) {
    // Sessions on every I/O thread, several on each: each still receives every text once, in the
    // order sent, whether it came from the bus or from broadcast(), however they interleave.
    start();
    const std::size_t sessions = 3 * (server->ioc_thread_count - 1) + 2;
    std::vector<BrowserStandIn*> peers;
    for (std::size_t i = 0; i < sessions; ++i) peers.push_back(&browser());
    for (auto* p : peers) ASSERT_TRUE(p->wait_for_count(6));
    const int count = 300;
    std::thread direct([this] {
        for (int i = 0; i < count; ++i) server->broadcast("direct " + std::to_string(i));
    });
    for (int i = 0; i < count; ++i) {
        auto record = std::make_shared<zelto::messaging::raw_event>("Zz99");
        record->topic = zelto::messaging::mt{91};
        record->payload = std::to_string(i);
        zelto::messaging::evloop::notify(record);
    }
    direct.join();
    for (std::size_t n = 0; n < peers.size(); ++n) {
        ASSERT_TRUE(peers[n]->wait_for_count(6 + 2 * count, 20s)) << "session " << n;
        std::vector<std::string> relayed;
        std::vector<std::string> direct_texts;
        for (const auto& t : peers[n]->texts()) {
            if (t.rfind("#91" + FS, 0) == 0) relayed.push_back(t);
            if (t.rfind("direct ", 0) == 0) direct_texts.push_back(t);
        }
        ASSERT_EQ(relayed.size(), static_cast<std::size_t>(count)) << "session " << n;
        ASSERT_EQ(direct_texts.size(), static_cast<std::size_t>(count)) << "session " << n;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(relayed[i], "#91" + FS + "Zz99" + FS + std::to_string(i) + FS) << "session " << n;
            EXPECT_EQ(direct_texts[i], "direct " + std::to_string(i)) << "session " << n;
        }
    }
}

// Texts queued together are written together; each still arrives as its own message, whatever the
// size class of its frame header.
TEST_F(WebSocketServer, TextsQueuedTogetherArriveEachAsItsOwnMessage) {
    start();
    auto& b = browser();
    ASSERT_TRUE(b.wait_for_count(6));
    const std::vector<std::size_t> sizes{1, 125, 126, 127, 65535, 65536, 70000, 300000, 2, 0};
    std::vector<std::string> sent;
    for (int round = 0; round < 3; ++round) {
        for (const auto size : sizes) {
            std::string text = "t" + std::to_string(sent.size()) + ":";
            text += std::string(size > text.size() ? size - text.size() : 0, static_cast<char>('a' + sent.size() % 26));
            server->broadcast(text);
            sent.push_back(std::move(text));
        }
    }
    ASSERT_TRUE(b.wait_for_count(6 + sent.size(), 20s));
    const auto texts = b.texts();
    ASSERT_EQ(texts.size(), 6 + sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(texts[6 + i], sent[i]) << i;
    EXPECT_FALSE(b.closed());
}

TEST_F(WebSocketServer, Authentication) {
    server->users = {{"op", OP_HASH}};
    auto& dispatched = calls;
    server->subscribe(std::list<unsigned short>{1, 44}, [&](Server*, ServerWebSocketSession*, auto event) {
        dispatched.add(std::to_string(event->topic) + " " + event->payload);
    });
    start();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> handshakes;  // user, password, in order
        bool authenticated;
        std::string log;
    };
    const std::vector<Case> cases{
        {"right password", {{"op", "correct horse"}}, true, " authenticated as \"op\""},
        {"wrong password", {{"op", "wrong-pass"}}, false, " FAILED authentication as \"op\""},
        {"unknown user", {{"nobody", "correct horse"}}, false, " FAILED authentication as \"nobody\""},
        {"no handshake", {}, false, ""},
        {"a later handshake authenticates",
         {{"op", "wrong-pass"}, {"op", "correct horse"}},
         true,
         " authenticated as \"op\""},
        {"a later handshake un-authenticates",
         {{"op", "correct horse"}, {"op", "wrong-pass"}},
         false,
         " FAILED authentication as \"op\""},
    };
    int probe = 0;
    for (const auto& c : cases) {
        auto& b = browser();
        ASSERT_TRUE(b.wait_for_count(6)) << c.name;
        for (const auto& [user, password] : c.handshakes) b.send(handshake(user, password));
        b.send("@2" + FS);
        b.send("@44" + FS + c.name);
        b.send("#77" + FS + "S" + FS + c.name + FS);
        // A bus handshake is answered whatever the state: it also marks that everything before
        // it was handled.
        const std::string marker = "#2" + FS + "Ab12Cd34" + FS + FS;
        b.send(bus_handshake("Xy12"));
        const auto ready_at = b.wait_for_text(marker);
        ASSERT_GE(ready_at, 6) << c.name;
        const auto name = std::string(c.name);
        const auto probe_text = "probe-" + std::to_string(++probe);
        server->broadcast(probe_text);
        // A second marker: the broadcast was queued on the session before its answer.
        b.send(bus_handshake("Xy12"));
        ASSERT_GT(b.wait_for_text(marker, 10s, static_cast<std::size_t>(ready_at) + 1), ready_at) << c.name;
        const std::string record = "#77" + FS + "S" + FS + name + FS;
        if (c.authenticated) {
            // The record comes back through the bus, in its own time: wait for it, not for a count.
            EXPECT_GE(b.wait_for_text(record), 0) << c.name;
            EXPECT_GE(b.wait_for_text(probe_text), 0) << c.name;
        }
        ASSERT_TRUE(bus_drained());

        const auto texts = b.texts();
        const bool got_ready = std::find(texts.begin(), texts.end(), "@2" + FS) != texts.end();
        const bool got_probe = std::find(texts.begin(), texts.end(), probe_text) != texts.end();
        // IPN_Ready answers every handshake that authenticates, also one that a later one undoes.
        bool any_right = false;
        for (const auto& h : c.handshakes) any_right = any_right || (h.first == "op" && h.second == "correct horse");
        EXPECT_EQ(got_ready, any_right) << c.name;
        EXPECT_EQ(got_probe, c.authenticated) << c.name;
        const auto values = dispatched.values();
        EXPECT_EQ(std::find(values.begin(), values.end(), "44 " + name) != values.end(), c.authenticated) << c.name;
        bool on_bus = false;
        for (const auto& seen : bus.values()) on_bus = on_bus || (seen.topic == 77 && seen.payload == name);
        EXPECT_EQ(on_bus, c.authenticated) << c.name;
        const bool relayed = std::find(texts.begin(), texts.end(), record) != texts.end();
        EXPECT_EQ(relayed, c.authenticated) << c.name;
    }
    // Hooks ran only for the sessions that were authenticated when they sent IPN_Ready.
    EXPECT_EQ(connected.values().size(), 2u);
    const auto output = captured();
    for (const auto& c : cases) {
        if (!c.log.empty()) {
            EXPECT_NE(output.find(c.log), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(output.find("correct horse"), std::string::npos);
    EXPECT_EQ(output.find("wrong-pass"), std::string::npos);
    for (const auto& d : dispatched.values()) {
        EXPECT_EQ(d.find("correct horse"), std::string::npos) << d;
        EXPECT_EQ(d.find("wrong-pass"), std::string::npos) << d;
    }
}

TEST_F(WebSocketServer, MalformedTextsAreReportedAndTheSessionReadsOn) {
    start();
    auto& b = browser();
    const std::vector<std::string> bad{
        "@",
        "@abc" + FS,
        "@99999999999" + FS,
        "@1" + FS + "4" + US + "x",                                         // a handshake of two items
        "@1" + FS + "x" + US + "i" + US + "v" + US + "u" + US + "hunter2",  // application not a number
        "#",
        "#x" + FS + "s" + FS + "p" + FS,
        "#1" + FS + "s" + FS,
        "#1" + FS + "s" + FS + FS,  // a bus handshake without items
        "#1" + FS + "s" + FS + "bad!id" + US + "v" + US + "d" + US + "o" + US + "c" + FS,
        "plain text",
        "",
    };
    for (const auto& t : bad) b.send(t);
    b.send(bus_handshake("Xy12"));
    EXPECT_GE(b.wait_for_text("#2" + FS + "Ab12Cd34" + FS + FS), 6);
    EXPECT_FALSE(b.closed());
    ASSERT_TRUE(capture.has_value()) << "needs the console captured";
    // Ten reports, each printed or, beyond a few a second, counted in a summary line.
    EXPECT_TRUE(wait_reported(*capture,
                              {"Malformed IPN message from IPN Client", "Malformed bus record from IPN Client"},
                              "malformed text", 10))
        << capture->text();
    const auto output = captured();
    EXPECT_GE(count_of(output, "Malformed IPN message from IPN Client"), 1u) << output;
    EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
    // Told, or held back by the throttle when other sessions of this process told theirs in the same second.
    EXPECT_TRUE(
        wait_reported(*capture, {"reported version \"2.0\" and identified as instance \"Xy12\""}, "bus handshake", 1));
}

}  // namespace

namespace {

// Messages that are not valid UTF-8, in a binary and in a text frame: dropped where they enter, so
// browsers, which drop their connection on such a text, never see them.
TEST_F(WebSocketServer, InvalidUtf8IsReportedAndNeverRelayed) {
    start();
    auto& sender = browser();
    auto& other = browser();
    ASSERT_TRUE(sender.wait_for_count(6));
    ASSERT_TRUE(other.wait_for_count(6));
    const std::string bad_record = "#77" + FS + "S" + FS + "bad\xff\xfe" + FS;
    sender.send_binary(bad_record);
    sender.send_binary("@44" + FS + "\xc3\x28");
    // The session reads on after a binary frame: a good record afterwards is relayed to both.
    const std::string good_record = "#77" + FS + "S" + FS + "good" + FS;
    sender.send_binary(good_record);
    EXPECT_GE(other.wait_for_text(good_record), 6);
    EXPECT_GE(sender.wait_for_text(good_record), 6);

    // A text frame that is not valid UTF-8 ends the sender's session (close code 1007).
    sender.send("#77" + FS + "S" + FS + "text\xc0\xaf" + FS);
    EXPECT_TRUE(sender.wait_closed());
    ASSERT_TRUE(disconnected.wait_count(1));

    ASSERT_TRUE(bus_drained());
    for (const auto& seen : bus.values()) {
        if (seen.topic == 77) {
            EXPECT_EQ(seen.payload, "good");
        }
    }
    // The other browser stays connected and got nothing of the bad messages.
    const std::string after = "after";
    server->broadcast(after);
    EXPECT_GE(other.wait_for_text(after), 6);
    EXPECT_FALSE(other.closed());
    for (const auto& text : other.texts()) EXPECT_TRUE(zelto::commons::is_valid_utf8(text)) << text;
    ASSERT_TRUE(capture.has_value()) << "needs the console captured";
    EXPECT_TRUE(wait_reported(*capture, {"The message is not valid UTF-8"}, "malformed text", 2)) << capture->text();
    EXPECT_EQ(captured().find("bad\xff"), std::string::npos);
}

TEST_F(WebSocketServer, AMessageOverTheLimitClosesOnlyItsSession) {
    start();
    auto& big = browser();
    auto& other = browser();
    ASSERT_TRUE(big.wait_for_count(6));
    ASSERT_TRUE(other.wait_for_count(6));
    // A record of exactly the limit is taken and relayed.
    const std::string head = "#77" + FS + "S" + FS;
    const std::string at_limit = head + std::string(Server::MESSAGE_LIMIT - head.size() - 1, 'x') + FS;
    big.send(at_limit);
    EXPECT_GE(other.wait_for_text(at_limit, 20s), 6);

    big.send(head + std::string(Server::MESSAGE_LIMIT, 'x') + FS);
    EXPECT_TRUE(big.wait_closed());
    ASSERT_TRUE(disconnected.wait_count(1));
    EXPECT_NE(disconnected.values()[0].find("[Error "), std::string::npos) << disconnected.values()[0];
    const std::string after = "after";
    server->broadcast(after);
    EXPECT_GE(other.wait_for_text(after), 6);
    EXPECT_FALSE(other.closed());
    if (capture) {
        EXPECT_TRUE(capture->wait_for("Reading failed for IPN Client ")) << capture->text();
    }
    EXPECT_NE(captured().find(" at 127.0.0.1:"), std::string::npos);
}

TEST_F(WebSocketServer, ASessionThatNeverReadsIsClosedOverItsBound) {
    server->send_queue_limit = 256 * 1024;
    start();
    auto& reader = browser();
    ASSERT_TRUE(reader.wait_for_count(6));
    // A WebSocket client that sends its upgrade and then reads nothing at all.
    HttpsTestClient stalled(HOST, deployment.port(), deployment.certificates().ca_file());
    ASSERT_TRUE(stalled.send_raw(
        http_request_text("GET", "/", true, "",
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n")));
    const auto joined_deadline = std::chrono::steady_clock::now() + 10s;
    while (server->session_count() < 2 && std::chrono::steady_clock::now() < joined_deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server->session_count(), 2u);
    ASSERT_TRUE(capture.has_value()) << "needs the console captured";

    // Records flow in rounds the reader keeps up with; the stalled session's socket buffers fill,
    // then its queue, until it goes over its bound. A round is a quarter of the bound: the reader has
    // a round's texts before the server has seen their write complete, so its count of unsent bytes
    // may still hold the last round when the next one comes.
    const std::string chunk(16 * 1024, 'r');
    const std::string warning = "does not read what it is sent";
    std::size_t sent = 0;
    const std::size_t most = 256u << 20;
    while (capture->count(warning) == 0 && sent < most) {
        for (int i = 0; i < 4; ++i) {
            server->broadcast(chunk + std::to_string(sent));
            sent += chunk.size();
        }
        ASSERT_GE(reader.wait_for_text(chunk + std::to_string(sent - chunk.size())), 0) << sent;
    }
    EXPECT_LT(sent, most);
    // It cannot take a close frame either: its connection is closed after a short while.
    ASSERT_TRUE(disconnected.wait_count(1, 20s));
    EXPECT_FALSE(reader.closed());
    // The others' records keep flowing.
    server->broadcast("after");
    EXPECT_GE(reader.wait_for_text("after"), 0);
    EXPECT_FALSE(reader.closed());
    const auto output = captured();
    EXPECT_EQ(count_of(output, "does not read what it is sent"), 1u) << output;
    EXPECT_NE(output.find(" at 127.0.0.1:"), std::string::npos) << output;
}

}  // namespace

namespace {

// Checks run on the server's small pool, never on its I/O threads. With one I/O thread, a check that
// ran there would hold up everything else the server does until it ended; with the pool, pages are
// served while the guesses of several sessions are still being checked. No time limit: what is
// compared is which comes first, a page or the first answer to a guess, and a check of the hash used
// here takes far longer than serving a page (about 0.8 s here, and a loaded machine slows both).
TEST_F(WebSocketServer, PasswordChecksDoNotHoldUpOrdinaryRequests) {
    const auto hash = yescrypt_hash("correct horse", 8);
    ASSERT_FALSE(hash.empty());
    server->users = {{"op", hash}};
    server->ioc_thread_count = 2;  // one I/O thread
    server->get_handlers.push_back([](zelto::ipn::HttpRequest&, zelto::ipn::HttpResponse& response) {
        response.body = "page";
        return true;
    });
    start();
    std::vector<BrowserStandIn*> guessing;
    for (int i = 0; i < 4; ++i) guessing.push_back(&browser());
    for (auto* b : guessing) ASSERT_TRUE(b->wait_for_count(6));
    const std::string marker = "#2" + FS + "Ab12Cd34" + FS + FS;
    for (auto* b : guessing) {
        b->send(handshake("op", "a guess"));
        // Answered once the guess has been checked and its failure revealed.
        b->send(bus_handshake("Xy12"));
    }
    for (int request = 0; request < 2; ++request) {
        HttpsTestClient page(HOST, deployment.port(), deployment.certificates().ca_file());
        ASSERT_TRUE(page.send_raw(http_request_text("GET", "/index.html")));
        const auto reply = page.read_response();
        ASSERT_TRUE(reply.has_value()) << request;
        EXPECT_EQ(reply->body, "page") << request;
    }
    // No guess had been answered when the last page was.
    std::size_t answered = 0;
    for (auto* b : guessing) answered += b->wait_for_text(marker, 0ms) >= 0 ? 1 : 0;
    EXPECT_EQ(answered, 0u);
    for (auto* b : guessing) EXPECT_GE(b->wait_for_text(marker, 60s), 6);
}

TEST_F(WebSocketServer, AFloodOfGarbageGivesAFewReportsAndASummary) {
    start();
    ASSERT_TRUE(capture.has_value()) << "needs the console captured";
    auto& b = browser();
    ASSERT_TRUE(b.wait_for_count(6));
    const auto start_at = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) b.send("@garbage-" + std::to_string(i));
    b.send(bus_handshake("Xy12"));
    EXPECT_GE(b.wait_for_text("#2" + FS + "Ab12Cd34" + FS + FS), 6);
    const std::string printed = "Malformed IPN message from IPN Client";
    EXPECT_TRUE(wait_reported(*capture, {printed}, "malformed text", 1000)) << capture->text();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_at);
    const auto output = capture->text();
    // A few blocks each second, the rest counted.
    EXPECT_LE(count_of(output, printed), 5u * static_cast<std::size_t>(seconds.count() + 1)) << output;
    EXPECT_GE(held_back(output, "malformed text"), 900u) << output;
    EXPECT_FALSE(b.closed());
}

// A session that never logs in can still make the console speak: its bus handshakes are answered and
// told, its failed logins and malformed records reported. All of it is told throttled, one kind for all
// sessions, and quotes at most a bounded, printable part of what the stranger sent.
TEST_F(WebSocketServer, AStrangersTextsAreToldThrottledAndBounded) {
    server->users = {{"op", OP_HASH}};
    start();
    ASSERT_TRUE(capture.has_value()) << "needs the console captured";
    auto& b = browser();
    ASSERT_TRUE(b.wait_for_count(6));
    const std::string huge(100'000, 'v');
    const std::string forged = "\x1b[2J\n01.01.99 00:00:00.000 forged";
    constexpr std::size_t HANDSHAKES = 40;
    const auto start_at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < HANDSHAKES; ++i) {
        b.send("#1" + FS + "s" + FS + huge + "Xy12" + US + huge + forged + US + "d" + US + "o" + US + "c" + US + "3" +
               FS);
    }
    b.send(handshake(huge + forged, "wrong-pass"));
    b.send("#" + huge + forged);

    // Every handshake is answered, whether or not it was told.
    const std::string ready = "#2" + FS + "Ab12Cd34" + FS + FS;
    ASSERT_TRUE(b.wait_for_count(6 + HANDSHAKES));
    const auto texts = b.texts();
    EXPECT_EQ(static_cast<std::size_t>(std::count(texts.begin(), texts.end(), ready)), HANDSHAKES);
    EXPECT_TRUE(wait_reported(*capture, {"identified as instance"}, "bus handshake", HANDSHAKES)) << capture->text();
    EXPECT_TRUE(capture->wait_for("FAILED authentication as"));
    EXPECT_TRUE(capture->wait_for("Malformed bus record from IPN Client"));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_at);

    const auto output = capture->raw();
    EXPECT_LE(count_of(output, "identified as instance"), 5u * static_cast<std::size_t>(seconds.count() + 1));
    // Each quote holds 256 bytes of the text at most: a few kilobytes in all, against 8 MB told whole.
    EXPECT_LT(output.size(), 32u << 10);
    EXPECT_EQ(output.find(std::string(300, 'v')), std::string::npos);
    EXPECT_NE(capture->text().find(std::string(256, 'v') + "... (100"), std::string::npos);
    EXPECT_EQ(output.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(output.find("\n01.01.99"), std::string::npos);
    EXPECT_FALSE(b.closed());
}

TEST_F(WebSocketServer, TheNextAttemptAfterAFailureWaits) {
    server->users = {{"op", OP_HASH}};
    start();
    ASSERT_TRUE(capture.has_value()) << "needs the console captured";
    auto& b = browser();
    ASSERT_TRUE(b.wait_for_count(6));
    b.send(handshake("op", "wrong-1"));
    b.send(handshake("op", "wrong-2"));
    b.send(handshake("op", "correct horse"));
    ASSERT_TRUE(capture->wait_for(" FAILED authentication as \"op\"", 10s, 1));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->wait_for(" FAILED authentication as \"op\"", 10s, 2));
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->wait_for(" authenticated as \"op\"", 10s, 1));
    const auto third = std::chrono::steady_clock::now();
    // Half a second after the first failure, then a second after the second.
    EXPECT_GE(second - first, 450ms);
    EXPECT_GE(third - second, 950ms);
    EXPECT_GE(b.wait_for_text("@2" + FS), 6);
}

// A failed attempt is answered no sooner than a check of the costliest configured hash takes, whether
// the name is unknown, has that hash or has a cheap one (the cheap one alone would be answered at once,
// the unknown one would take no time). These are lower bounds, which a busy machine does not break;
// that an unknown name costs the pool a check of the costliest hash is the pool's own test, and how
// close the times come is a figure for the benchmarks.
TEST_F(WebSocketServer, AFailedCheckTakesTheSameTimeWhateverTheNameAndItsHash) {
    const auto yes_hash = yescrypt_hash("correct horse", 7);
    ASSERT_FALSE(yes_hash.empty());
    server->users = {{"sha", OP_HASH}, {"yes", yes_hash}};
    // What a check of the costly hash takes: the least of a few tries, here and after the attempts, so
    // that other processes' load only makes the attempts below longer.
    auto yes_cost = std::chrono::steady_clock::duration::max();
    const auto measure = [&yes_cost] {
        for (int i = 0; i < 3; ++i) {
            const auto yes_start = std::chrono::steady_clock::now();
            yescrypt_hash("x", 7);
            yes_cost = std::min(yes_cost, std::chrono::steady_clock::now() - yes_start);
        }
    };
    measure();
    start();

    const std::string marker = "#2" + FS + "Ab12Cd34" + FS + FS;
    const std::vector<std::string> names{"nobody", "sha", "yes"};
    std::map<std::string, std::vector<std::chrono::steady_clock::duration>> took;
    // Rounds of one attempt per name; the order turns from round to round.
    for (std::size_t round = 0; round < 5; ++round) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            const auto& name = names[(round + k) % names.size()];
            BrowserStandIn b(HOST, deployment.port(), deployment.certificates().ca_file());
            ASSERT_TRUE(b.wait_for_count(6));
            const auto start_at = std::chrono::steady_clock::now();
            b.send(handshake(name, "wrong"));
            // What a guesser can time: when the session answers the next message.
            b.send(bus_handshake("Xy12"));
            ASSERT_GE(b.wait_for_text(marker), 6) << name;
            took[name].push_back(std::chrono::steady_clock::now() - start_at);
        }
    }
    measure();
    const auto median = [](std::vector<std::chrono::steady_clock::duration> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto ms = [](auto d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const auto report = "medians: nobody " + ms(median(took["nobody"])) + " ms, sha " + ms(median(took["sha"])) +
                        " ms, yes " + ms(median(took["yes"])) + " ms; yescrypt alone " + ms(yes_cost) + " ms";
    for (const auto& name : names) EXPECT_GE(median(took[name]), yes_cost / 2) << name << ": " << report;
}

}  // namespace
