// The IPN client against a robot-core stand-in: handshake, server data, hooks, subscriptions, queued
// sending, forwarding of bus records, reconnection, refusals and the end of its threads.
#include "framework/ipn/ipn_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "framework/common/exception.hpp"
#include "framework/common/version.hpp"
#include "framework/messaging/evloop.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/link_certificates.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::Client;
using zelto::ipn::RawEvent;
namespace messaging = zelto::messaging;

// Separates the "@N" topic prefix from what follows; later FS bytes stay in the payload, so
// "@44911"+FS+"a"+FS+"b" reaches a handler as payload "a"+FS+"b".
const std::string FS = "\x1C";
// Separates the fields inside one payload, such as the five handshake fields and the six fields of
// the greeting's bus record.
const std::string US = "\x1F";

// Something that happened, in order, with a condition to wait on.
class Journal {
public:
    // Appends under the lock, then wakes every waiter only after the lock is released, so the
    // woken threads can take the mutex at once.
    void add(const std::string& entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        }
        changed_.notify_all();
    }
    // Returns a copy, so callers can compare the whole sequence without holding the lock while
    // other threads keep adding.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Waits until `entry` has been added `count` times.
    bool wait_for(const std::string& entry, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        // The predicate recounts the whole vector on each wake-up, so a count already reached
        // returns true at once; false means the timeout passed first.
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= count;
        });
    }
    std::size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }

private:
    // Mutable so the const readers (all, wait_for, count) can still lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// A bus pipe that keeps copies of the records it receives.
class BusTap {
public:
    // Registers a pipe of its own on the event loop; the callback copies each record under the
    // lock, so the copy stays valid whatever happens to the shared pointer afterwards.
    explicit BusTap(const std::set<messaging::mt>& topics) : pipe_(messaging::evloop::register_pipe()) {
        pipe_->subscribe(topics, [this](messaging::raw_event_ptr record) {
            {
                std::lock_guard lock(mutex_);
                records_.push_back(*record);
            }
            changed_.notify_all();
        });
    }
    // Unregistering here is what keeps the loop's pipe count back at its earlier value once the
    // tap goes.
    ~BusTap() { messaging::evloop::unregister_pipe(pipe_); }
    // Returns false if fewer than `count` records arrived before the timeout; records already
    // there satisfy it at once.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
    }
    std::vector<messaging::raw_event> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::shared_ptr<messaging::event_pipe> pipe_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<messaging::raw_event> records_;
};

// The identity each test's core greets with unless the test changes it: unit 42 and device rack-7
// are what the hook, console and bus checks expect, and the empty comment shows as "[]" in the
// operative hook but as a single space in the greeting's bus payload.
CoreIdentity core_identity() {
    CoreIdentity core;
    core.identity = "CORE0042";
    core.version = "26.11.30.0915";
    core.unit_id = 42;
    core.device = "rack-7";
    core.os = "Debian GNU/Linux 12 (bookworm)";
    core.comment = "";
    return core;
}

// The core listens on the given loopback address with the trusted certificate folder and greets
// with core_identity(); tests change fields of the result (port, answer_ready, certificates,
// greeting) before building the core.
CoreStandInOptions core_at(const std::string& address) {
    CoreStandInOptions o;
    o.address = address;
    o.certificates = trusted_link_certificates().folder;
    o.greeting = core_greeting(core_identity());
    return o;
}

// The name "dashboard" is what the handshake, the console lines and the stop() prefix show for
// this client.
std::unique_ptr<Client> dashboard_client(const std::string& host, int port) {
    return std::make_unique<Client>(zelto::application::DASHBOARD, "dashboard", host, port, "dashboard", "", "");
}

// Hooks that write "connected", "operative", "inoperative", "disconnected" into the journal; the
// operative and disconnected hooks also note what the client knew about the server at that moment.
void install_hooks(Client& client, Journal& hooks, Journal& seen) {
    // The journals are captured by reference, so they must outlive every hook call; the tests
    // declare them before the client so they are destroyed after it.
    client.hook_on_connected_callback([&](Client*) { hooks.add("connected"); });
    // Reads the server data the client holds when the link turns operative, which shows whether
    // the greeting was stored before IPN_Ready.
    client.hook_on_operative_callback([&](Client* c) {
        seen.add("operative: unit " + std::to_string(c->get_server_unit_id()) + ", device " +
                 c->get_server_device_name() + ", os " + c->get_server_os_name() + ", comment [" +
                 c->get_server_comment() + "], identity " + c->get_server_identity() + ", version " +
                 c->get_server_version());
        hooks.add("operative");
    });
    client.hook_on_inoperative_callback([&](Client*) { hooks.add("inoperative"); });
    // Notes which server fields survive a disconnect: the reconnection test expects unit and
    // device kept, identity and version empty, application 0.
    client.hook_on_disconnected_callback([&](Client* c) {
        seen.add("disconnected: unit " + std::to_string(c->get_server_unit_id()) + ", device " +
                 c->get_server_device_name() + ", identity [" + c->get_server_identity() + "], version [" +
                 c->get_server_version() + "], application " +
                 std::to_string(static_cast<int>(c->get_server_application())));
        hooks.add("disconnected");
    });
}

