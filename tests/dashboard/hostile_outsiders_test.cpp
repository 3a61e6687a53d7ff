// Whole-program tests of outsiders: browsers that never log in and flood the dashboard with bus
// handshakes, unreadable records and logins, or try to write on its console; a logged-in browser whose
// records make the bus handlers fail; a core that reports huge unit states; anyone who registers huge
// ids or a great many instances; a core that floods bus records while the disk stalls. Throughout, an
// operator's browser stays logged in and must keep its session and receive the instance list and the
// unit list every second, the console must stay readable (nothing on it that the console did not write
// itself, a few reports a second of each kind) and the process's memory bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <thread>

#include "tests/support/console_audit.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/password_hashes.hpp"
#include "tests/support/running_dashboard.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;
using std::chrono::steady_clock;

const std::string FS = "\x1C";
const std::string USER = "operator";
const std::string PASSWORD = "correct horse battery staple";
constexpr int INSTANCE_LIST = 308;
constexpr int UNIT_LIST = 311;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// ---- Thresholds ----

// Each flood lasts this long, from this many connections at once (the issue's figures came from 8). A
// sanitizer build runs about ten times slower: one connection floods it, with smaller texts.
constexpr auto FLOOD_TIME = 3s;
constexpr int FLOODERS = SANITIZED ? 1 : 4;
// The largest message a browser session takes is 1 MiB: the floods' texts stay just under it.
constexpr std::size_t BIG_TEXT = SANITIZED ? (128u << 10) : (1u << 20) - 1024;
// After a flood the samples go on this long: the last reports and the throttle's summaries come then.
constexpr auto AFTER_FLOOD = 2s;

// Console output a second under a flood. A throttled kind prints at most five reports a second and one
// summary line; a report quotes at most 256 bytes of outside text, so it is a log line or a block of
// a dozen lines, about 1 KiB. A flood from strangers falls under two or three kinds (the bus
// handshake's line, bad records, failed logins): throttled, the floods here cost a Debug build 2-5 KB and
// 20-80 lines a second. Unthrottled, they cost it 2.6-50 MB and up to 53,000 lines a second (116 MB and
// 204,000 lines on the issue's machine).
constexpr double CONSOLE_BYTES_PER_SECOND = 64 << 10;
constexpr double CONSOLE_LINES_PER_SECOND = 400;

// The lists are published each second; under load a pass may come late, but never this late. The loop
// sleeps a second after its pass, and with a thousand instances a Debug build's pass takes half a second:
// gaps of 1.2-2.4 s were seen there, and of 5 s in a ThreadSanitizer build. A list that stalls leaves a
// gap as long as the rest of the row.
constexpr auto LIST_GAP_LIMIT = SANITIZED ? 12s : 4s;

// ---- The watched dashboard ----

bool has_topic(const std::string& text, int topic) { return text.rfind("#" + std::to_string(topic) + FS, 0) == 0; }

const std::string& password_hash() {
    static const std::string hash = yescrypt_hash(PASSWORD);
    return hash;
}

// A dashboard whose browser sessions need a user's name and password: a browser that does not log in is
// a stranger. An operator's browser logs in first and watches; the console is audited from the start.
class Watched {
public:
    explicit Watched(const std::function<void(TempDeployment&)>& prepare = {},
                     const std::map<std::string, std::string>& environment = {})
        : dashboard(
              [&](TempDeployment& d) {
                  d.write("dashboard/configuration.json",
                          json{{"port", d.port()}, {"comment", "test"}, {"users", {{USER, password_hash()}}}}.dump());
                  if (prepare) prepare(d);
              },
              environment),
          audit(ConsoleAudit::of(dashboard.process())) {
        process().keep_output_up_to(1u << 20);
        watcher = operator_browser();
        if (!watcher) throw std::runtime_error("the operator was not let in:\n" + process().output());
    }

    TempDeployment& deployment() { return dashboard.deployment(); }
    ChildProcess& process() { return dashboard.process(); }

    std::unique_ptr<BrowserStandIn> stranger() { return dashboard.browser(); }
    std::unique_ptr<BrowserStandIn> operator_browser() { return ready_browser(deployment(), USER, PASSWORD); }

    // The longest time the watcher went without a list of `topic`, from `from` until now.
    std::chrono::milliseconds longest_gap(int topic, steady_clock::time_point from) const {
        auto last = from;
        std::chrono::milliseconds longest{0};
        for (const auto& [at, text] : watcher->timed_texts()) {
            if (at < from || !has_topic(text, topic)) continue;
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(at - last));
            last = at;
        }
        return std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - last));
    }

    // Expects both lists all along since `from`: a pass a second, give or take a late one. (The loop
    // sleeps a second after each pass, so a pass that takes long, as with a thousand instances in a
    // Debug build, makes fewer than one a second: the gaps are what tells whether the lists stalled.)
    void expect_lists_since(steady_clock::time_point from, std::chrono::milliseconds limit = LIST_GAP_LIMIT) const {
        for (const int topic : {INSTANCE_LIST, UNIT_LIST}) {
            const auto gap = longest_gap(topic, from);
            EXPECT_LE(gap, limit) << "the longest time without a list of topic " << topic << ": " << gap.count()
                                  << " ms";
        }
    }

    // Waits `count` more passes of both lists, each within LIST_GAP_LIMIT of the one before.
    bool lists_keep_coming(const BrowserStandIn& browser, int count) const {
        for (int i = 0; i < count; ++i) {
            const auto from = browser.texts().size();
            for (const int topic : {INSTANCE_LIST, UNIT_LIST}) {
                const auto is_list = [topic](const std::string& text) { return has_topic(text, topic); };
                if (browser.wait_for_text(is_list, LIST_GAP_LIMIT, from) < 0) return false;
            }
        }
        return !browser.closed();
    }

    // What every row ends with: the dashboard runs, the watcher kept its session and the lists keep
    // coming, a browser that comes now is let in and sent them too, and the console holds nothing that
    // the console did not write itself.
    void expect_standing() {
        EXPECT_FALSE(process().wait_exit(0ms).has_value()) << process().output_tail();
        EXPECT_FALSE(watcher->closed());
        EXPECT_TRUE(lists_keep_coming(*watcher, 2)) << process().output_tail();
        std::unique_ptr<BrowserStandIn> newcomer;
        try {
            newcomer = operator_browser();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a new browser could not connect: " << e.what();
        }
        if (newcomer) {
            EXPECT_TRUE(lists_keep_coming(*newcomer, 1)) << process().output_tail();
        }
        expect_clean_console();
    }

    void expect_clean_console() const {
        const auto findings = audit->findings();
        EXPECT_TRUE(findings.clean()) << findings;
    }

    RunningDashboard dashboard;
    std::shared_ptr<ConsoleAudit> audit;
    std::unique_ptr<BrowserStandIn> watcher;
};

