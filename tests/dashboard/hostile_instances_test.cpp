// Whole-program tests of instances that misbehave on their links: the dashboard binary against adapter
// and core stand-ins that flood it with unreadable messages, send huge ones, forge console lines in their
// greeting, report huge texts, pile up orders or select tickers among a huge instrument list. Throughout,
// a browser stand-in must keep its session and receive the instance list every second, the console must
// stay readable and the process's memory bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "tests/support/adapter_stand_in.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/running_dashboard.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;
using std::chrono::steady_clock;

const std::string FS = "\x1C";

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// ---- Thresholds ----

// The flood: 10,000 unreadable messages a second for 10 s from each flooding peer. A sanitizer build
// runs about ten times slower, so it is flooded more slowly and for less time (the throttle is what is
// tested, not speed).
constexpr int FLOOD_SECONDS = SANITIZED ? 5 : 10;
constexpr int FLOOD_PER_SECOND = SANITIZED ? 1'000 : 10'000;
// Console lines a second that one flooding peer may cost: a throttled kind prints a few reports a
// second (blocks of about a dozen lines) and one summary line, and a peer's flood may fall under two or
// three kinds. Unthrottled, every unreadable message printed a block: 100,000 lines a second.
constexpr std::size_t LINES_PER_SECOND_PER_PEER = 150;

// Unreadable messages of 3 MiB: reports quote at most a few hundred bytes of a peer's text and are
// throttled, so all of them print some kilobytes; printed whole, 150 of them were 472 MB. A Debug build
// reads a message of 3 MiB in about 170 ms (its UTF-8 checks run unoptimised), so it gets 60 of them, not
// the 150 the fault was seen with: still more than the link can take in while its handler waits. A
// sanitizer build reads about 1 MB a second, and a link that has read no whole message for 5 s times
// out, so it gets messages of 1 MiB.
constexpr std::size_t BIG_MESSAGES = SANITIZED ? 15 : 60;
constexpr std::size_t BIG_MESSAGE_BYTES = SANITIZED ? (1u << 20) : (3u << 20);
constexpr std::size_t CONSOLE_BYTES_LIMIT = 1u << 20;
// While the console is held, the link reads on until it stops (its bound) or everything is read (no
// bound); it has stopped when nothing more is read for this long.
constexpr auto READING_STOPPED = SANITIZED ? 5s : 2s;
constexpr auto CONSOLE_HELD_LIMIT = SANITIZED ? 60s : 30s;
// Growth of the resident memory over what it was before the hostile input, at its peak: a link holds
// a bounded number of bytes waiting for its handler, and nothing keeps what a peer sent once it is
// handled. Unbounded, 150 messages of 3 MiB took 18 MB to 378 MB. Sanitizer builds keep shadow memory
// and freed blocks in quarantine, so they are given more.
constexpr std::size_t RESIDENT_GROWTH_LIMIT = SANITIZED ? (768u << 20) : (100u << 20);

// The instance list is published each second; under load a pass may come late, but never this late.
constexpr auto LIST_GAP_LIMIT = SANITIZED ? 5s : 3s;

// Huge mirrored texts: 4 MiB each, in every text field an adapter's messages set (eight fields of the
// record, over 32 MiB unbounded), and 1 MiB each in the device, OS and comment of its greeting (one
// message carries all three again). A sanitizer build reads too slowly for that (see BIG_MESSAGES): it
// gets 1 MiB and 64 KiB, which still shows whether the texts are cut.
constexpr std::size_t HUGE_FIELD_BYTES = SANITIZED ? (1u << 20) : (4u << 20);
constexpr std::size_t HUGE_GREETING_BYTES = SANITIZED ? (64u << 10) : (1u << 20);