// The first text a client sends: topic 1, then the application sent as "4" for DASHBOARD, the
// name, the library's version string and two fields of a single space, all joined by US.
std::string handshake_text() {
    return "@1" + FS + "4" + US + "dashboard" + US + zelto::version::as_string() + US + " " + US + " ";
}

// Each case must be refused inside run() before any thread starts: the thread count stays the same
// and exactly one ERROR line names the client.
TEST(IpnClientRun, InvalidHostOrPortDisablesTheClient) {
    struct Case {
        std::string host;
        int port;
    };
    // Empty host, port zero, negative port and a host containing a space.
    for (const auto& c : std::vector<Case>{{"", 443}, {"127.0.0.1", 0}, {"127.0.0.1", -5}, {"bad host", 443}}) {
        ConsoleRecorder console;
        const int threads = process_thread_count();
        // The client's name is "core-" plus the host, so the empty-host case expects "[core-]" in
        // its message.
        Client client(zelto::application::DASHBOARD, "core-" + c.host, c.host, c.port, "dashboard", "", "");
        client.run();
        EXPECT_FALSE(client.is_running()) << c.host << ":" << c.port;
        EXPECT_EQ(process_thread_count(), threads);
        EXPECT_EQ(console.count("ERROR"), 1u);
        EXPECT_EQ(console.count("Invalid IPN host or port, IPN Client [core-" + c.host + "] disabled"), 1u);
    }
}

TEST(IpnClient, LinkComesUpWithHandshakeServerDataAndHooks) {
    ConsoleRecorder console;
    CoreStandIn core(core_at("127.0.0.27"));
    BusTap bus({messaging::mt{1}});
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.27", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    // The operative hook comes last in the link's start-up, so once it ran, the handshake texts
    // and the greeting handling are done.
    ASSERT_TRUE(hooks.wait_for("operative"));

    // The client's handshake as soon as the WebSocket opened, then IPN_Ready for the server's greeting.
    ASSERT_TRUE(core.wait_for_received_count(2));
    // Exactly these two texts, in this order: no subscription announcement, since nothing was
    // subscribed.
    EXPECT_EQ(core.received_texts(), (std::vector<std::string>{handshake_text(), "@2" + FS}));

    // Each hook ran once: connected before operative, and no inoperative or disconnected.
    EXPECT_EQ(hooks.all(), (std::vector<std::string>{"connected", "operative"}));
    // The greeting came before IPN_Ready, so the operative hook finds the server's data stored.
    EXPECT_EQ(seen.all(), (std::vector<std::string>{
                              "operative: unit 42, device rack-7, os Debian GNU/Linux 12 (bookworm), comment [], "
                              "identity CORE0042, version 26.11.30.0915"}));
    EXPECT_TRUE(client->is_connected());
    EXPECT_TRUE(client->is_operative());
    EXPECT_EQ(client->get_server_application(), zelto::application::CORE);

    // host:port as the console lines and summary lines write the peer.
    const std::string at = "127.0.0.27:" + std::to_string(core.port());
    EXPECT_TRUE(console.wait_for("IPN Client dashboard is connected to " + at));
    // Must match the console text character for character, as the client writes it.
    EXPECT_TRUE(console.wait_for("IPN Server " + at +
                                 " reported verion \"26.11.30.0915\" and identified as instance \"CORE0042\""));

    // The greeting's bus record reaches the bus with the peer fields of this link.
    ASSERT_TRUE(bus.wait_for_count(1));
    // The tap listens on topic 1 only, so its first record is the greeting's.
    const auto record = bus.records().front();
    EXPECT_EQ(record.topic, messaging::mt{1});
    EXPECT_EQ(record.sender, "CORE0042");
    // Payload fields in order: identity, version, device, os, comment (a single space for the
    // empty one) and unit id.
    EXPECT_EQ(record.payload, "CORE0042" + US + "26.11.30.0915" + US + "rack-7" + US +
                                  "Debian GNU/Linux 12 (bookworm)" + US + " " + US + "42");
    EXPECT_EQ(record.peer_id, "CORE0042");
    EXPECT_EQ(record.peer_host, "127.0.0.27");
    EXPECT_EQ(record.peer_port, static_cast<int>(core.port()));
    EXPECT_EQ(record.peer_unit_id, 42);
}

TEST(IpnClient, BusRecordsCarryThePeerFields) {
    CoreStandIn core(core_at("127.0.0.28"));
    // One tap for both topics, so records arrive in the order the core pushed them.
    BusTap bus({messaging::mt{575}, messaging::mt{4000}});
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.28", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    // The source here contains FS itself and must reach the record whole, not split at that byte.
    core.push(bus_text(575, "CORE0042", "A" + US + "0.25", "okx" + FS + "BTC"));
    // The sender differs from the core's identity, yet the loop below expects the peer fields to
    // still name this link's core.
    core.push(bus_text(4000, "SOMEONE", "", ""));
    ASSERT_TRUE(bus.wait_for_count(2));
    const auto records = bus.records();
    EXPECT_EQ(records[0].topic, messaging::mt{575});
    EXPECT_EQ(records[0].sender, "CORE0042");
    EXPECT_EQ(records[0].payload, "A" + US + "0.25");
    EXPECT_EQ(records[0].source, "okx" + FS + "BTC");
    EXPECT_EQ(records[1].sender, "SOMEONE");
    // The peer fields come from the link (identity, host, port, unit), not from the sender written
    // in the text.
    for (const auto& r : records) {
        EXPECT_EQ(r.peer_id, "CORE0042");
        EXPECT_EQ(r.peer_host, "127.0.0.28");
        EXPECT_EQ(r.peer_port, static_cast<int>(core.port()));
        EXPECT_EQ(r.peer_unit_id, 42);
    }
}