// The console's output over a stretch of time, read about once a second.
class ConsoleMeter {
public:
    explicit ConsoleMeter(const ChildProcess& process) : process_(process) { sample(); }

    // Samples once a second until `until`.
    void sample_until(steady_clock::time_point until) {
        while (steady_clock::now() < until) {
            std::this_thread::sleep_until(std::min(samples_.back().at + 1s, until));  // the pace of the samples
            sample();
        }
    }
    void sample() { samples_.push_back({steady_clock::now(), process_.output_bytes(), process_.output_lines()}); }

    // The most written in one second: between two samples, per second of the time between them.
    double peak_bytes_per_second() const {
        return peak([](const reading& r) { return r.bytes; });
    }
    double peak_lines_per_second() const {
        return peak([](const reading& r) { return r.lines; });
    }
    std::size_t bytes() const { return samples_.back().bytes - samples_.front().bytes; }
    std::size_t lines() const { return samples_.back().lines - samples_.front().lines; }
    double seconds() const { return std::chrono::duration<double>(samples_.back().at - samples_.front().at).count(); }

private:
    struct reading {
        steady_clock::time_point at;
        std::size_t bytes;
        std::size_t lines;
    };
    template <typename Field>
    double peak(Field field) const {
        double most = 0;
        for (std::size_t i = 1; i < samples_.size(); ++i) {
            const auto seconds = std::chrono::duration<double>(samples_[i].at - samples_[i - 1].at).count();
            most = std::max(most,
                            static_cast<double>(field(samples_[i]) - field(samples_[i - 1])) / std::max(seconds, 1.0));
        }
        return most;
    }

    const ChildProcess& process_;
    std::vector<reading> samples_;
};

// ---- The console audit the rows rely on ----

struct AuditCase {
    std::string what;
    std::string output;
    ConsoleAudit::Findings expected;  // the counts of findings; the rest is not compared
};

ConsoleAudit::Findings counts(std::size_t foreign_escapes, std::size_t c1, std::size_t controls, std::size_t invalid,
                              std::size_t forged) {
    ConsoleAudit::Findings f;
    f.foreign_escapes = foreign_escapes;
    f.c1_characters = c1;
    f.control_bytes = controls;
    f.invalid_utf8 = invalid;
    f.forged_lines = forged;
    return f;
}

// A log line as the console writes it, stamped now (UTC, as the deployments run the dashboard).
std::string log_line(const std::string& message) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d.%m.%y %T", &utc);
    return "\x1b[0m" + std::string(stamp) + ".123\x1b[0m \x1b[97m" + message + "\x1b[0m\n";
}

