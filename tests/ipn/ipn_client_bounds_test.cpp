// The bounds on what an IPN link takes in, against a core stand-in that writes faster than the link's
// handlers read: the message size limit, the bytes waiting for the subscription handlers and for the
// bus's handlers, the back-pressure that holds the reading and lets go of it, and the disconnection of a
// server that keeps the link over its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "framework/ipn/ipn_client.hpp"
#include "tests/support/bus_probe.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/link_certificates.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::Client;
using zelto::ipn::RawEvent;
using zelto::ipn::WebSocketClient;
using zelto::messaging::raw_event_ptr;

const std::string FS = "\x1C";
constexpr unsigned short FLOOD_TOPIC = 100;
constexpr unsigned short PROBE_TOPIC = 101;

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

// Opens the handler when the test ends, however it ends: declared after the link and the pipe, it runs
// before they go, so that a failed assertion leaves no handler waiting for them to wait on.
class OpenAtEnd {
public:
    explicit OpenAtEnd(SlowHandler& handler) : handler_(handler) {}
    ~OpenAtEnd() { handler_.open(); }
    OpenAtEnd(const OpenAtEnd&) = delete;
    OpenAtEnd& operator=(const OpenAtEnd&) = delete;

private:
    SlowHandler& handler_;
};

// How the flood reaches this process: as IPN messages for a subscription of the link (its In Queue),
// or as bus records for a pipe of the event bus.
enum class Via { ipn, bus };

// A text of exactly `size` bytes on the flood topic whose payload starts with the sequence number:
// "@100" FS "<n> xxx...", or "#100" FS "CORE0001" FS "<n> xxx..." FS (an empty source).
std::string flood_text(Via via, std::size_t sequence, std::size_t size) {
    const std::string topic = std::to_string(FLOOD_TOPIC) + FS;
    if (via == Via::ipn) {
        std::string text = "@" + topic + std::to_string(sequence) + " ";
        text.resize(size, 'x');
        return text;
    }
    std::string text = "#" + topic + "CORE0001" + FS + std::to_string(sequence) + " ";
    text.resize(size - 1, 'x');
    return text + FS;
}