TEST(IpnClient, SessionTopicsNeverReachSubscriptions) {
    CoreStandIn core(core_at("127.0.0.29"));
    Journal hooks, seen, handled;
    auto client = dashboard_client("127.0.0.29", core.port());
    install_hooks(*client, hooks, seen);
    // The set covers topics 1 to 9, but the expected list shows only 3, 4 and 9 reach the handler;
    // 1, 2 and 5 to 8 are handled by the client itself.
    client->subscribe(std::set<unsigned short>{1, 2, 3, 4, 5, 6, 7, 8, 9}, [&](Client*, std::shared_ptr<RawEvent> m) {
        handled.add(std::to_string(m->topic) + ":" + m->payload);
    });
    client->subscribe(44911, [&](Client*, std::shared_ptr<RawEvent> m) { handled.add("44911:" + m->payload); });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));

    // A second greeting with identity X, a second IPN_Ready, unit 77, device rack-8, os Linux, a
    // comment, then texts for topics 3, 4, 9 and 44911.
    for (const auto& text : {"@1" + FS + "2" + US + "X" + US + "V" + US + " " + US + " ", "@2" + FS, "@5" + FS + "77",
                             "@6" + FS + "rack-8", "@7" + FS + "Linux", "@8" + FS + "night shift", "@3" + FS + "12",
                             "@4" + FS + "four", "@9" + FS + "nine", "@44911" + FS + "a" + FS + "b"}) {
        core.push(text);
    }
    // Waits for the last text pushed; the exact-list check below expects the texts to be handled
    // in the order sent.
    ASSERT_TRUE(handled.wait_for("44911:a" + FS + "b"));
    EXPECT_EQ(handled.all(), (std::vector<std::string>{"3:12", "4:four", "9:nine", "44911:a" + FS + "b"}));
    // The session topics did their own work instead.
    EXPECT_EQ(client->get_server_unit_id(), 77);
    EXPECT_EQ(client->get_server_device_name(), "rack-8");
    EXPECT_EQ(client->get_server_os_name(), "Linux");
    EXPECT_EQ(client->get_server_comment(), "night shift");
    EXPECT_EQ(client->get_server_identity(), "X");
    // The second IPN_Ready ran no hook.
    EXPECT_EQ(hooks.all(), (std::vector<std::string>{"connected", "operative"}));
    // Subscriptions made before run were never announced.
    for (const auto& text : core.received_texts()) EXPECT_NE(text.rfind("@3" + FS, 0), 0u) << text;
}

TEST(IpnClient, SubscriptionWhileConnectedIsAnnouncedAtOnce) {
    CoreStandIn core(core_at("127.0.0.30"));
    Journal hooks, seen, handled;
    auto client = dashboard_client("127.0.0.30", core.port());
    install_hooks(*client, hooks, seen);
    // Made before run, so never announced, yet its handler still gets topic 9 below.
    client->subscribe(9, [&](Client*, std::shared_ptr<RawEvent> m) { handled.add("early 9:" + m->payload); });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));

    // The core greets a new subscriber of 44911 with one message of that topic.
    core.set_responder([](const std::string& text) {
        return text == "@3" + FS + "44911" ? std::vector<std::string>{"@44911" + FS + "welcome"}
                                           : std::vector<std::string>{};
    });
    client->subscribe(44911, [&](Client*, std::shared_ptr<RawEvent> m) { handled.add("44911:" + m->payload); });
    // A subscription made while connected goes out at once as "@3"+FS+topic.
    ASSERT_TRUE(core.wait_for_text("@3" + FS + "44911"));
    ASSERT_TRUE(handled.wait_for("44911:welcome"));
    // The set is announced in ascending order joined by US: {300, 7, 200} becomes
    // "7"+US+"200"+US+"300".
    client->subscribe(std::set<unsigned short>{300, 7, 200},
                      [&](Client*, std::shared_ptr<RawEvent> m) { handled.add("set:" + std::to_string(m->topic)); });
    ASSERT_TRUE(core.wait_for_text("@3" + FS + "7" + US + "200" + US + "300"));

    // Topic 9 still reaches the handler subscribed before run; topic 7 is never pushed.
    core.push("@9" + FS + "x");
    core.push("@44911" + FS + "y");
    core.push("@200" + FS);
    core.push("@300" + FS);
    ASSERT_TRUE(handled.wait_for("set:300"));
    // Each text reaches only the handler of its own topic, in the order pushed.
    EXPECT_EQ(handled.all(), (std::vector<std::string>{"44911:welcome", "early 9:x", "44911:y", "set:200", "set:300"}));
    std::size_t announcements = 0;
    // Two announcements: the single topic and the set; the topic 9 subscribed before run adds
    // none.
    for (const auto& text : core.received_texts()) announcements += text.rfind("@3" + FS, 0) == 0;
    EXPECT_EQ(announcements, 2u);
}