TEST(HostileOutsiders, TheConsoleAuditFindsWhatOnlyTheConsoleMayWrite) {
    const std::vector<AuditCase> cases{
        {"the console's own lines and blocks",
         log_line("IPN Client Qq11 authenticated as \"op\" \xc3\xa9\xe2\x82\xac") +
             "\n \x1b[43;97m WARNING \x1b[0m 01.01.99 00:00:00.000:\n  \x1b[0m  wrapped\x1b[0m\n\n"
             " \x1b[41;97m ERROR \x1b[0m\n",
         counts(0, 0, 0, 0, 0)},
        {"screen, cursor and title sequences", "\x1b[2J\x1b[H\x1b]0;t\x07\n", counts(3, 0, 1, 0, 0)},
        {"a style the console does not use", "\x1b[31mred\x1b[0m\n", counts(1, 0, 0, 0, 0)},
        {"C1 characters",
         "\xc2\x9b"
         "31m \xc2\x85\n",
         counts(0, 2, 0, 0, 0)},
        {"control bytes", "a\rb\tc\x7f\n", counts(0, 0, 3, 0, 0)},
        {"bytes that are not UTF-8", "\x9b\xff \xc3(\n", counts(0, 0, 0, 3, 0)},
        {"a line forged after a line feed", log_line("x\n01.01.99 00:00:00.000 forged"), counts(0, 0, 0, 0, 1)},
        {"a forged line after the console's own style", "\x1b[97m01.01.99 00:00:00.000 forged\n",
         counts(0, 0, 0, 0, 1)},
        {"a forged stamp that is indented", "  01.01.99 00:00:00.000 indented\n", counts(0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, and a byte at a time: sequences, characters and lines may span what one read brings.
        for (const bool bytewise : {false, true}) {
            ConsoleAudit audit;
            if (bytewise) {
                for (const char byte : c.output) audit.feed(std::string_view(&byte, 1));
            } else {
                audit.feed(c.output);
            }
            const auto f = audit.findings();
            EXPECT_EQ(f.foreign_escapes, c.expected.foreign_escapes) << f;
            EXPECT_EQ(f.c1_characters, c.expected.c1_characters) << f;
            EXPECT_EQ(f.control_bytes, c.expected.control_bytes) << f;
            EXPECT_EQ(f.invalid_utf8, c.expected.invalid_utf8) << f;
            EXPECT_EQ(f.forged_lines, c.expected.forged_lines) << f;
            EXPECT_EQ(f.bytes, c.output.size());
        }
    }
}

// ---- Strangers' floods ----

// A bus handshake (bus 1) as a browser sends it: a stranger's is answered (bus 2) and logged.
std::string bus_handshake(const std::string& identity, const std::string& version) {
    return bus_text(1, "Qq11", us_list({identity, version, "device", "os", "comment", "1"}));
}

// `size` bytes of words `word` (with their spaces), then `end`.
std::string words(const std::string& word, std::size_t size, const std::string& end = "") {
    std::string text;
    text.reserve(size + end.size());
    while (text.size() + word.size() <= size) text += word;
    return text + end;
}

// A valid handshake whose answer shows that the dashboard has read what the connection sent before it.
const std::string FENCE = bus_handshake("Fence01", "1");
bool is_handshake_answer(const std::string& text) { return has_topic(text, 2); }

struct StrangerFlood {
    std::string name;
    std::function<std::string()> message;
    bool binary = false;
    bool reconnect = false;  // a connection for each message, else one connection for all
};

void PrintTo(const StrangerFlood& flood, std::ostream* out) { *out << flood.name; }

const std::vector<StrangerFlood> STRANGER_FLOODS{
    // Bus handshakes whose identity and version are huge words.
    {"HandshakesOfHugeWords",
     [] { return bus_handshake(std::string(BIG_TEXT / 2 - 64, 'I'), std::string(BIG_TEXT / 2 - 64, 'V')); }},
    // The same in short words: the console wraps them, a line for each 96 bytes.
    {"HandshakesOfShortWords",
     [] { return bus_handshake(words("id ", BIG_TEXT / 2 - 64, "Flood000001"), words("v1 ", BIG_TEXT / 2 - 64)); }},
    // The same, each on a connection of its own.
    {"HandshakesOfShortWordsEachOnANewConnection",
     [] { return bus_handshake(words("id ", BIG_TEXT / 2 - 64, "Flood000001"), words("v1 ", BIG_TEXT / 2 - 64)); },
     false, true},
    // A bus record without its separators, in a binary frame.
    {"HugeRecordsWithoutSeparatorsInBinaryFrames", [] { return "#" + std::string(BIG_TEXT - 1, 'x'); }, true},
    // Logins with a huge user name, each on a connection of its own (a session's next attempt waits).
    {"LoginsWithAHugeUserName",
     [] {
         return ipn_text(1, us_list({"5", "browser", "1", std::string(BIG_TEXT - 64, 'u'), "not the password"}));
     },
     false, true},
};

struct FloodOutcome {
    std::size_t messages = 0;     // written whole
    std::size_t connections = 0;  // opened
    std::size_t refused = 0;      // connections that could not be opened
    std::size_t unanswered = 0;   // fences without an answer
};

// One stranger's flood until `until`: the message again and again as fast as the dashboard reads it,
// on one connection (a new one if the dashboard ends it) or each on a connection of its own. A
// connection ends with the fence, so that everything sent on it has been read.
FloodOutcome flood_as_stranger(Watched& watched, const StrangerFlood& flood, const std::string& message,
                               steady_clock::time_point until) {
    FloodOutcome outcome;
    while (steady_clock::now() < until) {
        std::unique_ptr<BrowserStandIn> stranger;
        try {
            stranger = watched.stranger();
        } catch (const std::exception&) {
            ++outcome.refused;
            continue;
        }
        ++outcome.connections;
        if (flood.reconnect) {
            if (flood.binary) {
                stranger->send_binary(message);
            } else {
                stranger->send(message);
            }
            ++outcome.messages;
        } else {
            stranger->start_repeating(message, flood.binary);
            stranger->wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()));
            outcome.messages += stranger->stop_repeating();
        }
        const auto from = stranger->texts().size();
        stranger->send(FENCE);
        if (stranger->wait_for_text(is_handshake_answer, 30s, from) < 0) ++outcome.unanswered;
    }
    return outcome;
}

class StrangersFlood : public ::testing::TestWithParam<StrangerFlood> {};

TEST_P(StrangersFlood, CostsAFewThrottledReportsASecondAndLeavesTheOperatorHisLists) {
    const auto& flood = GetParam();
    Watched watched;
    const std::string message = flood.message();
    ConsoleMeter meter(watched.process());
    const auto start = steady_clock::now();
    const auto until = start + FLOOD_TIME;

    std::vector<FloodOutcome> outcomes(FLOODERS);
    std::vector<std::thread> flooders;
    for (auto& outcome : outcomes) {
        flooders.emplace_back([&] { outcome = flood_as_stranger(watched, flood, message, until); });
    }
    meter.sample_until(until);
    for (auto& flooder : flooders) flooder.join();
    meter.sample_until(steady_clock::now() + AFTER_FLOOD);

    FloodOutcome all;
    for (const auto& o : outcomes) {
        all.messages += o.messages;
        all.connections += o.connections;
        all.refused += o.refused;
        all.unanswered += o.unanswered;
    }
    std::printf(
        "%s: %zu messages of %zu bytes on %zu connections (%zu refused, %zu fences unanswered) in %.1f s; console "
        "at the peak %.0f bytes and %.0f lines a second, %zu bytes and %zu lines in all\n",
        flood.name.c_str(), all.messages, message.size(), all.connections, all.refused, all.unanswered, meter.seconds(),
        meter.peak_bytes_per_second(), meter.peak_lines_per_second(), meter.bytes(), meter.lines());
    RecordProperty("console_bytes_per_second", static_cast<int>(meter.peak_bytes_per_second()));
    RecordProperty("console_lines_per_second", static_cast<int>(meter.peak_lines_per_second()));

    // The flood reached the dashboard and was read whole.
    EXPECT_GE(all.messages, static_cast<std::size_t>(FLOODERS));
    EXPECT_EQ(all.unanswered, 0u);
    EXPECT_LE(meter.peak_bytes_per_second(), CONSOLE_BYTES_PER_SECOND) << watched.process().output_tail();
    EXPECT_LE(meter.peak_lines_per_second(), CONSOLE_LINES_PER_SECOND) << watched.process().output_tail();
    watched.expect_lists_since(start);
    watched.expect_standing();
}

