// The bounds on what an IPN link takes in, against a core stand-in that writes faster than the link's
// handler reads: the message size limit, the bytes waiting for the subscription handlers, the
// back-pressure that holds the reading and lets go of it, and the disconnection of a server that keeps
// the link over its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "framework/ipn/ipn_client.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/link_certificates.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::Client;
using zelto::ipn::RawEvent;
using zelto::ipn::WebSocketClient;

const std::string FS = "\x1C";
constexpr unsigned short FLOOD_TOPIC = 100;

// A subscription handler that the test holds up: while closed, each message waits in the handler until
// the test opens the gate. It notes the sequence number of every message, in the order handled.
class SlowHandler {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void handle(const std::string& payload) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
        handled_.push_back(std::stoul(payload.substr(0, payload.find(' '))));
        changed_.notify_all();
    }
    std::vector<std::size_t> handled() const {
        std::lock_guard lock(mutex_);
        return handled_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = true;
    std::vector<std::size_t> handled_;
};

// An IPN text of exactly `size` bytes on the flood topic: "@100" FS, the sequence number, padding.
std::string flood_text(std::size_t sequence, std::size_t size) {
    std::string text = "@" + std::to_string(FLOOD_TOPIC) + FS + std::to_string(sequence) + " ";
    text.resize(size, 'x');
    return text;
}

// Hooks noted in order, with a condition to wait on.
class Hooks {
public:
    void add(const std::string& hook) {
        {
            std::lock_guard lock(mutex_);
            hooks_.push_back(hook);
        }
        changed_.notify_all();
    }
    bool wait_for(const std::string& hook, std::size_t count, std::chrono::milliseconds timeout = 20s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(hooks_.begin(), hooks_.end(), hook)) >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> hooks_;
};

enum class Delivered {
    all,     // every message, in order
    none,    // nothing of the flood
    prefix,  // the messages read before the link was cut, in order from the first
};

struct BoundsCase {
    std::string name;
    WebSocketClient::Limits limits;
    std::size_t size;     // bytes of each text the stand-in pushes
    std::size_t count;    // texts pushed at once
    bool slow_handler;    // the handler waits until the test lets it go on; meanwhile the link holds at the bound
    std::string warning;  // the one warning expected, naming the server; empty: none
    int connections;      // connections the stand-in accepts in all
    Delivered delivered;
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

WebSocketClient::Limits limits(std::size_t message, std::size_t waiting, std::chrono::milliseconds grace) {
    WebSocketClient::Limits l;
    l.message = message;
    l.waiting = waiting;
    l.waiting_grace = grace;
    return l;
}

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The flood of the back-pressure cases is larger than what the held link reads and the loopback
// network buffers together (about 6 MB with a bound of 1 MiB), so the stand-in's writes block.
constexpr std::size_t FLOOD_SIZE = 64 * KiB;
constexpr std::size_t FLOOD_COUNT = 256;  // 16 MiB

std::vector<BoundsCase> bounds_cases() {
    return {
        {"MessageAtTheLimitPasses", limits(256 * KiB, 16 * MiB, 60s), 256 * KiB, 1, false, "", 1, Delivered::all},
        {"MessageOverTheLimitClosesTheLinkWhichReconnects", limits(256 * KiB, 16 * MiB, 60s), 256 * KiB + 1, 1, false,
         "sent a message larger than 262144 bytes, the most a link takes. The connection is closed", 2,
         Delivered::none},
        // An adapter's list of 80,000 instruments comes to about 10 MB: the defaults take it.
        {"InstrumentListOfTenMegabytesPassesTheDefaults", WebSocketClient::Limits{}, 10'000'000, 1, false, "", 1,
         Delivered::all},
        {"ReadingHoldsAtTheWaitingBoundAndGoesOnWhenTheHandlerCatchesUp", limits(1 * MiB, 1 * MiB, 60s), FLOOD_SIZE,
         FLOOD_COUNT, true, "", 1, Delivered::all},
        {"ServerThatKeepsTheLinkOverTheBoundIsDisconnectedAndTheLinkComesBack", limits(1 * MiB, 1 * MiB, 300ms),
         FLOOD_SIZE, FLOOD_COUNT, true,
         "sends faster than its messages are handled: more than 1048576 bytes have waited for the handler for 300 ms",
         2, Delivered::prefix},
    };
}

class IpnClientBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(IpnClientBounds, HoldsTheLinksInput) {
    const BoundsCase& c = GetParam();
    ConsoleRecorder console;
    CoreStandInOptions options;
    options.address = "127.0.0.37";
    options.certificates = trusted_link_certificates().folder;
    CoreStandIn core(options);