TEST(IpnClient, NotifyWritesInOrderWhileConnectedAndDropsOtherwise) {
    CoreStandIn core(core_at("127.0.0.31"));
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.31", core.port());
    install_hooks(*client, hooks, seen);
    // Not connected yet, so this one is dropped rather than kept for later.
    client->notify(std::make_shared<RawEvent>(9, "before run"));
    // Calls notify from inside the disconnected hook, when the link is already down.
    client->hook_on_disconnected_callback([](Client* c) {
        // Not connected any more: this one is dropped.
        c->notify(std::make_shared<RawEvent>(9, "while down"));
    });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    // Fifty texts in a row, to check that queued sending keeps their order and loses none.
    for (int i = 0; i < 50; ++i) client->notify(std::make_shared<RawEvent>(9, "n" + std::to_string(i)));
    ASSERT_TRUE(core.wait_for_text("@9" + FS + "n49"));
    std::vector<std::string> nines;
    // substr(3) removes the three bytes "@9"+FS, so "@9"+FS+"n0" becomes "n0".
    for (const auto& text : core.received_texts())
        if (text.rfind("@9" + FS, 0) == 0) nines.push_back(text.substr(3));
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) expected.push_back("n" + std::to_string(i));
    EXPECT_EQ(nines, expected);

    // After the drop the client must reconnect and turn operative a second time before notify
    // works again.
    core.drop_connections();
    ASSERT_TRUE(hooks.wait_for("operative", 2));
    client->notify(std::make_shared<RawEvent>(9, "after"));
    ASSERT_TRUE(core.wait_for_text("@9" + FS + "after"));
    // Neither dropped text was held back and sent once the link came up.
    for (const auto& text : core.received_texts()) {
        EXPECT_NE(text, "@9" + FS + "before run");
        EXPECT_NE(text, "@9" + FS + "while down");
    }
}

TEST(IpnClient, SendStringDeprecatedSendsTheTextAsItIs) {
    CoreStandIn core(core_at("127.0.0.32"));
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.32", core.port());
    install_hooks(*client, hooks, seen);
    // Dropped, since the client is not connected yet.
    client->send_string_deprecated("#571" + FS + "dashboard" + FS + FS);  // dropped: not connected
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    // Sent exactly as given: no "@" topic prefix is added.
    client->send_string_deprecated("#571" + FS + "dashboard" + FS + FS + "src");
    ASSERT_TRUE(core.wait_for_text("#571" + FS + "dashboard" + FS + FS + "src"));
    // A zero timeout only checks what has arrived so far; the text sent before run must not be
    // there.
    EXPECT_FALSE(core.wait_for_text("#571" + FS + "dashboard" + FS + FS, 0ms));
}

TEST(IpnClient, ReconnectsAfterTheLinkDropsAndKeepsTheUnitData) {
    ConsoleRecorder console;
    CoreStandIn core(core_at("127.0.0.33"));
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.33", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));

    // Taken just before the drop, so the bound below covers both noticing the drop and
    // reconnecting.
    const auto dropped = std::chrono::steady_clock::now();
    core.drop_connections();
    ASSERT_TRUE(hooks.wait_for("disconnected"));
    ASSERT_TRUE(hooks.wait_for("operative", 2, 3s));
    // Reconnection must come within about one retry pause, well under the 3 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2500ms);
    // On a drop, inoperative runs before disconnected, and the reconnection repeats connected then
    // operative.
    EXPECT_EQ(hooks.all(), (std::vector<std::string>{"connected", "operative", "inoperative", "disconnected",
                                                     "connected", "operative"}));
    // At the disconnect, identity, version and program type were cleared; unit id and device stayed.
    EXPECT_EQ(seen.all()[1], "disconnected: unit 42, device rack-7, identity [], version [], application 0");
    // One reconnection: exactly two accepted connections, no extra attempts.
    EXPECT_EQ(core.accepted_connections(), 2);
    EXPECT_TRUE(
        console.wait_for("IPN Client dashboard is disconnected from 127.0.0.33:" + std::to_string(core.port())));
}

TEST(IpnClient, ServerClosingNormallyIsFollowedByAReconnection) {
    CoreStandIn core(core_at("127.0.0.34"));
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.34", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    core.close_normally();
    ASSERT_TRUE(hooks.wait_for("operative", 2, 3s));
    // A normal close from the server still runs the disconnected hook exactly once before the
    // reconnection.
    EXPECT_EQ(hooks.count("disconnected"), 1u);
}

TEST(IpnClient, WithheldReadyLeavesTheLinkConnectedButNotOperative) {
    auto o = core_at("127.0.0.35");
    // The core receives the client's IPN_Ready but never sends its own, so the client never turns
    // operative.
    o.answer_ready = false;
    CoreStandIn core(o);
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.35", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(hooks.wait_for("connected"));
    // The client's IPN_Ready is the answer to the greeting and goes out regardless.
    ASSERT_TRUE(core.wait_for_text("@2" + FS));  // the client answered the greeting
    EXPECT_TRUE(client->is_connected());
    EXPECT_FALSE(client->is_operative());
    // The greeting's later messages are handled on the In Queue thread, after the answer went out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client->get_server_unit_id() != 42 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(client->get_server_unit_id(), 42);
    EXPECT_FALSE(client->is_operative());
    core.drop_connections();
    ASSERT_TRUE(hooks.wait_for("disconnected"));
    // Never operative, so no inoperative hook.
    EXPECT_EQ(hooks.count("inoperative"), 0u);
    // Neither hook ran, although the link was connected and then dropped.
    EXPECT_EQ(hooks.count("operative"), 0u);
}