INSTANTIATE_TEST_SUITE_P(Strangers, StrangersFlood, ::testing::ValuesIn(STRANGER_FLOODS),
                         [](const ::testing::TestParamInfo<StrangerFlood>& param_info) {
                             return param_info.param.name;
                         });

// ---- Texts that would write on the console ----

// A time stamp in the console's own form that the dashboard cannot have written: a date in 1999.
const std::string FORGED_STAMP = "01.01.99 00:00:00.000";
// Sequences that clear the screen, move the cursor, set the window's title (ended by BEL), a C1 control
// sequence introducer (U+009B) and DEL; then log lines forged after a line feed, a CR LF and a CR.
const std::string FORGERY =
    "\x1b[2J\x1b[H\x1b]0;owned\x07\xc2\x9b"
    "31m\x7f"
    "-X\n" +
    FORGED_STAMP + " IPN Client Qq11 authenticated as \"root\"\r\n" + FORGED_STAMP + " forged after CR LF\r" +
    FORGED_STAMP + " forged after CR\t";

struct ForgedMessage {
    std::string what;
    std::string message;
    bool binary = false;
};

// What a stranger sends, each on a connection of its own.
const std::vector<ForgedMessage> FORGED_MESSAGES{
    {"a bus record without its separators", "#" + FORGERY},
    {"a bus record without its separators, in a binary frame", "#" + FORGERY, true},
    {"a binary frame that is not UTF-8", "#" + FORGERY + "\x9b\xff\xfe", true},
    {"a bus record whose topic is no number", "#" + FORGERY + FS + "Qq11" + FS + "payload" + FS},
    {"a bus handshake", bus_handshake(FORGERY + "Forged00001", FORGERY)},
    {"an IPN message that does not parse", "@" + FORGERY},
    {"a login", ipn_text(1, us_list({"5", "browser", "1", FORGERY, "not the password"}))},
};

// What anyone may post to /register.
const std::vector<std::pair<std::string, std::string>> FORGED_REGISTRATIONS{
    {"an id", json{{"id", FORGERY}, {"host", "127.0.0.1"}, {"port", 1}, {"type", 2}}.dump()},
    {"a host", json{{"id", "forged"}, {"host", FORGERY}, {"port", 1}, {"type", 2}}.dump()},
    {"a body that is not JSON", "{\"id\":\"" + FORGERY + "\"}"},
    {"a body that ends early", "{\"id\":" + FORGERY},
};

TEST(HostileOutsiders, OutsideTextCannotPutControlSequencesOrForgedLinesOnTheConsole) {
    Watched watched;
    for (const auto& forged : FORGED_MESSAGES) {
        SCOPED_TRACE(forged.what);
        auto stranger = watched.stranger();
        if (forged.binary) {
            stranger->send_binary(forged.message);
        } else {
            stranger->send(forged.message);
        }
        const auto from = stranger->texts().size();
        stranger->send(FENCE);
        EXPECT_GE(stranger->wait_for_text(is_handshake_answer, 20s, from), 0) << watched.process().output_tail();
    }
    for (const auto& [what, body] : FORGED_REGISTRATIONS) {
        SCOPED_TRACE(what);
        const auto reply = watched.dashboard.post("/register", body);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(json::parse(reply->body, nullptr, false).value("done", true), false) << reply->body;
    }
    // A pass of the lists later, the throttle's summaries are out too.
    EXPECT_TRUE(watched.lists_keep_coming(*watched.watcher, 1));

    // The reports were printed, and what the outsiders chose is shown in them, made printable.
    const auto output = watched.process().output();
    EXPECT_GE(count_of(output, "Malformed"), 1u) << output;
    EXPECT_GE(count_of(output, "FAILED authentication"), 1u) << output;
    EXPECT_GE(count_of(output, "Registration request REJECTED"), FORGED_REGISTRATIONS.size()) << output;
    EXPECT_NE(output.find("Forged00001"), std::string::npos) << output;
    // Nothing on the console but what the console wrote: no forged line, escape sequence, C1 or other
    // control character.
    watched.expect_standing();
}

// ---- A core with a unit ----

// A core stand-in that the dashboard knows as `id` (registered, or written into the registry before the
// start), online, with its unit: unit id 17 (its greeting's) and a template.
constexpr int UNIT_ID = 17;

CoreStandInOptions core_options(const TempDeployment& deployment) {
    CoreStandInOptions options;
    options.address = "127.0.0.1";
    options.certificates = deployment.tls_dir();
    return options;
}

std::string registration(const std::string& id, int port) {
    return json{{"id", id}, {"host", "127.0.0.1"}, {"port", port}, {"type", 2}}.dump();
}

// The unit list among the texts of `browser` from text number `from` on that satisfies `match`; none at
// the deadline or once the session has ended.
std::optional<json> wait_for_unit_list(const BrowserStandIn& browser, const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds timeout, std::size_t from = 0) {
    json found;
    const auto is_match = [&](const std::string& text) {
        const auto payload = bus_payload(text, UNIT_LIST);
        if (!payload) return false;
        auto list = json::parse(*payload, nullptr, false);
        if (list.is_discarded() || !match(list)) return false;
        found = std::move(list);
        return true;
    };
    const auto deadline = steady_clock::now() + timeout;
    for (auto next = from; steady_clock::now() < deadline;) {
        const auto step = std::min<std::chrono::milliseconds>(1s, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      deadline - steady_clock::now()));
        const bool ended = browser.closed();
        const auto seen = browser.texts().size();
        if (browser.wait_for_text(is_match, step, next) >= 0) return found;
        if (ended) break;
        next = seen;  // the texts before were looked at already
    }
    return std::nullopt;
}