// Adopted orders, each a distinct array, so that without a bound each is a new order held for a day.
// The fault was seen at 176,000; a Debug build handles some 8,000 a second on a busy machine, so it
// sends 60,000, six times the client's bound, as many as fit the test's time. A sanitizer build gets fewer.
constexpr int ADOPTED_ORDERS = SANITIZED ? 3'000 : 60'000;
// Once the last order is written, the adapter's next message is handled within this. Found by a linear
// search, the orders held made each new one slower: 64 s of lag at 176,000. The margin is for a machine
// that runs other tests beside this one.
constexpr auto ORDERS_SETTLE_LIMIT = SANITIZED ? 30s : 20s;
// Console lines for all of them: an adopted order is no news, and refusals beyond the bound are throttled
// (a few reports and a summary line a second). Unbounded and unthrottled, each order cost a line or more.
constexpr std::size_t ORDERS_CONSOLE_LINES = SANITIZED ? 200 : 1'200;
// A client holds up to its bound of orders, some 0.7 KB each in a Debug build (about 70 MB at 100,000),
// plus what waits on the link.
constexpr std::size_t ORDERS_RESIDENT_GROWTH_LIMIT = SANITIZED ? (768u << 20) : (160u << 20);

// Instruments: the largest list an adapter legitimately sends (about 10 MB), then ticker selections, all
// handled in bounded time. A Debug build parses the list in about 5 s and reads it into instruments in
// 2 s more, when parsing costs linear time (a parse with a callback costs quadratic time in this
// nlohmann-json: at each object's end it searches the enclosing array, minutes for 80,000 in Debug).
// A selection that copies the list costs a Debug build some 65 ms, so 1,000 took over a minute. A
// sanitizer build gets a list it reads within the link's time-out (see BIG_MESSAGES) and a tenth of the
// selections.
constexpr int INSTRUMENTS = SANITIZED ? 5'000 : 80'000;
constexpr int SELECTIONS = SANITIZED ? 100 : 1'000;
constexpr auto INSTRUMENTS_TIME_LIMIT = SANITIZED ? 30s : 20s;

// ---- Helpers ----

std::string registration(const std::string& id, int port, int type) {
    return json{{"id", id}, {"host", "127.0.0.1"}, {"port", port}, {"type", type}}.dump();
}

CoreStandInOptions stand_in_options(const TempDeployment& deployment, std::vector<std::string> greeting) {
    CoreStandInOptions options;
    options.address = "127.0.0.1";
    options.certificates = deployment.tls_dir();
    options.greeting = std::move(greeting);
    return options;
}

json record_of(const json& list, const std::string& id) {
    if (list.is_array()) {
        for (const auto& r : list) {
            if (r.contains("id") && r["id"] == id) return r;
        }
    }
    return nullptr;
}

auto online(const std::vector<std::string>& ids) {
    return [ids](const json& list) {
        for (const auto& id : ids) {
            const auto r = record_of(list, id);
            if (r.is_null() || r["status"] != 2) return false;
        }
        return true;
    };
}

auto shows(const std::string& id, const std::string& key, const std::string& value) {
    return [=](const json& list) {
        const auto r = record_of(list, id);
        return !r.is_null() && r.contains(key) && r[key] == value;
    };
}

bool is_list(const std::string& text) { return text.rfind("#308" + FS, 0) == 0; }

// A dashboard with a browser, the hostile instances registered and online.
class Hostile {
public:
    Hostile() : browser(dashboard.browser()) {}