    SlowHandler handler;
    Hooks hooks;
    std::vector<std::string> probes;
    std::mutex probes_mutex;
    std::condition_variable probe_seen;
    auto client = std::make_unique<Client>(zelto::application::DASHBOARD, "dashboard", core.address(), core.port(),
                                           "dashboard", "", "");
    client->transport().set_limits(c.limits);
    client->transport().verbose = false;
    client->hook_on_operative_callback([&](Client*) { hooks.add("operative"); });
    client->hook_on_disconnected_callback([&](Client*) { hooks.add("disconnected"); });
    client->subscribe(FLOOD_TOPIC, [&](Client*, std::shared_ptr<RawEvent> m) { handler.handle(m->payload); });
    client->subscribe(101, [&](Client*, std::shared_ptr<RawEvent> m) {
        {
            std::lock_guard lock(probes_mutex);
            probes.push_back(m->payload);
        }
        probe_seen.notify_all();
    });
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative", 1));

    if (c.slow_handler) handler.close();
    for (std::size_t i = 0; i < c.count; ++i) core.push(flood_text(i, c.size));
    const std::size_t pushed = c.count * c.size;

    if (c.slow_handler) {
        auto& transport = client->transport();
        // The handler waits on the first message; the link reads until more than the bound waits.
        ASSERT_TRUE(wait_until([&] { return transport.is_reading_held(); }, 60s));
        const std::size_t waiting = transport.waiting_bytes();
        EXPECT_GT(waiting, c.limits.waiting);
        EXPECT_LE(waiting, c.limits.waiting + c.size) << "more than the bound and one message waits";
        // The stand-in cannot write the rest: the network's buffers fill up behind the held link.
        EXPECT_LT(core.written_bytes(), pushed);
    }
    if (!c.warning.empty()) {
        ASSERT_TRUE(console.wait_for(c.warning, 20s)) << console.text();
        ASSERT_TRUE(hooks.wait_for("disconnected", 1));
    }
    // The handler catches up; the link comes back where it was cut.
    handler.open();
    ASSERT_TRUE(hooks.wait_for("operative", static_cast<std::size_t>(c.connections)));
    // A probe on the link as it is now: it reads, and everything queued before it has been handled
    // (the handlers take the messages in the order read).
    core.push("@101" + FS + "probe");
    {
        std::unique_lock lock(probes_mutex);
        ASSERT_TRUE(probe_seen.wait_for(lock, 60s, [&] { return !probes.empty(); }));
    }
    EXPECT_FALSE(client->transport().is_reading_held());
    client->stop(false);
    const auto handled = handler.handled();
    for (std::size_t i = 0; i < handled.size(); ++i) ASSERT_EQ(handled[i], i) << "lost or out of order";
    switch (c.delivered) {
        case Delivered::all: EXPECT_EQ(handled.size(), c.count); break;
        case Delivered::none: EXPECT_TRUE(handled.empty()); break;
        case Delivered::prefix:
            // What the first connection read before it held: over the bound by one message at most,
            // and nothing more while it was held for the whole grace period.
            EXPECT_GT(handled.size() * c.size, c.limits.waiting);
            EXPECT_LE(handled.size() * c.size, c.limits.waiting + c.size);
            break;
    }
    EXPECT_EQ(core.accepted_connections(), c.connections);
    if (c.warning.empty()) {
        EXPECT_EQ(console.count("zelto::ipn::WebSocketClient::on_read()"), 0u) << console.text();
    } else {
        EXPECT_EQ(console.count(c.warning), 1u) << console.text();
        EXPECT_EQ(console.count("WebSocket Server <" + core.address() + ":" + std::to_string(core.port()) + "/> "), 1u);
    }
    EXPECT_EQ(client->transport().waiting_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpnClientBounds, ::testing::ValuesIn(bounds_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