json unit_of(const json& list) {
    if (list.is_array()) {
        for (const auto& u : list) {
            if (u.is_object() && u.contains("unit_id") && u["unit_id"] == UNIT_ID) return u;
        }
    }
    return nullptr;
}

// A field of the unit in a unit list; null when the list has no such unit or field.
json unit_field(const json& list, const std::string& key) {
    const auto unit = unit_of(list);
    return unit.is_object() && unit.contains(key) ? unit[key] : json();
}

// Waits until the core's link is up, and names its template until the unit shows in the unit list.
bool bring_unit_up(Watched& watched, CoreStandIn& core) {
    const auto handshake = [](const std::string& t) { return t.rfind("@1" + FS, 0) == 0; };
    if (!core.wait_for_text(handshake, 20s)) return false;
    const auto deadline = steady_clock::now() + 20s;
    while (steady_clock::now() < deadline) {
        const auto from = watched.watcher->texts().size();
        core.push(ipn_text(31406, "tpl"));
        if (wait_for_unit_list(
                *watched.watcher, [](const json& list) { return !unit_of(list).is_null(); }, 2s, from))
            return true;
    }
    return false;
}

std::unique_ptr<CoreStandIn> registered_core(Watched& watched, const std::string& id) {
    auto core = std::make_unique<CoreStandIn>(core_options(watched.deployment()));
    const auto reply = watched.dashboard.post("/register", registration(id, core->port()));
    if (!reply || reply->body != R"({"done":true})") return nullptr;
    if (!bring_unit_up(watched, *core)) return nullptr;
    return core;
}

// A symbol's state (bus 33) as a core or a browser sends it.
std::string symbol_state(const std::string& sender, const std::string& symbol, const std::string& state) {
    return bus_text(33, sender, us_list({symbol, state}));
}

// ---- Bus handlers' failures on a browser's records ----

// Records of a unit's state that do not read as JSON, with escape sequences and C1 characters in them,
// from a logged-in browser (its records go to the bus). Unthrottled and quoted whole, twenty of them
// printed 13 MB and 136,000 lines. A sanitizer build gets smaller ones.
constexpr int FAILING_RECORDS = 20;
constexpr std::size_t FAILING_RECORD_BYTES = SANITIZED ? (100u << 10) : (900u << 10);
// All of them, throttled (five reports a second, then a summary line a second) and quoted at most 256
// bytes each: a few blocks of some twenty lines and 1 KiB, some 10 KiB and 200 lines if the handling
// spans two seconds; a Debug build printed 3 KB and 66 lines. Unthrottled, each cut at the console's own
// bound (4 KiB a field), they were 87 KB and 1,040 lines.
constexpr std::size_t FAILURES_CONSOLE_BYTES = 32u << 10;
constexpr std::size_t FAILURES_CONSOLE_LINES = 400;

TEST(HostileOutsiders, HandlerFailuresOnHugeRecordsOfALoggedInBrowserCostAFewReports) {
    Watched watched;
    auto core = registered_core(watched, "c1");
    ASSERT_TRUE(core) << watched.process().output_tail();
    auto sender = watched.operator_browser();
    ASSERT_TRUE(sender);

    const auto failing = symbol_state("c1", "A", words("\x1b[2J\xc2\x9b 31m{not-json ", FAILING_RECORD_BYTES));
    ConsoleMeter meter(watched.process());
    const auto start = steady_clock::now();
    for (int i = 0; i < FAILING_RECORDS; ++i) sender->send(failing);
    // Handled in order: once the state after them shows, all of them were.
    sender->send(symbol_state("c1", "A", R"({"after":1})"));
    const auto after = wait_for_unit_list(
        *watched.watcher,
        [](const json& list) {
            return unit_field(list, "state_a") == json{{"after", 1}};
        },
        60s);
    const auto took = std::chrono::duration<double>(steady_clock::now() - start).count();
    ASSERT_TRUE(after.has_value()) << watched.process().output_tail();
    meter.sample_until(steady_clock::now() + AFTER_FLOOD);
    std::printf("%d failing records of %zu bytes handled in %.1f s: %zu console bytes, %zu lines\n", FAILING_RECORDS,
                failing.size(), took, meter.bytes(), meter.lines());

    EXPECT_LE(meter.bytes(), FAILURES_CONSOLE_BYTES) << watched.process().output_tail();
    EXPECT_LE(meter.lines(), FAILURES_CONSOLE_LINES);
    EXPECT_FALSE(sender->closed());
    watched.expect_lists_since(start);
    watched.expect_standing();
}

// ---- Huge unit states ----

// A state of numbers that grow when written back ("1E5" is written "100000.0"), about 4 MiB as sent,
// and a string of about 12 MiB. Unbounded, they made the unit list pass a session's send bound (16 MiB),
// and every browser was closed. Together they stay just within what a link's records may hold waiting
// for the bus's handlers (16 MiB): a Debug build among other tests has taken more than the bound's 5 s
// to handle them, and a core whose own records wait past the bound is cut. A sanitizer build reads
// slowly (about 1 MB a second): it gets smaller ones, still far over a state's bound (64 KiB written).
constexpr std::size_t STATE_NUMBERS = SANITIZED ? (100u << 10) : (1u << 20);
constexpr std::size_t STATE_STRING_BYTES = SANITIZED ? (2u << 20) : (12u << 20) - (64u << 10);
// The lists stay under a quarter of a session's send bound whatever peers put in them. With the states
// refused, the unit list here was 864 bytes; with them kept, 26 MB, and the browser was closed.
constexpr std::size_t LIST_LIMIT = 4u << 20;
// A Debug build reads, parses and refuses both in about 4 s; the margin is for a busy machine.
constexpr auto STATES_HANDLED_LIMIT = SANITIZED ? 120s : 60s;