    void add(const std::string& id, const CoreStandIn& instance, int type) {
        const auto reply = dashboard.post("/register", registration(id, instance.port(), type));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->body, R"({"done":true})");
        ids.push_back(id);
    }

    // Waits until every instance added is online; the index of that list among the browser's texts.
    std::optional<std::size_t> wait_online() {
        const int index = browser->wait_for_text(
            [this](const std::string& text) {
                const auto payload = bus_payload(text, 308);
                if (!payload) return false;
                const auto list = json::parse(*payload, nullptr, false);
                return !list.is_discarded() && online(ids)(list);
            },
            20s);
        if (index < 0) return std::nullopt;
        return static_cast<std::size_t>(index);
    }

    // Waits for an instance list from text number `from` on that satisfies `match`.
    std::optional<ListedInstances> wait_for_list(const std::function<bool(const json&)>& match,
                                                 std::chrono::milliseconds timeout, std::size_t from = 0) {
        return wait_for_listed_instances(*browser, match, timeout, from);
    }

    // Publishes `text` on `instance` once a second until an instance list satisfies `match` (a link the
    // dashboard dropped takes the text again once it is back); false at the deadline.
    bool publish_until(CoreStandIn& instance, const std::string& text, const std::function<bool(const json&)>& match,
                       std::chrono::milliseconds timeout) {
        const auto deadline = steady_clock::now() + timeout;
        const auto from = browser->texts().size();
        while (steady_clock::now() < deadline) {
            instance.push(text);
            if (wait_for_list(match, 1s, from)) return true;
        }
        return false;
    }

    std::size_t lists_received() const {
        const auto texts = browser->texts();
        return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), is_list));
    }

    // Waits `count` more instance lists, each within LIST_GAP_LIMIT of the one before; false when one
    // comes late or the session closes.
    bool lists_keep_coming(int count) {
        for (int i = 0; i < count; ++i) {
            const auto from = browser->texts().size();
            if (browser->wait_for_text(is_list, LIST_GAP_LIMIT, from) < 0) return false;
        }
        return !browser->closed();
    }

    std::size_t status_bytes(const std::string& field) { return dashboard.process().status_bytes(field); }

    RunningDashboard dashboard;
    std::unique_ptr<BrowserStandIn> browser;
    std::vector<std::string> ids;
};

// ---- Floods of unreadable messages ----

TEST(HostileInstances, AFloodOfUnreadableMessagesCostsAFewConsoleLinesASecondPerPeer) {
    Hostile hostile;
    auto& process = hostile.dashboard.process();
    process.keep_output_up_to(1u << 20);
    AdapterStandIn adapter(stand_in_options(hostile.dashboard.deployment(), core_greeting(adapter_identity())));
    CoreStandIn core(stand_in_options(hostile.dashboard.deployment(), core_greeting({})));
    hostile.add("a1", adapter, 3);
    hostile.add("c1", core, 2);
    ASSERT_TRUE(hostile.wait_online()) << process.output_tail();

    // The adapter's last price that does not read as a number, and a core's hedge that does not either
    // (the dashboard's statistics read it).
    const std::string unreadable_adapter = ipn_text(17157, "abc");
    const std::string unreadable_core = bus_text(68, "CORE0001", "abc");
    constexpr int ticks_per_second = 100;
    constexpr int per_tick = FLOOD_PER_SECOND / ticks_per_second;
    const auto lists_before = hostile.lists_received();
    std::vector<std::size_t> lines{process.output_lines()};
    const auto start = steady_clock::now();
    for (int tick = 1; tick <= FLOOD_SECONDS * ticks_per_second; ++tick) {
        adapter.push_repeated(unreadable_adapter, per_tick);
        core.push_repeated(unreadable_core, per_tick);
        std::this_thread::sleep_until(start + tick * 10ms);
        if (tick % ticks_per_second == 0) lines.push_back(process.output_lines());
    }
    // What the dashboard has not read yet, it reads now, and the reports of the last messages come
    // after: a sample a second until everything is read, and two more.
    const auto drained_by = steady_clock::now() + 30s;
    auto next_sample = steady_clock::now();
    for (int after = 0; after < 2 && steady_clock::now() < drained_by;) {
        next_sample += 1s;
        std::this_thread::sleep_until(next_sample);
        lines.push_back(process.output_lines());
        if (adapter.unsent_texts() == 0 && core.unsent_texts() == 0) ++after;
    }
    EXPECT_EQ(adapter.unsent_texts(), 0u);
    EXPECT_EQ(core.unsent_texts(), 0u);
    const auto flood_seconds = std::chrono::duration<double>(steady_clock::now() - start).count();

    constexpr std::size_t peers = 2;
    for (std::size_t s = 1; s < lines.size(); ++s) {
        EXPECT_LE(lines[s] - lines[s - 1], peers * LINES_PER_SECOND_PER_PEER) << "second " << s;
    }
    EXPECT_LE(lines.back() - lines.front(), peers * LINES_PER_SECOND_PER_PEER * static_cast<std::size_t>(flood_seconds))
        << process.output_tail();

    // The dashboard handled the flood and goes on: the adapter's link still delivers, both instances are
    // online, and the browser kept its session and its lists.
    EXPECT_TRUE(
        hostile.publish_until(adapter, ipn_text(17106, "AFTER-FLOOD"), shows("a1", "symbol", "AFTER-FLOOD"), 20s))
        << process.output_tail();
    EXPECT_TRUE(hostile.wait_for_list(online(hostile.ids), 5s, hostile.browser->texts().size()));
    EXPECT_FALSE(hostile.browser->closed());
    EXPECT_GE(hostile.lists_received() - lists_before, lists_due(flood_seconds));
    EXPECT_TRUE(hostile.lists_keep_coming(2));
}