TEST(IpnClient, AServersTextsReachTheConsolePrintableAndBounded) {
    ConsoleRecorder console;
    auto identity = core_identity();
    // Control bytes and a CR LF that would otherwise start a new console line.
    identity.identity = "CORE\x1B[2J\r\n15.12.26 08:05:03.007 forged line";
    identity.version = "1.0\x1B]0;title\x07";
    auto options = core_at("127.0.0.10");
    options.greeting = core_greeting(identity);
    CoreStandIn core(options);
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.10", core.port());
    install_hooks(*client, hooks, seen);
    // The thrown exception carries the payload both in its message and as its input argument.
    client->subscribe(10, [](Client*, std::shared_ptr<RawEvent> m) {
        throw zelto::exception("Cannot take\r" + m->payload, m->payload, "test::handler()");
    });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    // A payload of 3 MiB ending in control bytes, to check both the length bound and the
    // filtering.
    const std::string huge = std::string(3 * 1024 * 1024, 'x') + "\x1B[2J";
    core.push("@10" + FS + huge);
    ASSERT_TRUE(console.wait_for("test::handler()"));

    // Each control byte (the escape byte, CR and LF) shows as '?', so the text stays on one line.
    EXPECT_EQ(console.count("identified as instance \"CORE?[2J??15.12.26 08:05:03.007 forged line\""), 1u)
        << console.text();
    // The escape byte and the trailing bell byte are both shown as '?'.
    EXPECT_EQ(console.count("reported verion \"1.0?]0;title?\""), 1u);
    // The handler's report quotes a bounded part of the text, in its message and as its input.
    EXPECT_EQ(console.count("... (" + std::to_string(huge.size()) + " bytes)"), 1u);
    EXPECT_EQ(console.count("... (" + std::to_string(huge.size() + 12) + " bytes)"), 1u);
    const std::string raw = console.raw();
    EXPECT_EQ(raw.find("\x1B[2J"), std::string::npos);
    EXPECT_EQ(raw.find("\x1B]0;"), std::string::npos);
    EXPECT_EQ(raw.find("\n15.12.26 08:05:03.007 forged"), std::string::npos);
    // The whole console output stays under 16 KiB although the payload was 3 MiB.
    EXPECT_LT(raw.size(), 16384u);
}

TEST(IpnClient, MalformedTextsAreReportedAndDropped) {
    ConsoleRecorder console;
    CoreStandIn core(core_at("127.0.0.36"));
    Journal hooks, seen, handled;
    auto client = dashboard_client("127.0.0.36", core.port());
    install_hooks(*client, hooks, seen);
    client->subscribe(9, [&](Client*, std::shared_ptr<RawEvent> m) { handled.add(m->payload); });
    client->subscribe(10, [&](Client*, std::shared_ptr<RawEvent>) { throw std::runtime_error("handler broke"); });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    // A non-numeric topic, a text without FS, a unit id that is not a number, a greeting with too
    // few fields, two '#' texts with too few fields or no topic, and a handler that throws.
    const std::vector<std::string> bad{"@abc" + FS + "x",          "@5",
                                       "@5" + FS + "not a number", "@1" + FS + "2" + US + "X",
                                       "#1" + FS + "only",         "#" + FS + "a" + FS + "b" + FS + "c",
                                       "@10" + FS + "boom"};
    for (const auto& text : bad) core.push(text);
    core.push("@9" + FS + "still reading");
    // Starts with neither '@' nor '#': ignored, and not among the six malformed texts counted
    // below.
    core.push("plain text is ignored");
    core.push("@9" + FS + "and still");
    ASSERT_TRUE(handled.wait_for("and still"));
    EXPECT_EQ(handled.all(), (std::vector<std::string>{"still reading", "and still"}));
    // Six malformed texts in a burst: a few are shown, the rest counted in one summary line.
    EXPECT_TRUE(console.wait_for("zelto::ipn::Client[dashboard]::wss_message()", 10s, 5));
    // The sixth malformed text is only counted, in a summary line naming this peer.
    EXPECT_TRUE(console.wait_for("[malformed text from 127.0.0.36:" + std::to_string(core.port()) +
                                 "] 1 more report in the last second was not shown"));
    // Still five after the summary line: the held-back report is never printed later.
    EXPECT_EQ(console.count("zelto::ipn::Client[dashboard]::wss_message()"), 5u);
    // The handler's exception is reported on its own and does not stop the link.
    EXPECT_TRUE(console.wait_for("handler broke"));
    EXPECT_EQ(hooks.all(), (std::vector<std::string>{"connected", "operative"}));
    // None of these texts dropped the link.
    EXPECT_EQ(core.accepted_connections(), 1);
    // The "@5" text with a non-number left the greeting's unit id as it was.
    EXPECT_EQ(client->get_server_unit_id(), 42);
}