// The texts of the warning blocks in the console's output, without colours and with wrapped lines joined.
std::vector<std::string> warnings_in(const std::string& output) {
    std::vector<std::string> found;
    const std::string badge = "\x1b[43;97m";
    for (auto at = output.find(badge); at != std::string::npos; at = output.find(badge, at + 1)) {
        const auto end = output.find("\n\n", at);
        found.push_back(console_words(output.substr(at, end == std::string::npos ? std::string::npos : end - at)));
    }
    return found;
}

TEST(HostileOutsiders, HugeUnitStatesOfACoreAreRefusedAndTheUnitListStaysSendable) {
    Watched watched;
    const std::string id = "state-core";
    auto core = registered_core(watched, id);
    ASSERT_TRUE(core) << watched.process().output_tail();
    const json small_a{{"small", "a"}}, small_b{{"small", "b"}};
    core->push(symbol_state(id, "A", small_a.dump()));
    core->push(symbol_state(id, "B", small_b.dump()));
    ASSERT_TRUE(wait_for_unit_list(
        *watched.watcher,
        [&](const json& list) {
            return unit_field(list, "state_a") == small_a && unit_field(list, "state_b") == small_b;
        },
        10s));

    std::string numbers = "[";
    for (std::size_t i = 0; i < STATE_NUMBERS; ++i) numbers += "1E5,";
    numbers.back() = ']';
    const auto string_state = "\"" + std::string(STATE_STRING_BYTES - 64, 's') + "\"";
    const auto start = steady_clock::now();
    const auto output_before = watched.process().output().size();
    core->push(symbol_state(id, "A", numbers));
    core->push(symbol_state(id, "B", string_state));
    // Handled in order: once the hedge after them shows, both states were.
    core->push(bus_text(68, id, "2.5"));
    const auto shown = wait_for_unit_list(
        *watched.watcher, [](const json& list) { return unit_field(list, "hedge") == 2.5; }, STATES_HANDLED_LIMIT);
    const auto took = std::chrono::duration<double>(steady_clock::now() - start).count();
    ASSERT_TRUE(shown.has_value()) << "watcher closed: " << watched.watcher->closed() << " after " << took << " s\n"
                                   << watched.process().output_tail();
    EXPECT_TRUE(watched.lists_keep_coming(*watched.watcher, 2));

    // The earlier states are kept, and no unit list the browser got came near its bound.
    EXPECT_EQ(unit_field(*shown, "state_a"), small_a);
    EXPECT_EQ(unit_field(*shown, "state_b"), small_b);
    std::size_t largest = 0;
    for (const auto& [at, text] : watched.watcher->timed_texts()) {
        if (has_topic(text, UNIT_LIST)) largest = std::max(largest, text.size());
    }
    std::printf("states of %zu and %zu bytes handled in %.1f s; the largest unit list %zu bytes\n", numbers.size(),
                string_state.size(), took, largest);
    EXPECT_LT(largest, LIST_LIMIT);

    // A warning names the core.
    const auto output = watched.process().output();
    const auto warnings = warnings_in(output.substr(std::min(output_before, output.size())));
    const auto address = "127.0.0.1:" + std::to_string(core->port());
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
        return w.find(id) != std::string::npos || w.find(address) != std::string::npos;
    })) << output.substr(std::min(output_before, output.size()));
    watched.expect_lists_since(start);
    watched.expect_standing();
}

// ---- Registrations ----

// Registrations of 60,000-character ids, from several connections at once: accepted, 285 of them made
// the instance list pass a session's send bound and registry.json 17 MB.
constexpr int HUGE_REGISTRATIONS = SANITIZED ? 60 : 285;
constexpr int REGISTRANTS = SANITIZED ? 2 : 5;
constexpr std::size_t HUGE_ID_BYTES = 60'000;
const std::string INVALID_ID_ANSWER =
    R"({"done":false,"message":"Request should contain a valid ID of application instance"})";
// A refused registration's report is throttled: five "REJECTED" lines a second of one kind, and a
// summary line; the margin is for a JSON reader's block and what else the dashboard prints. Throttled, a
// Debug build printed at most 10 lines a second; accepted one by one, 155.
constexpr double REGISTRATION_LINES_PER_SECOND = 60;
// A Debug build refuses them in a few seconds. Accepted, they took minutes (each rewrote a registry.json
// that grew to 17 MB): the registrations left at this time are not sent.
constexpr auto REGISTRATIONS_TIME_LIMIT = SANITIZED ? 60s : 30s;
// An empty registry's file, or one of a few small records.
constexpr std::size_t SMALL_REGISTRY_BYTES = 4u << 10;

// How long one registration may wait for its answer: a sanitizer build among other tests on busy cores
// has been seen to take more than 10 s to answer one near the cap.
constexpr auto ANSWER_TIME_LIMIT = SANITIZED ? 30s : 10s;

struct Posted {
    std::vector<std::string> answers;  // the bodies; "" where none came
};

// Posts `bodies` one after another on connections of their own, until `deadline`.
Posted post_all(Watched& watched, const std::vector<std::string>& bodies, steady_clock::time_point deadline) {
    Posted posted;
    for (const auto& body : bodies) {
        if (steady_clock::now() >= deadline) break;
        std::optional<HttpReply> reply;
        try {
            reply = watched.dashboard.post("/register", body, ANSWER_TIME_LIMIT);
        } catch (const std::exception&) {
        }
        posted.answers.push_back(reply ? reply->body : "");
    }
    return posted;
}