TEST(HostileInstances, HugeUnreadableMessagesCostBoundedConsoleOutputAndMemory) {
    Hostile hostile;
    auto& process = hostile.dashboard.process();
    process.keep_output_up_to(1u << 20);
    AdapterStandIn adapter(stand_in_options(hostile.dashboard.deployment(), core_greeting(adapter_identity())));
    hostile.add("a1", adapter, 3);
    ASSERT_TRUE(hostile.wait_online()) << process.output_tail();
    const auto bytes_before = process.output_bytes();
    const auto resident_before = hostile.status_bytes("VmRSS");
    ASSERT_GT(resident_before, 0u);

    // The console cannot keep up (as a terminal over a slow line): the first report's printing waits, and
    // with it the link's handler, while the adapter sends on. What the link reads meanwhile waits in
    // memory, up to the link's bound; then the link stops reading, or drops the adapter.
    process.hold_output(true);
    adapter.push_repeated(ipn_text(17157, std::string(BIG_MESSAGE_BYTES, '7') + "x"), BIG_MESSAGES);
    const auto held = steady_clock::now();
    for (auto unsent = adapter.unsent_texts(); unsent > 0 && steady_clock::now() - held < CONSOLE_HELD_LIMIT;
         unsent = adapter.unsent_texts()) {
        if (!adapter.wait_for_unsent_below(unsent, READING_STOPPED)) break;
    }
    std::printf("console held %.1f s, %zu of %zu messages unsent\n",
                std::chrono::duration<double>(steady_clock::now() - held).count(), adapter.unsent_texts(),
                BIG_MESSAGES);
    process.hold_output(false);
    EXPECT_TRUE(adapter.wait_until_sent(60s));
    // Handled in order: once the ticker after them shows, all of them were.
    EXPECT_TRUE(hostile.publish_until(adapter, ipn_text(17106, "AFTER-BIG"), shows("a1", "symbol", "AFTER-BIG"), 30s))
        << process.output_tail();

    const auto printed = process.output_bytes() - bytes_before;
    EXPECT_LT(printed, CONSOLE_BYTES_LIMIT) << printed << " bytes printed";
    const auto peak = hostile.status_bytes("VmHWM");
    std::printf("%zu MiB resident before, %zu MiB at the peak, %zu bytes printed\n", resident_before >> 20, peak >> 20,
                printed);
    EXPECT_LT(peak, resident_before + RESIDENT_GROWTH_LIMIT)
        << "peak " << (peak >> 20) << " MiB, " << (resident_before >> 20) << " MiB before";
    EXPECT_FALSE(hostile.browser->closed());
    EXPECT_TRUE(hostile.lists_keep_coming(2));
}

// ---- A greeting that forges console output ----