TEST(IpnClient, MessagesThatAreNotValidUtf8NeverReachTheBus) {
    ConsoleRecorder console;
    CoreStandIn core(core_at("127.0.0.6"));
    BusTap bus({messaging::mt{576}});
    Journal hooks, seen, handled;
    auto client = dashboard_client("127.0.0.6", core.port());
    install_hooks(*client, hooks, seen);
    client->subscribe(9, [&](Client*, std::shared_ptr<RawEvent> m) { handled.add(m->payload); });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));

    // In binary frames: each is reported and dropped, and the link reads on.
    core.push_binary(bus_text(576, "CORE0042", "bad \xFF byte"));
    core.push_binary("@9" + FS + "cut \xC3");
    core.push_binary(bus_text(576, "CORE0042", "fine"));
    core.push_binary("@9" + FS + "binary but valid");
    ASSERT_TRUE(handled.wait_for("binary but valid"));
    ASSERT_TRUE(bus.wait_for_count(1));
    // One report for each of the two invalid frames.
    EXPECT_TRUE(console.wait_for("A message that is not valid UTF-8 was dropped", 10s, 2));
    EXPECT_EQ(core.accepted_connections(), 1);

    // In a text frame the WebSocket protocol fails the whole link; it comes up again.
    core.push(bus_text(576, "CORE0042", "text \xFF frame"));
    ASSERT_TRUE(hooks.wait_for("operative", 2));
    core.push(bus_text(576, "CORE0042", "after"));
    ASSERT_TRUE(bus.wait_for_count(2));
    std::vector<std::string> payloads;
    for (const auto& r : bus.records()) payloads.push_back(r.payload);
    // Only the valid records reached the bus, in the order sent.
    EXPECT_EQ(payloads, (std::vector<std::string>{"fine", "after"}));
    EXPECT_EQ(handled.all(), std::vector<std::string>{"binary but valid"});
}

TEST(IpnClient, AnUnreachableInstanceIsRetriedEverySecondAndReportedOnce) {
    ConsoleRecorder console;
    unsigned short port = 0;
    {
        CoreStandIn probe(core_at("127.0.0.37"));
        port = probe.port();
    }
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.37", port);
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_connect()", 5s));
    // The core comes up on that port: the next attempt, within about a second, finds it.
    auto o = core_at("127.0.0.37");
    // Listens on the very port the client keeps retrying.
    o.port = port;
    CoreStandIn core(o);
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(hooks.wait_for("operative", 1, 5s));
    // The next retry, about a second later, finds the core.
    EXPECT_LT(std::chrono::steady_clock::now() - up, 2500ms);
    // However many attempts failed, the failure was told once, and no attempt said it went down.
    EXPECT_EQ(console.count("ERROR zelto::ipn::WebSocketClient::on_connect()"), 1u);
    // Never connected, so no line says it went down.
    EXPECT_EQ(console.count("IPN Client dashboard is disconnected"), 0u);
    EXPECT_EQ(hooks.all(), (std::vector<std::string>{"connected", "operative"}));
}

// certificates is a tag: "untrusted" and "misnamed" choose those folders, any other value keeps
// the trusted one; reason_part is text the failure report must contain.
struct Refusal {
    std::string name;
    std::string address;
    std::string client_host;
    std::string certificates;
    bool tls12_only;
    std::string reason_part;
};