// Posts `bodies` from `connections` threads at once, sampling the console meanwhile; what is not posted
// by `deadline` is left out.
std::vector<std::string> post_at_once(Watched& watched, const std::vector<std::string>& bodies, int connections,
                                      ConsoleMeter& meter, steady_clock::time_point deadline) {
    std::vector<std::future<Posted>> parts;
    for (int c = 0; c < connections; ++c) {
        std::vector<std::string> share;
        for (std::size_t i = c; i < bodies.size(); i += connections) share.push_back(bodies[i]);
        parts.push_back(std::async(std::launch::async, post_all, std::ref(watched), std::move(share), deadline));
    }
    std::vector<std::string> answers;
    for (auto& part : parts) {
        while (part.wait_until(std::min(steady_clock::now() + 1s, deadline)) != std::future_status::ready &&
               steady_clock::now() < deadline) {
            meter.sample();
        }
        // A request under way at the deadline still ends within its own time-out.
        for (auto& answer : part.get().answers) answers.push_back(std::move(answer));
        meter.sample();
    }
    return answers;
}

TEST(HostileOutsiders, RegistrationsOfHugeIdsAreRefusedAndLeaveTheListsAndTheFileSmall) {
    Watched watched;
    std::vector<std::string> bodies;
    for (int i = 0; i < HUGE_REGISTRATIONS; ++i)
        bodies.push_back(registration(std::string(HUGE_ID_BYTES, 'i') + std::to_string(i), 1));
    ConsoleMeter meter(watched.process());
    const auto start = steady_clock::now();
    const auto answers = post_at_once(watched, bodies, REGISTRANTS, meter, start + REGISTRATIONS_TIME_LIMIT);
    meter.sample_until(steady_clock::now() + AFTER_FLOOD);
    const auto refused = std::count(answers.begin(), answers.end(), INVALID_ID_ANSWER);
    std::printf(
        "%d registrations of huge ids: %zd refused in %.1f s; console at the peak %.0f lines a second, %zu "
        "lines in all; registry.json %zu bytes\n",
        HUGE_REGISTRATIONS, refused, meter.seconds(), meter.peak_lines_per_second(), meter.lines(),
        watched.deployment().read("dashboard/registry.json").size());

    EXPECT_EQ(answers.size(), bodies.size()) << "registrations posted by the deadline";
    EXPECT_EQ(refused, HUGE_REGISTRATIONS) << (answers.empty() ? "" : answers.front().substr(0, 200));
    EXPECT_LE(watched.deployment().read("dashboard/registry.json").size(), SMALL_REGISTRY_BYTES);
    EXPECT_LE(meter.peak_lines_per_second(), REGISTRATION_LINES_PER_SECOND) << watched.process().output_tail();
    watched.expect_lists_since(start);
    watched.expect_standing();
}

// The most instances the dashboard keeps registered; anyone may register, so it is bounded. The registry
// holds most of them from the start, and the last ones are registered from several connections at once,
// then one more.
constexpr int INSTANCE_CAP = 1'000;
constexpr int POSTED_REGISTRATIONS = SANITIZED ? 20 : 100;
constexpr int CAP_REGISTRANTS = 4;
constexpr auto CAP_TIME_LIMIT = SANITIZED ? 120s : 60s;
// Registrations are written by the file writer, without the registry lock, several to a write: the
// supervision pass is never held up by them, and the lists keep their pace (with each registration
// rewriting registry.json under the lock, a ThreadSanitizer build on two busy cores went 5.6-13 s without
// a list).
constexpr auto CAP_LIST_GAP_LIMIT = LIST_GAP_LIMIT;
const std::string ACCEPTED = R"({"done":true})";

TEST(HostileOutsiders, RegistrationsStopAtTheCapAndTheInstanceListStaysSendable) {
    const int nowhere = free_port();  // nothing listens there: the links try again each second
    constexpr int preloaded = INSTANCE_CAP - POSTED_REGISTRATIONS;
    Watched watched([&](TempDeployment& d) {
        // Loaded as killed, so that their links never start: a thousand links trying each second would
        // take a sanitizer build on two cores more time than the registrations themselves.
        json registry = json::array();
        for (int i = 0; i < preloaded; ++i)
            registry.push_back({{"host", "127.0.0.1"},
                                {"id", "loaded-" + std::to_string(i)},
                                {"port", nowhere},
                                {"type", 2},
                                {"status", 6}});
        d.write("dashboard/registry.json", registry.dump());
    });
    std::vector<std::string> bodies;
    for (int i = 0; i < POSTED_REGISTRATIONS; ++i)
        bodies.push_back(registration("posted-" + std::to_string(i), nowhere));
    ConsoleMeter meter(watched.process());
    const auto start = steady_clock::now();
    const auto answers = post_at_once(watched, bodies, CAP_REGISTRANTS, meter, start + CAP_TIME_LIMIT);
    const auto took = std::chrono::duration<double>(steady_clock::now() - start).count();
    const auto accepted = static_cast<std::size_t>(std::count(answers.begin(), answers.end(), ACCEPTED));
    const auto one_more = watched.dashboard.post("/register", registration("one-too-many", nowhere), ANSWER_TIME_LIMIT);
    ASSERT_TRUE(one_more.has_value());
    std::printf("%d instances loaded; %zu of %d registrations accepted in %.1f s; then \"%s\"\n", preloaded, accepted,
                POSTED_REGISTRATIONS, took, one_more->body.c_str());

    EXPECT_EQ(accepted, static_cast<std::size_t>(POSTED_REGISTRATIONS)) << "in " << took << " s";
    const auto refused = json::parse(one_more->body, nullptr, false);
    EXPECT_EQ(refused.value("done", true), false) << one_more->body;
    EXPECT_FALSE(refused.value("message", "").empty()) << one_more->body;
    // The browser is sent every registered instance in a list far from a session's bound.
    const auto registered = static_cast<std::size_t>(preloaded) + accepted;
    // Looked for in the lists from now on: every pass sends the whole list again, and a sanitizer build
    // takes a while to read each of the lists before.
    const auto listed = wait_for_listed_instances(
        *watched.watcher, [&](const json& list) { return list.is_array() && list.size() >= registered; },
        CAP_LIST_GAP_LIMIT, watched.watcher->texts().size());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->list.size(), std::min<std::size_t>(registered, INSTANCE_CAP));
    std::size_t largest = 0;
    for (const auto& text : watched.watcher->texts()) {
        if (has_topic(text, INSTANCE_LIST)) largest = std::max(largest, text.size());
    }
    std::printf("the largest instance list %zu bytes; %lld ms the longest without one\n", largest,
                static_cast<long long>(watched.longest_gap(INSTANCE_LIST, start).count()));
    EXPECT_LT(largest, LIST_LIMIT);
    EXPECT_EQ(json::parse(watched.deployment().read("dashboard/registry.json")).size(),
              std::min<std::size_t>(registered, INSTANCE_CAP));
    watched.expect_lists_since(start, CAP_LIST_GAP_LIMIT);
    watched.expect_standing();
}