// A time stamp in the console's own form, on a line of its own: a forged log line.
const std::string FORGED_STAMP = "01.01.26 00:00:00.000";
const std::string FORGERY =
    "\x1b[2J\x1b[H\x1b]0;owned\x07\x1b[?25l-X\r\n" + FORGED_STAMP + " Operator \"root\" logged in from 127.0.0.1\r\n";

// The console's output without its own colour sequences (ESC "[" digits and semicolons "m"), and
// nothing else removed.
std::string without_colours(const std::string& output) {
    std::string out;
    out.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            auto end = i + 2;
            while (end < output.size() && (std::isdigit(static_cast<unsigned char>(output[end])) || output[end] == ';'))
                ++end;
            if (end < output.size() && output[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += output[i];
    }
    return out;
}

TEST(HostileInstances, AGreetingCannotPutControlSequencesOrForgedLinesOnTheConsole) {
    Hostile hostile;
    auto& process = hostile.dashboard.process();
    auto adapter_greeting = adapter_identity();
    CoreIdentity core_greeting_texts;
    for (auto* identity : {&adapter_greeting, &core_greeting_texts}) {
        identity->identity += FORGERY;
        identity->version += FORGERY;
        identity->device += FORGERY;
        identity->os += FORGERY;
        identity->comment += FORGERY;
    }
    AdapterStandIn adapter(stand_in_options(hostile.dashboard.deployment(), core_greeting(adapter_greeting)));
    CoreStandIn core(stand_in_options(hostile.dashboard.deployment(), core_greeting(core_greeting_texts)));
    hostile.add("a1", adapter, 3);
    hostile.add("c1", core, 2);
    ASSERT_TRUE(hostile.wait_online()) << process.output_tail();
    // Each link has logged whom it reached.
    ASSERT_TRUE(process.wait_for("identified as instance", 10s, 2)) << process.output_tail();
    // A list later, whatever the links print on becoming operative is printed too.
    EXPECT_TRUE(hostile.lists_keep_coming(1));

    const auto output = without_colours(process.output());
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
    EXPECT_EQ(output.find('\x07'), std::string::npos) << output;
    std::size_t line_start = 0;
    while (line_start < output.size()) {
        auto line_end = output.find('\n', line_start);
        if (line_end == std::string::npos) line_end = output.size();
        EXPECT_NE(output.compare(line_start, FORGED_STAMP.size(), FORGED_STAMP), 0)
            << "a forged line: " << output.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
    }
    // What the instances chose is still shown, made printable.
    EXPECT_NE(output.find("CORE0001"), std::string::npos) << output;
    EXPECT_NE(output.find("ADAPTER1"), std::string::npos) << output;
}

// ---- Huge mirrored texts ----

// What a browser record shows of a text of `size` bytes `c`: what fits 256 bytes with the mark.
std::string cut_text(char c, std::size_t size) {
    const auto mark = "... (" + std::to_string(size) + " bytes)";
    return std::string(256 - mark.size(), c) + mark;
}

// The adapter's messages that set a text of its browser record, and the keys that show it.
const std::vector<std::pair<int, std::string>> TEXT_MESSAGES{
    {17106, "symbol"},        // instrument
    {30654, "account"},       // account
    {29653, "core_id"},       // core id
    {45024, "core_address"},  // core address
    {24654, "EG_rest_api"},   // REST address
    {36103, "EG_websocket_private_api"},
    {29102, "EG_websocket_public_api"},
};

TEST(HostileInstances, HugeTextsOfOneAdapterLeaveEveryBrowserItsInstanceList) {
    Hostile hostile;
    auto& process = hostile.dashboard.process();
    const auto& deployment = hostile.dashboard.deployment();
    // Its greeting names a huge device, OS and comment too.
    auto identity = adapter_identity();
    identity.device = std::string(HUGE_GREETING_BYTES, 'd');
    identity.os = std::string(HUGE_GREETING_BYTES, 'o');
    identity.comment = std::string(HUGE_GREETING_BYTES, 'c');
    AdapterStandIn hostile_adapter(stand_in_options(deployment, core_greeting(identity)));
    AdapterStandIn good_adapter(stand_in_options(deployment, core_greeting(adapter_identity())));
    hostile.add("huge", hostile_adapter, 3);
    hostile.add("good", good_adapter, 3);
    ASSERT_TRUE(hostile.wait_online()) << process.output_tail();

    const std::string huge(HUGE_FIELD_BYTES, 'x');
    for (const auto& [topic, key] : TEXT_MESSAGES) hostile_adapter.publish(topic, huge);
    const std::vector<std::pair<int, std::string>> good_texts{
        {17106, "BTC-USDT-SWAP"},
        {30654, "main-account"},
        {29653, "CORE0042"},
        {45024, "core-1.test"},
        {24654, "https://rest.exchange.test"},
        {36103, "wss://ws.exchange.test/private"},
        {29102, "wss://ws.exchange.test/public"},
    };
    for (const auto& [topic, text] : good_texts) good_adapter.publish(topic, text);

    // The last text of each shows, so all of theirs were handled.
    const auto cut = cut_text('x', HUGE_FIELD_BYTES);
    const auto shown = hostile.wait_for_list(
        [&](const json& list) {
            return shows("huge", "EG_websocket_public_api", cut)(list) &&
                   shows("good", "EG_websocket_public_api", "wss://ws.exchange.test/public")(list);
        },
        30s);
    ASSERT_TRUE(shown.has_value()) << "session closed: " << hostile.browser->closed() << "\n" << process.output_tail();
    const auto& list = shown->list;
    const auto huge_record = record_of(list, "huge");
    for (const auto& [topic, key] : TEXT_MESSAGES) EXPECT_EQ(huge_record[key], cut) << key;
    EXPECT_EQ(huge_record["symbol_id"], cut);
    EXPECT_EQ(huge_record["device"], cut_text('d', HUGE_GREETING_BYTES));
    EXPECT_EQ(huge_record["os"], cut_text('o', HUGE_GREETING_BYTES));
    EXPECT_EQ(huge_record["comment"], cut_text('c', HUGE_GREETING_BYTES));
    const auto good_record = record_of(list, "good");
    const std::vector<std::string> good_keys{"symbol",
                                             "account",
                                             "core_id",
                                             "core_address",
                                             "EG_rest_api",
                                             "EG_websocket_private_api",
                                             "EG_websocket_public_api"};
    for (std::size_t i = 0; i < good_keys.size(); ++i)
        EXPECT_EQ(good_record[good_keys[i]], good_texts[i].second) << good_keys[i];
    EXPECT_EQ(good_record["device"], "adapter-device");
    EXPECT_EQ(good_record["comment"], "stand-in adapter");
    // The whole list stays small: two records of a few kilobytes.
    EXPECT_LT(list.dump().size(), 16u << 10);

    // The session stays open and the lists keep coming.
    EXPECT_TRUE(hostile.lists_keep_coming(4)) << process.output_tail();
    EXPECT_FALSE(hostile.browser->closed());
}

// ---- Orders and instruments ----

// An open order that no client of this dashboard placed, distinct for each number.
std::string adopted_order(int n) {
    const auto id = std::to_string(n);
    return R"(["AD-)" + id + R"(","EX-)" + id +
           R"(","","1.00000000","99.00000000","0.00000000","nan","nan",0,0,false,2,2,1699999999000,"nan",true,"nan",false])";
}