std::string probe_text(Via via, int attempt) {
    const std::string payload = "probe " + std::to_string(attempt);
    const std::string topic = std::to_string(PROBE_TOPIC) + FS;
    return via == Via::ipn ? "@" + topic + payload : "#" + topic + "CORE0001" + FS + payload + FS;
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
    bool wait_for(const std::string& hook, std::size_t count, std::chrono::milliseconds timeout = 60s) const {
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
    prefix,  // the messages the cut connection read, in order from the first; then, in order, only
             // messages pushed to a later connection (a flood still being pushed when the link came back)
};

struct BoundsCase {
    std::string name;
    Via via;
    WebSocketClient::Limits limits;
    std::size_t size;   // bytes of each text the stand-in pushes
    std::size_t count;  // texts pushed at once
    bool slow_handler;  // the handler waits until it is let go on; meanwhile the link holds at the bound
    // The warning of a cut, naming the server; empty: the link is never cut. The link is cut at least
    // once and comes back; each cut is one warning.
    std::string warning;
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

const std::string HELD_TOO_LONG =
    "sends faster than its messages are handled: more than 1048576 bytes have waited for the handler for 300 ms";

std::vector<BoundsCase> bounds_cases() {
    return {
        {"MessageAtTheLimitPasses", Via::ipn, limits(256 * KiB, 16 * MiB, 60s), 256 * KiB, 1, false, "",
         Delivered::all},
        {"MessageOverTheLimitClosesTheLinkWhichReconnects", Via::ipn, limits(256 * KiB, 16 * MiB, 60s), 256 * KiB + 1,
         1, false, "sent a message larger than 262144 bytes, the most a link takes. The connection is closed",
         Delivered::none},
        // The defaults: a message of 16 MiB is the largest a link takes, one byte more ends the connection.
        {"MessageOfSixteenMiBPassesTheDefaults", Via::ipn, WebSocketClient::Limits{}, 16 * MiB, 1, false, "",
         Delivered::all},
        {"MessageOneByteOverSixteenMiBClosesTheLinkWhichReconnects", Via::ipn, WebSocketClient::Limits{}, 16 * MiB + 1,
         1, false, "sent a message larger than 16777216 bytes, the most a link takes. The connection is closed",
         Delivered::none},
        // An adapter's list of 80,000 instruments comes to about 10 MB: the defaults take it.
        {"InstrumentListOfTenMegabytesPassesTheDefaults", Via::ipn, WebSocketClient::Limits{}, 10'000'000, 1, false, "",
         Delivered::all},
        {"ReadingHoldsAtTheWaitingBoundAndGoesOnWhenTheHandlerCatchesUp", Via::ipn, limits(1 * MiB, 1 * MiB, 60s),
         FLOOD_SIZE, FLOOD_COUNT, true, "", Delivered::all},
        {"ServerThatKeepsTheLinkOverTheBoundIsDisconnectedAndTheLinkComesBack", Via::ipn,
         limits(1 * MiB, 1 * MiB, 300ms), FLOOD_SIZE, FLOOD_COUNT, true, HELD_TOO_LONG, Delivered::prefix},
        // Bus records count until the bus's handlers have taken them: a bus handler that waits (for a
        // disk, say) holds the link's reading like a subscription handler that waits.
        {"BusRecordsHoldTheReadingUntilTheBusHandlerCatchesUp", Via::bus, limits(1 * MiB, 1 * MiB, 60s), FLOOD_SIZE,
         FLOOD_COUNT, true, "", Delivered::all},
        {"ServerThatKeepsTheLinkOverTheBoundWithBusRecordsIsDisconnectedAndTheLinkComesBack", Via::bus,
         limits(1 * MiB, 1 * MiB, 300ms), FLOOD_SIZE, FLOOD_COUNT, true, HELD_TOO_LONG, Delivered::prefix},
    };
}

class IpnClientBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(IpnClientBounds, HoldsTheLinksInput) {
    const BoundsCase& c = GetParam();
    const bool cut = !c.warning.empty();
    ConsoleRecorder console;
    CoreStandInOptions options;
    options.address = "127.0.0.37";
    options.certificates = trusted_link_certificates().folder;
    CoreStandIn core(options);

    SlowHandler handler;
    Hooks hooks;
    bus::Probe probes;
    // The flood's and the probes' handlers: the link's subscriptions, or one pipe of the bus (so that a
    // probe is handled after every flood record before it).
    bus::RegisteredPipe pipe;
    // What waited when the link was first cut: still what the held link had read, since the handler took
    // nothing of it while closed. Declared before the client, whose end runs the hook that sets it.
    std::optional<std::size_t> waiting_at_cut;
    auto client = std::make_unique<Client>(zelto::application::DASHBOARD, "dashboard", core.address(), core.port(),
                                           "dashboard", "", "");
    client->transport().set_limits(c.limits);
    client->transport().verbose = false;
    client->hook_on_operative_callback([&](Client*) { hooks.add("operative"); });
    client->hook_on_disconnected_callback([&](Client* link) {
        if (cut) {
            if (!waiting_at_cut) waiting_at_cut = link->transport().waiting_bytes();
            // A cut link comes back only once this hook has returned: the handler catches up from before
            // then, as a handler that was stuck for a while would.
            handler.open();
        }
        hooks.add("disconnected");
    });
    const OpenAtEnd open_at_end(handler);
    if (c.via == Via::ipn) {
        client->subscribe(FLOOD_TOPIC, [&](Client*, std::shared_ptr<RawEvent> m) { handler.handle(m->payload); });
        client->subscribe(PROBE_TOPIC, [&](Client*, std::shared_ptr<RawEvent> m) { probes.add(m->payload); });
    } else {
        pipe->subscribe(zelto::messaging::mt{FLOOD_TOPIC}, [&](raw_event_ptr r) { handler.handle(r->payload); });
        pipe->subscribe(zelto::messaging::mt{PROBE_TOPIC}, probes.handler());
    }
    client->run();
    ASSERT_TRUE(hooks.wait_for("operative", 1));

    std::vector<std::string> flood;
    for (std::size_t i = 0; i < c.count; ++i) flood.push_back(flood_text(c.via, i, c.size));
    const std::size_t pushed = c.count * c.size;
    if (c.slow_handler) handler.close();
    for (const auto& text : flood) core.push(text);

    auto& transport = client->transport();
    std::size_t waiting = 0;
    if (cut) {
        ASSERT_TRUE(console.wait_for(c.warning, 60s)) << console.text();
        ASSERT_TRUE(hooks.wait_for("disconnected", 1));
        waiting = waiting_at_cut.value_or(0);  // set by the hook before it noted the disconnection
    } else if (c.slow_handler) {
        // Held for as long as the handler waits. (A short grace may end a hold before this could see it:
        // the rows that are cut show the hold by what waited at the cut.)
        ASSERT_TRUE(wait_until([&] { return transport.is_reading_held(); }, 60s));
        waiting = transport.waiting_bytes();
    }
    if (c.slow_handler) {
        // The handler waits on the first message; the link reads until more than the bound waits.
        EXPECT_GT(waiting, c.limits.waiting);
        EXPECT_LE(waiting, c.limits.waiting + c.size) << "more than the bound and one message waits";
        // The stand-in cannot write the rest: the network's buffers fill up behind the held link. (A cut
        // link's rest may go to the next connection, when the flood was still being pushed.)
        if (!cut) {
            EXPECT_LT(core.written_bytes(), pushed);
        }
    }
    // The handler catches up (a cut link's has from the cut on); the link reads on.
    handler.open();
    ASSERT_TRUE(hooks.wait_for("operative", cut ? 2 : 1));
    // A probe on the link as it is now: it reads, and everything queued before it has been handled (the
    // handlers take the messages in the order read). A probe pushed to a connection that is cut before
    // reading it is lost with it: the next one goes to the connection that follows.
    bool probed = false;
    for (int attempt = 0; !probed && attempt < 60; ++attempt) {
        core.push(probe_text(c.via, attempt));
        probed = probes.wait_for_count(1, 1s);
    }
    ASSERT_TRUE(probed);
    EXPECT_FALSE(transport.is_reading_held());
    client->stop(false);
    const auto handled = handler.handled();
    for (std::size_t i = 1; i < handled.size(); ++i)
        ASSERT_LT(handled[i - 1], handled[i]) << "out of order or handled twice, at " << i;
    // The first messages handled are the first pushed, none lost: every one of them when the link was
    // never cut, else what the cut connection had read (it waited there, `waiting` bytes, until the cut:
    // over the bound by one message at most, and nothing more while it was held for the whole grace).
    const std::size_t first = c.delivered == Delivered::all ? c.count : waiting / c.size;
    ASSERT_GE(handled.size(), first);
    for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(handled[i], i) << "lost or out of order";
    switch (c.delivered) {
        case Delivered::all: EXPECT_EQ(handled.size(), c.count); break;
        case Delivered::none: EXPECT_TRUE(handled.empty()); break;
        case Delivered::prefix: EXPECT_EQ(waiting % c.size, 0u) << "only whole flood messages waited"; break;
    }
    // Every connection but the last was cut, each with one warning. On a slow machine the next
    // connection may find the handler still catching up with what the cut one read, and be cut in turn.
    const auto cuts = static_cast<std::size_t>(core.accepted_connections() - 1);
    if (cut) {
        EXPECT_GE(cuts, 1u);
        EXPECT_EQ(console.count(c.warning), cuts) << console.text();
        EXPECT_EQ(console.count("WebSocket Server <" + core.address() + ":" + std::to_string(core.port()) + "/> "),
                  cuts);
    } else {
        EXPECT_EQ(cuts, 0u);
        EXPECT_EQ(console.count("zelto::ipn::WebSocketClient::on_read()"), 0u) << console.text();
    }
    // Everything read has been let go, the bus records once the pipe's handlers are done with them.
    EXPECT_TRUE(wait_until([&] { return transport.waiting_bytes() == 0; })) << transport.waiting_bytes();
}

INSTANTIATE_TEST_SUITE_P(Cases, IpnClientBounds, ::testing::ValuesIn(bounds_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