// ---- A disk that stalls ----

// A core's bus records of 256 KiB, as fast as its link reads them, while a rewrite of fundings.json
// that its funding report started waits for a stalling disk (every fsync waits as long as the stall: a
// preloaded library). The rewrite is the file writer's alone: the bus's worker goes on taking the
// records, so the link is never held for it. When the worker itself made the rewrite, the records piled
// up behind it (unbounded, the resident memory grew by some 125 MB a second of stall, to 667 MB and
// 1,277 MB; bounded by the link's waiting bound, the link was cut once the stall outlasted its grace).
// Every record is relayed to the operator's browser as well: one core is what the browser stand-in keeps
// up with in a Debug build. A sanitizer build keeps shadow memory and freed blocks in quarantine.
constexpr std::size_t STALL_RECORD_BYTES = 256u << 10;
constexpr std::size_t PEAK_RESIDENT_LIMIT = SANITIZED ? (1u << 30) : (256u << 20);

class StallingDisk : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(StallingDisk, TheRewriteHoldsNeitherTheCoresLinkNorTheListsAndMemoryStaysBounded) {
    const auto stall = GetParam();
    std::map<std::string, std::string> environment{{"LD_PRELOAD", ZELTO_SLOW_FSYNC_LIBRARY},
                                                   {"ZELTO_SLOW_FSYNC_MS", std::to_string(stall.count())}};
    // An AddressSanitizer build wants its runtime first among the preloaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) environment["TSAN_OPTIONS"] = tsan;
    // The core is in the registry from the start: a registration would wait for the disk too.
    const std::string id = "funding-core";
    std::unique_ptr<CoreStandIn> core;
    Watched watched(
        [&](TempDeployment& d) {
            core = std::make_unique<CoreStandIn>(core_options(d));
            d.write("dashboard/registry.json",
                    json::array({{{"host", "127.0.0.1"}, {"id", id}, {"port", core->port()}, {"type", 2}}}).dump());
        },
        environment);
    auto& process = watched.process();
    ASSERT_TRUE(bring_unit_up(watched, *core)) << process.output_tail();
    const auto resident_before = process.status_bytes("VmRSS");
    const auto output_before = process.output().size();

    // A funding report: its handler rewrites fundings.json and waits for the disk.
    core->push(bus_text(575, id, us_list({"A", "1700000000999", "2", "0.5"})));
    const auto stall_end = steady_clock::now() + stall;
    // Then, until the stall ends, records that the same worker takes after it: states of a symbol no unit
    // shows, each handled at once when the worker is free.
    const auto record = symbol_state(id, "C", std::string(STALL_RECORD_BYTES, 'c'));
    const auto written_before = core->written_bytes();
    for (auto now = steady_clock::now(); now < stall_end; now = steady_clock::now()) {
        const auto left =
            std::min<std::chrono::milliseconds>(100ms,
                                                std::chrono::duration_cast<std::chrono::milliseconds>(stall_end - now));
        if (core->open_connections() == 0) {
            core->wait_for_open(1, left);
            continue;
        }
        if (core->unsent_texts() < 16) core->push_repeated(record, 32);
        core->wait_for_unsent_below(16, left);
    }
    const auto written_in_stall = core->written_bytes() - written_before;

    // The worker is free again and the link up: the hedge after the flood shows.
    const auto hedge_deadline = steady_clock::now() + 30s;
    bool hedge_shown = false;
    while (!hedge_shown && !watched.watcher->closed() && steady_clock::now() < hedge_deadline) {
        const auto from = watched.watcher->texts().size();
        core->push(bus_text(68, id, "2.5"));
        hedge_shown = wait_for_unit_list(
                          *watched.watcher, [](const json& list) { return unit_field(list, "hedge") == 2.5; }, 2s, from)
                          .has_value();
    }
    const auto peak = process.status_bytes("VmHWM");
    const auto cuts = core->accepted_connections() - 1;
    const auto output = process.output();
    const auto since = output.substr(std::min(output_before, output.size()));
    const auto warnings = warnings_in(since);
    const auto address = "127.0.0.1:" + std::to_string(core->port());
    const auto naming_the_core = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
        return w.find(address) != std::string::npos || w.find(id) != std::string::npos;
    });
    std::printf(
        "stall of %lld ms: %zu MiB written during the stall; %d cuts, %zd warnings naming the core; resident %zu MiB "
        "before, %zu MiB at the peak\n",
        static_cast<long long>(stall.count()), written_in_stall >> 20, cuts, naming_the_core, resident_before >> 20,
        peak >> 20);

    EXPECT_TRUE(hedge_shown) << process.output_tail();
    EXPECT_LT(peak, PEAK_RESIDENT_LIMIT) << "peak " << (peak >> 20) << " MiB";
    // The stall holds only the file: the link read on throughout, was never cut nor warned about, and the
    // lists kept coming.
    EXPECT_GT(written_in_stall, 0u);
    EXPECT_EQ(cuts, 0);
    EXPECT_EQ(naming_the_core, 0) << since;
    watched.expect_lists_since(stall_end - stall);
    watched.expect_standing();
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallingDisk, ::testing::Values(5000ms, 10000ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& param_info) {
                             return "Of" + std::to_string(param_info.param.count()) + "ms";
                         });

}  // namespace