TEST(HostileInstances, ManyAdoptedOrdersLeaveTheDashboardResponsiveAndItsMemoryBounded) {
    Hostile hostile;
    auto& process = hostile.dashboard.process();
    process.keep_output_up_to(1u << 20);
    AdapterStandIn adapter(stand_in_options(hostile.dashboard.deployment(), core_greeting(adapter_identity())));
    hostile.add("a1", adapter, 3);
    ASSERT_TRUE(hostile.wait_online()) << process.output_tail();
    const auto lines_before = process.output_lines();
    const auto resident_before = hostile.status_bytes("VmRSS");
    const auto lists_before = hostile.lists_received();
    const auto start = steady_clock::now();

    for (int n = 0; n < ADOPTED_ORDERS; ++n) adapter.publish(55708, adopted_order(n));
    EXPECT_TRUE(adapter.wait_until_sent(60s));
    const auto written = steady_clock::now();
    EXPECT_TRUE(hostile.publish_until(adapter, ipn_text(17106, "AFTER-ORDERS"), shows("a1", "symbol", "AFTER-ORDERS"),
                                      ORDERS_SETTLE_LIMIT))
        << process.output_tail();
    const auto seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    const auto settle = std::chrono::duration<double>(steady_clock::now() - written).count();
    std::printf("%d orders written in %.1f s, handled %.1f s later\n", ADOPTED_ORDERS,
                std::chrono::duration<double>(written - start).count(), settle);

    // Lists every second all along, and no console line for each order.
    EXPECT_GE(hostile.lists_received() - lists_before, lists_due(seconds));
    EXPECT_TRUE(hostile.lists_keep_coming(2));
    const auto lines = process.output_lines() - lines_before;
    EXPECT_LT(lines, ORDERS_CONSOLE_LINES) << lines << " lines\n" << process.output_tail();
    const auto peak = hostile.status_bytes("VmHWM");
    std::printf("%zu MiB resident before, %zu MiB at the peak, %zu MiB now\n", resident_before >> 20, peak >> 20,
                hostile.status_bytes("VmRSS") >> 20);
    EXPECT_LT(peak, resident_before + ORDERS_RESIDENT_GROWTH_LIMIT)
        << "peak " << (peak >> 20) << " MiB, " << (resident_before >> 20) << " MiB before";
}