// Test names show the case by its name, not its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// Each instantiation below builds one core that the client must refuse at the TLS handshake.
class IpnClientRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(IpnClientRefusal, IsReportedAndRetriedWithoutEverConnecting) {
    const auto& c = GetParam();
    ConsoleRecorder console;
    auto o = core_at(c.address);
    if (c.certificates == "untrusted") o.certificates = untrusted_link_certificates().folder;
    if (c.certificates == "misnamed") o.certificates = misnamed_link_certificates().folder;
    o.tls12_only = c.tls12_only;
    CoreStandIn core(o);
    Journal hooks, seen;
    auto client = dashboard_client(c.client_host, core.port());
    install_hooks(*client, hooks, seen);
    const auto start = std::chrono::steady_clock::now();
    client->run();
    ASSERT_TRUE(console.wait_for("ERROR zelto::ipn::WebSocketClient::on_ssl_handshake()", 5s));
    EXPECT_TRUE(console.wait_for(c.reason_part));
    // Three attempts take two pauses of a second: neither a busy loop nor a stall.
    ASSERT_TRUE(core.wait_for_accepted(3, 5s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Two pauses of about a second each, with some tolerance on both sides.
    EXPECT_GE(elapsed, 1800ms);
    EXPECT_LT(elapsed, 4000ms);
    // The same failure again and again is told once.
    EXPECT_EQ(console.count("ERROR zelto::ipn::WebSocketClient::on_ssl_handshake()"), 1u);
    // Reported as down once, however many attempts failed.
    EXPECT_EQ(console.count("> is down: "), 1u);
    // Still running and retrying, but never connected, so no hook ran.
    EXPECT_TRUE(client->is_running());
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(hooks.all().empty());
    // The core received no text, since TLS never completed.
    EXPECT_TRUE(core.received().empty());
    // Destroying the client runs no hook either.
    client.reset();
    EXPECT_TRUE(hooks.all().empty());
}

// The third argument names each test after its case's name field.
INSTANTIATE_TEST_SUITE_P(Verification, IpnClientRefusal,
                         ::testing::Values(Refusal{"UntrustedAuthority", "127.0.0.38", "127.0.0.38", "untrusted", false,
                                                   "certificate verify failed"},
                                           Refusal{"HostNameNotInCertificate", "127.0.0.1", "localhost", "misnamed",
                                                   false, "hostname mismatch"},
                                           Refusal{"Tls12Only", "127.0.0.39", "127.0.0.39", "trusted", true,
                                                   "protocol version"}),
                         [](const auto& test) { return test.param.name; });

TEST(IpnClientStop, StopWaitingEndsTheQueueThreadsAndClosesTheLink) {
    ConsoleRecorder console;
    CoreStandIn core(core_at("127.0.0.40"));
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.40", core.port());
    install_hooks(*client, hooks, seen);
    zelto::ipn::LinkPool::start();  // the shared link threads stay: they are not the client's
    // Baseline taken after the pool started, so only the client's own threads must be gone at the
    // end.
    const int threads = process_thread_count();
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    // stop(false) waits for the threads, so not running must already hold when it returns.
    client->stop(false);
    EXPECT_FALSE(client->is_running());
    // The core has no open connection left.
    ASSERT_TRUE(core.wait_for_open(0));
    ASSERT_TRUE(hooks.wait_for("disconnected"));
    const std::string prefix = "[zelto::ipn::Client[dashboard]::stop()] ";
    const auto text = console.text();
    std::size_t at = 0;
    // Each line is searched from where the previous one was found, which checks their order.
    for (const std::string line :
         {"Stopping IPN client...", "Awaiting WebSocket thread to finish...", "Awaiting In Queue thread to finish...",
          "Awaiting Out Queue thread to finish...", "IPN client stopped"}) {
        const auto found = text.find(prefix + line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    // The link reports why it went down.
    EXPECT_TRUE(console.wait_for("> is down: Client is stopping"));
    client.reset();
    // Destroying the client brings the thread count back to the baseline.
    EXPECT_TRUE(wait_for_thread_count_at_most(threads));
    // No reconnection happened after the stop.
    EXPECT_EQ(core.accepted_connections(), 1);
}

TEST(IpnClientStop, StopWithoutWaitingReturnsAtOnceAndTheClientCanRunAgain) {
    ConsoleRecorder console;
    CoreStandIn core(core_at("127.0.0.3"));
    Journal hooks, seen;
    auto client = dashboard_client("127.0.0.3", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    client->stop(true);
    // stop(true) does not wait, so no awaiting line is written before it returns.
    EXPECT_EQ(console.count("Awaiting In Queue thread to finish..."), 0u);
    // The stop still completes in the background.
    EXPECT_TRUE(console.wait_for("[zelto::ipn::Client[dashboard]::stop()] IPN client stopped"));
    ASSERT_TRUE(hooks.wait_for("disconnected"));
    client->stop(false);  // not running: nothing happens
    // The second stop wrote nothing.
    EXPECT_EQ(console.count("Stopping IPN client..."), 1u);

    // A stopped client can run again and reconnects.
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative", 2));
    EXPECT_EQ(core.accepted_connections(), 2);
}

TEST(IpnClientLifetime, DestroyingRightAfterRunLeavesNothingBehind) {
    CoreStandIn core(core_at("127.0.0.4"));
    zelto::ipn::LinkPool::start();
    const int threads = process_thread_count();
    const auto pipes = messaging::evloop::pipe_count();
    // Each client is destroyed at the end of its iteration, at whatever stage it reached.
    for (int i = 0; i < 5; ++i) {
        auto client = dashboard_client("127.0.0.4", core.port());
        client->run();
    }
    // No thread started by the five runs is left.
    EXPECT_TRUE(wait_for_thread_count_at_most(threads));
    // No pipe was left registered.
    EXPECT_EQ(messaging::evloop::pipe_count(), pipes);
}

TEST(IpnClientLifetime, TwoHundredCyclesAgainstALiveCoreLeaveNoThreadOrPipe) {
    CoreStandIn core(core_at("127.0.0.5"));
    zelto::ipn::LinkPool::start();
    const int threads = process_thread_count();
    const auto pipes = messaging::evloop::pipe_count();
    int operative_links = 0;
    for (int i = 0; i < 200; ++i) {
        Journal hooks, seen;
        auto client = dashboard_client("127.0.0.5", core.port());
        // Turns transport verbosity off for these 200 cycles.
        client->transport().verbose = false;
        install_hooks(*client, hooks, seen);
        client->run();
        // Every fourth link is let up fully; the others go at whatever stage they reached.
        if (i % 4 == 0) {
            ASSERT_TRUE(hooks.wait_for("operative")) << i;
            ++operative_links;
        }
        client.reset();
        // The hooks ran to the end before the client went: every connected link was also disconnected.
        EXPECT_EQ(hooks.count("connected"), hooks.count("disconnected")) << i;
    }
    // i % 4 == 0 for i from 0 to 199 holds 50 times.
    EXPECT_EQ(operative_links, 50);
    EXPECT_TRUE(wait_for_thread_count_at_most(threads));
    EXPECT_EQ(messaging::evloop::pipe_count(), pipes);
    // Every link the core accepted is closed again.
    EXPECT_TRUE(core.wait_for_open(0));
}

TEST(IpnClientLifetime, BusRecordsHeldByAWaitingBusHandlerMayOutliveTheClient) {
    // The records count on the link until the bus's handlers have taken them, which may be after the
    // client is gone: letting them go then touches nothing of the client.
    CoreStandIn core(core_at("127.0.0.29"));
    Journal hooks, seen, handled;
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    // Guarded by gate_mutex; the handler waits on it, and open_gate sets it and wakes every
    // waiter.
    bool open = false;
    const auto open_gate = [&] {
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate_cv.notify_all();
    };
    // Registered by the test, not the client, so the handler keeps running after the client is
    // gone.
    auto pipe = messaging::evloop::register_pipe();
    // Blocks on each record until the gate opens, noting "entered" first, so the link's records
    // pile up while it waits.
    pipe->subscribe(messaging::mt{578}, [&](messaging::raw_event_ptr r) {
        handled.add("entered");
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return open; });
        handled.add(r->payload);
    });
    // However the test ends, the handler is let go and the pipe ends before what it uses goes.
    struct AtEnd {
        // The destructor runs on every exit, including a failed ASSERT returning early; declared
        // after the gate, pipe and journals, it runs before they are destroyed.
        std::function<void()> run;
        ~AtEnd() { run(); }
    } at_end{[&] {
        open_gate();
        messaging::evloop::unregister_pipe(pipe);
    }};
    // Declared after at_end, so the client is destroyed before the gate opens and the pipe goes.
    auto client = dashboard_client("127.0.0.29", core.port());
    install_hooks(*client, hooks, seen);
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative"));
    std::size_t sent = 0;
    for (const auto* payload : {"1", "2", "3"}) {
        const auto text = bus_text(578, "CORE0042", payload);
        // The byte total of the three texts, which waiting_bytes must reach once all three are
        // held.
        sent += text.size();
        core.push(text);
    }
    ASSERT_TRUE(handled.wait_for("entered"));
    // All three read, and counted while the handler waits.
    ASSERT_TRUE(wait_until([&] { return client->transport().waiting_bytes() == sent; }))
        << client->transport().waiting_bytes();
    // Goes while the bus still holds its records, which are only let go afterwards.
    client.reset();
    open_gate();
    ASSERT_TRUE(handled.wait_for("3"));
    // The handler takes one record at a time, so each "entered" is followed by its payload.
    EXPECT_EQ(handled.all(), (std::vector<std::string>{"entered", "1", "entered", "2", "entered", "3"}));
}

TEST(IpnClientLifetime, AHundredUnreachableLinksShareTheFixedPool) {
    ConsoleRecorder console;
    unsigned short port = 0;
    {
        CoreStandIn probe(core_at("127.0.0.8"));
        port = probe.port();
    }
    zelto::ipn::LinkPool::start();
    // Baseline taken after the pool started, so the 100 links may add only the two threads allowed
    // below.
    const int threads = baseline_thread_count();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(dashboard_client("127.0.0.8", port));
        clients.back()->run();
    }
    // Every link has tried (and told its failure once, or had it counted by the throttle: they share
    // one server, and links' failures are throttled over all links too) without a thread of its own: at
    // most the resolver's thread and the throttle's came with them.
    const std::string failure = "ERROR zelto::ipn::WebSocketClient::on_connect()";
    // Two summary forms: one for this server and one counting failures over all links.
    const std::vector<std::string> summaries{"[link failure from 127.0.0.8:" + std::to_string(port) + "] ",
                                             "[link failure] "};
    // Counts failures told: full ERROR lines plus the number held back in each summary line.
    const auto failures_told = [&] {
        const std::string text = console.text();
        std::size_t told = console.count(failure);
        // A summary line still being written counts once it holds its number.
        for (const auto& summary : summaries) {
            for (auto at = text.find(summary); at != std::string::npos; at = text.find(summary, at + 1)) {
                std::size_t held_back = 0;
                // Reads the decimal number right after the summary prefix: "37 more ..." adds 37,
                // while a line whose digits are not written yet adds 0.
                for (auto digit = at + summary.size(); digit < text.size() && std::isdigit(text[digit]); ++digit)
                    held_back = held_back * 10 + static_cast<std::size_t>(text[digit] - '0');
                told += held_back;
            }
        }
        return told;
    };
    // 100 means every link's failure was either shown or counted once.
    ASSERT_TRUE(zelto::testing::wait_until([&] { return failures_told() >= 100; }, 30s)) << failures_told();
    EXPECT_LE(console.count(failure), 100u);
    // At most two threads more than the baseline for all 100 links.
    EXPECT_LE(process_thread_count(), threads + 2);
    // The instances come up: every link keeps trying and finds its instance.
    auto o = core_at("127.0.0.8");
    o.port = port;
    CoreStandIn core(o);
    // Every link keeps retrying and connects once the core listens.
    EXPECT_TRUE(core.wait_for_open(100, 30s));
    // Still exactly 100: no link told a failure again after its first.
    EXPECT_EQ(failures_told(), 100u);
    clients.clear();
    // Clearing the clients closes every link.
    EXPECT_TRUE(core.wait_for_open(0));
}

}  // namespace