std::string instrument_id(int n) {
    char id[16];
    std::snprintf(id, sizeof id, "INST-%05d", n);
    return id;
}

TEST(HostileInstances, TickerSelectionsAmongAHugeInstrumentListDoNotStallTheAdaptersQueue) {
    Hostile hostile;
    auto& process = hostile.dashboard.process();
    AdapterStandIn adapter(stand_in_options(hostile.dashboard.deployment(), core_greeting(adapter_identity())));
    hostile.add("a1", adapter, 3);
    ASSERT_TRUE(hostile.wait_online()) << process.output_tail();

    json instruments = json::array();
    for (int n = 0; n < INSTRUMENTS; ++n) {
        instruments.push_back({{"id", instrument_id(n)},
                               {"ticker", instrument_id(n)},
                               {"tick_size", 0.01},
                               {"lot_size", 0.001},
                               {"contract_type", 1},
                               {"multiplier", 1.0},
                               {"is_futures", true},
                               {"currency", "USDT"}});
    }
    const auto start = steady_clock::now();
    adapter.publish(60351, instruments.dump());
    for (int s = 0; s < SELECTIONS; ++s) adapter.publish(17106, instrument_id((s * 79) % (INSTRUMENTS - 1)));
    // Handled in order: once the last selection shows, the list and every selection before it were.
    const auto last = instrument_id(INSTRUMENTS - 1);
    adapter.publish(17106, last);
    const auto selected = hostile.wait_for_list(shows("a1", "symbol", last), INSTRUMENTS_TIME_LIMIT + 2s);
    const auto took = std::chrono::duration<double>(steady_clock::now() - start).count();
    ASSERT_TRUE(selected.has_value()) << "not selected after " << took << " s\n" << process.output_tail();
    // The list is published once a second: what it shows may be up to a second late.
    EXPECT_LT(took, std::chrono::duration<double>(INSTRUMENTS_TIME_LIMIT).count()) << took << " s";
    EXPECT_FALSE(hostile.browser->closed());
}

}  // namespace
