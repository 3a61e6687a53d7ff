// Whole-program tests of neighbours: one peer keeps the dashboard busy (a core's funding reports, a
// browser's repeated requests, a control host that never answers, links whose peers stopped reading, a
// huge fundings dump, a disk that stalls, registrations up to the cap, a core whose unit changes at
// each connection) while a streaming core sends some ten thousand bus records a second. What one peer
// does must hold only that peer: the streaming core's link is never cut nor warned about, its records
// keep reaching the operator's browser, the browser gets the instance and unit lists about once a
// second, the process's memory stays bounded and the console stays throttled.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "tests/support/console_audit.hpp"
#include "tests/support/console_meter.hpp"
#include "tests/support/control_stand_in.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/password_hashes.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string FS = "\x1C";
const std::string USER = "operator";
const std::string PASSWORD = "correct horse battery staple";
constexpr int INSTANCE_LIST = 308;
constexpr int UNIT_LIST = 311;
constexpr int FUNDINGS_CONTENT = 574;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

#ifdef NDEBUG
constexpr bool OPTIMISED = true;
#else
constexpr bool OPTIMISED = false;
#endif

// ---- Thresholds ----

// The streaming core: records of about 1 KB, as a core that streams its symbols' states does. A
// sanitizer build relays about a tenth as many.
constexpr int STREAM_RECORDS_PER_SECOND = SANITIZED ? 1'000 : 10'000;
constexpr std::size_t STREAM_RECORD_BYTES = 1000;
// The paced sender pushes a slice of the second's records at this pace.
constexpr auto STREAM_SLICE = 10ms;

// The longest the browser may wait for the streaming core's next record, or for the next instance or
// unit list (published once a second). A sanitizer build on two busy cores comes late more often.
constexpr auto STREAM_GAP_LIMIT = SANITIZED ? 12s : 2500ms;
constexpr auto LIST_GAP_LIMIT = SANITIZED ? 12s : 2500ms;
// Peak resident memory: the link's waiting bound (16 MiB), a browser session's send bound as much, and
// the process beside. A sanitizer build keeps shadow memory and freed blocks in quarantine.
constexpr std::size_t PEAK_RESIDENT_LIMIT = SANITIZED ? (1u << 30) : (256u << 20);
// Console output a second: a few throttled reports a second of each kind, a log line for each link
// that comes up.
constexpr double CONSOLE_BYTES_PER_SECOND = 64 << 10;
constexpr double CONSOLE_LINES_PER_SECOND = 400;

// How long each neighbour keeps the dashboard busy.
constexpr auto STORM_TIME = SANITIZED ? 8s : 20s;

// ---- Helpers ----

bool has_topic(const std::string& text, int topic) { return text.rfind("#" + std::to_string(topic) + FS, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

milliseconds millis(steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

const std::string& password_hash() {
    static const std::string hash = yescrypt_hash(PASSWORD);
    return hash;
}

CoreStandInOptions core_options(const TempDeployment& deployment, int unit_id = 17, unsigned short port = 0) {
    CoreStandInOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.certificates = deployment.tls_dir();
    CoreIdentity identity;
    identity.unit_id = unit_id;
    options.greeting = core_greeting(identity);
    return options;
}

// A registry record as registry.json holds it; `status` 6 is killed, whose link never starts.
json registry_record(const std::string& id, const std::string& host, int port, std::optional<int> status = {}) {
    json record{{"host", host}, {"id", id}, {"port", port}, {"type", 2}};
    if (status) record["status"] = *status;
    return record;
}

std::string registration(const std::string& id, int port) {
    return json{{"id", id}, {"host", "127.0.0.1"}, {"port", port}, {"type", 2}}.dump();
}

const std::string ACCEPTED = R"({"done":true})";

bool is_link_handshake(const std::string& text) { return text.rfind("@1" + FS, 0) == 0; }

// The record of `id` in an instance list; null when it is not listed.
json listed(const json& list, const std::string& id) {
    if (list.is_array()) {
        for (const auto& record : list) {
            if (record.is_object() && record.value("id", "") == id) return record;
        }
    }
    return nullptr;
}

// The unit list among the texts of `browser` from text number `from` on that satisfies `match`.
std::optional<ListedInstances> wait_for_unit_list(const BrowserStandIn& browser,
                                                  const std::function<bool(const json&)>& match, milliseconds timeout,
                                                  std::size_t from = 0) {
    json found;
    const int at = browser.wait_for_text(
        [&](const std::string& text) {
            const auto payload = bus_payload(text, UNIT_LIST);
            if (!payload) return false;
            auto list = json::parse(*payload, nullptr, false);
            if (list.is_discarded() || !match(list)) return false;
            found = std::move(list);
            return true;
        },
        timeout, from);
    if (at < 0) return std::nullopt;
    return ListedInstances{static_cast<std::size_t>(at), std::move(found)};
}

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

// Counts the renames onto one file of a folder: each is a rewrite put in place.
class Rewrites {
public:
    Rewrites(const std::filesystem::path& folder, std::string name)
        : name_(std::move(name)), inotify_(inotify_init1(IN_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC)) {
        if (inotify_ < 0 || wake_ < 0 || inotify_add_watch(inotify_, folder.c_str(), IN_MOVED_TO) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
        thread_ = std::thread([this] { watch(); });
    }
    ~Rewrites() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(inotify_);
        ::close(wake_);
    }
    Rewrites(const Rewrites&) = delete;
    Rewrites& operator=(const Rewrites&) = delete;

    int count() const { return count_; }

private:
    void watch() {
        alignas(inotify_event) char buffer[16 << 10];
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const auto length = ::read(inotify_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    const std::string name_;
    const int inotify_;
    const int wake_;
    std::atomic<int> count_{0};
    std::thread thread_;
};

// ---- The neighbourhood ----

const std::string STREAMING_ID = "streaming-core";

// The most the console may print a second in a row.
struct ConsoleBound {
    double bytes_per_second = CONSOLE_BYTES_PER_SECOND;
    double lines_per_second = CONSOLE_LINES_PER_SECOND;
};

// A dashboard whose browser sessions need a user's name and password, with an operator's browser logged
// in and watching, and a streaming core registered from the start. A row adds its neighbour in
// `prepare` (records for registry.json, files, stand-ins), sets it going, calls start() and makes its
// neighbour busy, then ends with expect_streaming_core_unharmed().
class Neighbourhood {
public:
    using Prepare = std::function<void(TempDeployment&, json& registry)>;

    explicit Neighbourhood(const Prepare& prepare = {}, const std::map<std::string, std::string>& environment = {})
        : dashboard_(
              [&](TempDeployment& d) {
                  d.write("dashboard/configuration.json",
                          json{{"port", d.port()}, {"comment", "test"}, {"users", {{USER, password_hash()}}}}.dump());
                  streaming = std::make_unique<CoreStandIn>(core_options(d));
                  json registry = json::array({registry_record(STREAMING_ID, "127.0.0.1", streaming->port())});
                  if (prepare) prepare(d, registry);
                  d.write("dashboard/registry.json", registry.dump());
              },
              environment),
          audit_(ConsoleAudit::of(dashboard_.process())) {
        process().keep_output_up_to(4u << 20);
        watcher = operator_browser();
        if (!watcher) throw std::runtime_error("the operator was not let in:\n" + process().output());
        // The stream's records are counted as they arrive; the rest of what the browser gets is kept.
        watcher->tally_only([](const std::string& text) { return has_topic(text, 33); });
        if (!streaming->wait_for_text(is_link_handshake, 20s)) {
            throw std::runtime_error("the streaming core's link did not come up:\n" + process().output_tail());
        }
    }

    TempDeployment& deployment() { return dashboard_.deployment(); }
    ChildProcess& process() { return dashboard_.process(); }
    RunningDashboard& dashboard() { return dashboard_; }
    std::unique_ptr<BrowserStandIn> operator_browser() { return ready_browser(deployment(), USER, PASSWORD); }

    // The stream begins, and with it the time the figures are measured over.
    void start() {
        start_ = steady_clock::now();
        output_before_ = process().output().size();
        meter_ = std::make_unique<ConsoleMeter>(process());
        const auto record = bus_text(33, STREAMING_ID, us_list({"C", std::string(STREAM_RECORD_BYTES, 'c')}));
        constexpr auto slice = static_cast<std::size_t>(STREAM_RECORDS_PER_SECOND / (1s / STREAM_SLICE));
        stream_ = std::make_unique<Paced>(STREAM_SLICE, [this, record] {
            // A link that the dashboard holds is not pushed more than a second's records ahead.
            if (streaming->open_connections() > 0 && streaming->unsent_texts() < STREAM_RECORDS_PER_SECOND)
                streaming->push_repeated(record, slice);
        });
    }
    steady_clock::time_point started() const { return start_; }

    // Watches for `duration`: the dashboard must run all along.
    void keep_watching(steady_clock::duration duration) {
        EXPECT_FALSE(process().wait_exit(millis(duration)).has_value()) << process().output_tail();
    }

    // The longest time the watcher went without a list of `topic` since the start.
    milliseconds longest_list_gap(int topic) const {
        auto last = start_;
        milliseconds longest{0};
        for (const auto& [at, text] : watcher->timed_texts()) {
            if (at < start_ || !has_topic(text, topic)) continue;
            longest = std::max(longest, millis(at - last));
            last = at;
        }
        return std::max(longest, millis(steady_clock::now() - last));
    }

    // When each list of `topic` came since the start.
    std::vector<steady_clock::time_point> list_arrivals(int topic) const {
        std::vector<steady_clock::time_point> arrivals;
        for (const auto& [at, text] : watcher->timed_texts()) {
            if (at >= start_ && has_topic(text, topic)) arrivals.push_back(at);
        }
        return arrivals;
    }

    // What every row ends with, a pass of the lists after its neighbour's work: the figures of the
    // streaming core, the lists, the memory and the console since start(), printed and checked.
    void expect_streaming_core_unharmed(const std::string& row, const ConsoleBound& console = {}) {
        const bool lists_came = lists_keep_coming(2);
        const auto stream_end = steady_clock::now();
        stream_->stop();
        meter_->stop();

        auto last = start_;
        milliseconds record_gap{0};
        std::size_t records = 0;
        for (const auto at : watcher->tallied()) {
            if (at < start_) continue;
            ++records;
            record_gap = std::max(record_gap, millis(at - last));
            last = at;
        }
        record_gap = std::max(record_gap, millis(stream_end - last));
        const auto instance_gap = longest_list_gap(INSTANCE_LIST), unit_gap = longest_list_gap(UNIT_LIST);
        const auto cuts = streaming->accepted_connections() - 1;
        const auto output = process().output();
        const auto since = output.substr(std::min(output_before_, output.size()));
        const auto warnings = warnings_in(since);
        const auto address = "127.0.0.1:" + std::to_string(streaming->port());
        const auto naming = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return contains(w, address) || contains(w, STREAMING_ID);
        });
        const auto peak = process().status_bytes("VmHWM");
        const auto [console_bytes, console_lines] = meter_->peak_bytes_and_lines_per_second();
        const auto seconds = seconds_between(start_, stream_end);
        std::printf(
            "%s: %.1f s; streaming core: %zu records relayed (%.0f a second), %lld ms the longest gap, %d cuts, %zd "
            "warnings naming it; the longest without an instance list %lld ms, without a unit list %lld ms; peak "
            "resident %zu MiB; console at the peak %.0f bytes and %.0f lines a second\n",
            row.c_str(), seconds, records, static_cast<double>(records) / seconds,
            static_cast<long long>(record_gap.count()), cuts, naming, static_cast<long long>(instance_gap.count()),
            static_cast<long long>(unit_gap.count()), peak >> 20, console_bytes, console_lines);

        EXPECT_FALSE(process().wait_exit(0ms).has_value()) << process().output_tail();
        EXPECT_FALSE(watcher->closed());
        EXPECT_TRUE(lists_came) << process().output_tail();
        EXPECT_EQ(cuts, 0);
        EXPECT_EQ(naming, 0) << since.substr(0, 4000);
        EXPECT_GT(records, 0u);
        EXPECT_LE(record_gap, STREAM_GAP_LIMIT);
        EXPECT_LE(instance_gap, LIST_GAP_LIMIT);
        EXPECT_LE(unit_gap, LIST_GAP_LIMIT);
        EXPECT_LT(peak, PEAK_RESIDENT_LIMIT) << "peak " << (peak >> 20) << " MiB";
        EXPECT_LE(console_bytes, console.bytes_per_second) << process().output_tail();
        EXPECT_LE(console_lines, console.lines_per_second) << process().output_tail();
        const auto findings = audit_->findings();
        EXPECT_TRUE(findings.clean()) << findings;
    }

    std::unique_ptr<CoreStandIn> streaming;
    std::unique_ptr<BrowserStandIn> watcher;

private:
    // Waits `count` more passes of both lists, each within LIST_GAP_LIMIT of the one before.
    bool lists_keep_coming(int count) const {
        for (int i = 0; i < count; ++i) {
            const auto from = watcher->texts().size();
            for (const int topic : {INSTANCE_LIST, UNIT_LIST}) {
                const auto is_list = [topic](const std::string& text) { return has_topic(text, topic); };
                if (watcher->wait_for_text(is_list, LIST_GAP_LIMIT, from) < 0) return false;
            }
        }
        return !watcher->closed();
    }

    RunningDashboard dashboard_;
    std::shared_ptr<ConsoleAudit> audit_;
    steady_clock::time_point start_ = steady_clock::now();
    std::size_t output_before_ = 0;
    std::unique_ptr<ConsoleMeter> meter_;
    std::unique_ptr<Paced> stream_;
};

// ---- Nobody else ----

TEST(Neighbours, AloneTheStreamingCoreIsRelayedAndTheListsCome) {
    Neighbourhood n;
    n.start();
    n.keep_watching(STORM_TIME / 2);
    n.expect_streaming_core_unharmed("alone");
}

// ---- A core's funding reports ----

// The core whose funding reports and dumps the rows send, and its unit.
const std::string FUNDING_ID = "funding-core";
constexpr int FUNDING_UNIT = 21;
// A task list that wants `a` fundings of letter A in each row of the unit's.
std::string funding_task(int a) { return R"([{"id":21,"a":)" + std::to_string(a) + R"(,"b":0,"c":0}])"; }

std::string funding_report(const std::string& time_ms) {
    return bus_text(575, FUNDING_ID, us_list({"A", time_ms, "2", "0.5"}));
}

// Sends the funding task list from `browser` until the dashboard asks the funding core for its dump:
// then the dashboard knows the core's unit.
bool set_funding_task(BrowserStandIn& browser, CoreStandIn& core, const std::string& task) {
    const auto deadline = steady_clock::now() + 20s;
    while (steady_clock::now() < deadline) {
        const auto from = core.received().size();
        browser.send(bus_text(570, "", task));
        if (core.wait_for_text("#571" + FS + FS + FS, 2s, from)) return true;
    }
    return false;
}

// Rewrites of fundings.json a second of storm: they fold what came meanwhile. One a report, a Debug build
// rewrote it some hundreds of times a second and held the bus worker all along.
constexpr double FUNDINGS_REWRITES_PER_SECOND = 10;
// An optimised build is stormed as fast as the funding core's link takes the reports. Every report is
// relayed to the watcher, which reads in this process: on two busy cores an unoptimised build of it fell
// behind the ten thousand and more a second that the link took, and was closed over its bound. There the
// storm is paced at a few thousand a second, still some hundreds for each rewrite allowed.
constexpr int PACED_FUNDING_REPORTS_PER_SECOND = 4'000;

TEST(Neighbours, AFundingStormCostsAFewRewritesAndHoldsNoOtherCore) {
    std::unique_ptr<CoreStandIn> funding;
    Neighbourhood n([&](TempDeployment& d, json& registry) {
        funding = std::make_unique<CoreStandIn>(core_options(d, FUNDING_UNIT));
        registry.push_back(registry_record(FUNDING_ID, "127.0.0.1", funding->port()));
    });
    auto tasker = n.operator_browser();
    ASSERT_TRUE(tasker);
    // Each report counts in a row of its own: every one changes the table.
    ASSERT_TRUE(set_funding_task(*tasker, *funding, funding_task(1))) << n.process().output_tail();
    // The task list stays set without the browser that sent it: the storm is relayed to the watcher alone.
    tasker.reset();

    const Rewrites rewrites(n.deployment().root() / "dashboard", "fundings.json");
    n.start();
    const auto report = funding_report("1700000000999");
    const auto written_before = funding->written_bytes();
    const auto storm_end = steady_clock::now() + STORM_TIME;
    if (OPTIMISED) {
        for (auto now = steady_clock::now(); now < storm_end; now = steady_clock::now()) {
            if (funding->open_connections() == 0) {
                funding->wait_for_open(1, std::min<milliseconds>(100ms, millis(storm_end - now)));
                continue;
            }
            if (funding->unsent_texts() < 64) funding->push_repeated(report, 256);
            funding->wait_for_unsent_below(64, std::min<milliseconds>(100ms, millis(storm_end - now)));
        }
    } else {
        constexpr auto slice = static_cast<std::size_t>(PACED_FUNDING_REPORTS_PER_SECOND / (1s / STREAM_SLICE));
        Paced storm(STREAM_SLICE, [&] {
            if (funding->open_connections() > 0 && funding->unsent_texts() < PACED_FUNDING_REPORTS_PER_SECOND)
                funding->push_repeated(report, slice);
        });
        n.keep_watching(millis(storm_end - steady_clock::now()));
    }
    const auto reports = (funding->written_bytes() - written_before) / report.size();
    n.expect_streaming_core_unharmed("funding storm");
    const auto rewritten = rewrites.count();
    std::printf("%zu funding reports in %lld s: fundings.json rewritten %d times\n", reports,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(STORM_TIME).count()),
                rewritten);

    EXPECT_GT(reports, 0u);
    EXPECT_GE(rewritten, 1);
    EXPECT_LE(rewritten, FUNDINGS_REWRITES_PER_SECOND * std::chrono::duration<double>(STORM_TIME).count());
}

// ---- A browser's repeated requests ----

// A browser's unregister requests for an instance that is not registered change nothing: no rewrite
// (two allowed, for a write under way), and the instance list no more often than the supervision pass
// sends it. One list a request, the watcher got some hundreds a second.
constexpr int REGISTRY_REWRITES_LIMIT = 2;
constexpr double INSTANCE_LISTS_PER_SECOND = 3;
constexpr std::size_t INSTANCE_LISTS_IN_ANY_SECOND = 5;

TEST(Neighbours, AStormOfUnregisterRequestsChangesNothingAndHoldsNoCore) {
    Neighbourhood n;
    const Rewrites rewrites(n.deployment().root() / "dashboard", "registry.json");
    n.start();
    const auto storm_start = steady_clock::now();
    const auto until = storm_start + STORM_TIME;
    // A browser that sends faster than its records are handled may be cut: the storm goes on from a new one.
    std::size_t requests = 0, sessions = 0;
    while (steady_clock::now() < until) {
        auto requester = n.operator_browser();
        ASSERT_TRUE(requester);
        ++sessions;
        requester->start_repeating(bus_record_text(318, "browser", us_list({"nobody", "127.0.0.9"})));
        requester->wait_closed(millis(until - steady_clock::now()));
        requests += requester->stop_repeating();
    }
    const auto storm_end = steady_clock::now();
    n.expect_streaming_core_unharmed("unregister storm");

    const auto lists = n.list_arrivals(INSTANCE_LIST);
    std::size_t during = 0, most_in_a_second = 0;
    for (auto at = lists.begin(); at != lists.end(); ++at) {
        if (*at < storm_start || *at > storm_end) continue;
        ++during;
        const auto within = std::find_if(at, lists.end(), [&](auto t) { return t >= *at + 1s; }) - at;
        most_in_a_second = std::max(most_in_a_second, static_cast<std::size_t>(within));
    }
    const auto seconds = seconds_between(storm_start, storm_end);
    std::printf(
        "%zu unregister requests in %.1f s from %zu sessions: registry.json rewritten %d times; %zu instance lists "
        "(%.1f a second, %zu at most in one second)\n",
        requests, seconds, sessions, rewrites.count(), during, static_cast<double>(during) / seconds, most_in_a_second);

    EXPECT_GT(requests, 0u);
    EXPECT_LE(rewrites.count(), REGISTRY_REWRITES_LIMIT);
    EXPECT_LE(static_cast<double>(during) / seconds, INSTANCE_LISTS_PER_SECOND);
    EXPECT_LE(most_in_a_second, INSTANCE_LISTS_IN_ANY_SECOND);
}

// ---- A control host that never answers ----

// A control request waits for its host up to its own time-out (15 s); a request to another host goes
// out meanwhile, at once.
constexpr auto CONTROL_HANG = 15s;
constexpr auto OTHER_HOST_LIMIT = SANITIZED ? 5s : 1s;

TEST(Neighbours, AControlHostThatNeverAnswersHoldsOnlyItsOwnRequests) {
    const LoopbackAddress hung_address, answering_address;
    Neighbourhood n([&](TempDeployment&, json& registry) {
        registry.push_back(registry_record("hung-instance", hung_address.text(), free_port(), 6));
        registry.push_back(registry_record("answered-instance", answering_address.text(), free_port(), 6));
    });
    ControlStandIn hung(n.deployment().certificates(), hung_address.text());
    hung.reply_never();
    ControlStandIn answering(n.deployment().certificates(), answering_address.text());
    auto requester = n.operator_browser();
    ASSERT_TRUE(requester);
    n.start();

    requester->send(bus_record_text(315, "browser", us_list({"hung-instance", hung_address.text()})));
    const auto hung_request = hung.wait_for_request(0, 10s);
    ASSERT_TRUE(hung_request.has_value()) << n.process().output_tail();
    const auto hung_since = steady_clock::now();
    requester->send(bus_record_text(315, "browser", us_list({"answered-instance", answering_address.text()})));
    const auto other = answering.wait_for_request(0, CONTROL_HANG + 5s);
    const auto other_after = millis(steady_clock::now() - hung_since);
    n.keep_watching(CONTROL_HANG - std::min<steady_clock::duration>(steady_clock::now() - hung_since, CONTROL_HANG));
    n.expect_streaming_core_unharmed("hung control host");
    std::printf("a stop request to a host that never answers; the next one to another host went out %lld ms later\n",
                static_cast<long long>(other_after.count()));

    EXPECT_EQ(hung_request->target, "/stop");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->target, "/stop");
    EXPECT_EQ(other->body, R"({"id":"answered-instance"})");
    EXPECT_LE(other_after, OTHER_HOST_LIMIT);
}

// ---- Links whose peers stopped reading ----

// Instances unregistered one after another, each with a link whose peer stopped reading: its close is
// never answered. Each leaves the instance list within this time of its request.
constexpr int QUIET_INSTANCES = 10;
constexpr auto UNREGISTERED_LIMIT = SANITIZED ? 10s : 2s;

TEST(Neighbours, UnregisteredInstancesWhosePeersStoppedReadingLeaveTheListAtOnce) {
    std::vector<std::unique_ptr<CoreStandIn>> quiet;
    const auto quiet_id = [](int i) { return "quiet-" + std::to_string(i); };
    Neighbourhood n([&](TempDeployment& d, json& registry) {
        for (int i = 0; i < QUIET_INSTANCES; ++i) {
            quiet.push_back(std::make_unique<CoreStandIn>(core_options(d, 100 + i)));
            registry.push_back(registry_record(quiet_id(i), "127.0.0.1", quiet.back()->port()));
        }
    });
    for (auto& core : quiet) ASSERT_TRUE(core->wait_for_text(is_link_handshake, 20s)) << n.process().output_tail();
    ASSERT_TRUE(wait_for_instance_list(
        *n.watcher,
        [&](const json& list) {
            for (int i = 0; i < QUIET_INSTANCES; ++i) {
                if (listed(list, quiet_id(i)).value("status", 0) != 2) return false;
            }
            return true;
        },
        20s));
    for (auto& core : quiet) core->stop_reading();
    auto requester = n.operator_browser();
    ASSERT_TRUE(requester);
    // A stand-in that stops reading still has a read under way: a request to each core takes it, so that
    // nothing the dashboard sends later is read, its closing handshake included.
    for (int i = 0; i < QUIET_INSTANCES; ++i) {
        const auto before = quiet[i]->received().size();
        requester->send(bus_record_text(324, "browser", us_list({quiet_id(i), "127.0.0.1"})));
        ASSERT_TRUE(quiet[i]->wait_for_received_count(before + 1, 10s)) << n.process().output_tail();
    }
    n.start();

    const auto from = n.watcher->texts().size();
    std::vector<steady_clock::time_point> requested;
    for (int i = 0; i < QUIET_INSTANCES; ++i) {
        requested.push_back(steady_clock::now());
        requester->send(bus_record_text(318, "browser", us_list({quiet_id(i), "127.0.0.1"})));
    }
    const auto none_left = [&](const json& list) {
        for (int i = 0; i < QUIET_INSTANCES; ++i) {
            if (!listed(list, quiet_id(i)).is_null()) return false;
        }
        return true;
    };
    const auto gone = wait_for_listed_instances(*n.watcher, none_left, UNREGISTERED_LIMIT + 30s, from);
    // When each left: the first list after its request without it.
    std::vector<milliseconds> left_after(QUIET_INSTANCES, milliseconds::max());
    const auto timed = n.watcher->timed_texts();
    for (std::size_t t = from; t < timed.size(); ++t) {
        const auto payload = bus_payload(timed[t].text, INSTANCE_LIST);
        if (!payload) continue;
        const auto list = json::parse(*payload, nullptr, false);
        for (int i = 0; i < QUIET_INSTANCES; ++i) {
            if (left_after[i] == milliseconds::max() && listed(list, quiet_id(i)).is_null())
                left_after[i] = millis(timed[t].at - requested[i]);
        }
    }
    n.expect_streaming_core_unharmed("unregistered quiet links");
    const auto slowest = *std::max_element(left_after.begin(), left_after.end());
    std::printf("%d instances unregistered: the slowest left the list %lld ms after its request\n", QUIET_INSTANCES,
                slowest == milliseconds::max() ? -1LL : static_cast<long long>(slowest.count()));

    EXPECT_TRUE(gone.has_value());
    for (int i = 0; i < QUIET_INSTANCES; ++i) EXPECT_LE(left_after[i], UNREGISTERED_LIMIT) << quiet_id(i);
}

// ---- A huge fundings dump ----

// A core's dump of this many fundings, DUMP_ROW_FUNDINGS to a row. Counted by a scan of the rows for
// each funding, it held the bus worker for a minute. (The rows stay far fewer than the fundings table
// keeps, which is as many as its list to browsers takes: the report after the dump gets a row.)
constexpr int DUMP_FUNDINGS = SANITIZED ? 16'000 : 64'000;
constexpr int DUMP_ROW_FUNDINGS = 16;
// A report after the dump shows in the fundings content within this time: the dump is read and counted,
// the file written and the content list of some thousands of rows made (a Debug build took 2.7-4.5 s, and
// 17 s among other tests on half the cores they were run with, so it has more time; counted by a scan of
// the rows for each funding, the report took minutes).
constexpr auto REPORT_SHOWN_LIMIT = SANITIZED ? 20s : (OPTIMISED ? 2s : 25s);

TEST(Neighbours, AHugeFundingsDumpHoldsNoOtherCoreAndALaterReportShowsSoon) {
    std::unique_ptr<CoreStandIn> funding;
    Neighbourhood n([&](TempDeployment& d, json& registry) {
        funding = std::make_unique<CoreStandIn>(core_options(d, FUNDING_UNIT));
        registry.push_back(registry_record(FUNDING_ID, "127.0.0.1", funding->port()));
    });
    auto tasker = n.operator_browser();
    ASSERT_TRUE(tasker);
    ASSERT_TRUE(set_funding_task(*tasker, *funding, funding_task(DUMP_ROW_FUNDINGS))) << n.process().output_tail();
    tasker.reset();
    std::string dump = "[";
    for (int i = 0; i < DUMP_FUNDINGS; ++i) dump += "[" + std::to_string(1700000000000LL + i) + ",1,0,0],";
    dump.back() = ']';
    n.start();

    const auto from = n.watcher->texts().size();
    funding->push(bus_text(572, FUNDING_ID, dump));
    const std::string marker = "1700000999999";
    funding->push(funding_report(marker));
    ASSERT_TRUE(funding->wait_until_sent(30s));
    const auto sent = steady_clock::now();
    const int shown = n.watcher->wait_for_text(
        [&](const std::string& text) { return has_topic(text, FUNDINGS_CONTENT) && contains(text, marker); },
        REPORT_SHOWN_LIMIT + 60s, from);
    const auto shown_after = millis(steady_clock::now() - sent);
    n.keep_watching(STORM_TIME / 2 - std::min<steady_clock::duration>(steady_clock::now() - sent, STORM_TIME / 2));
    n.expect_streaming_core_unharmed("huge fundings dump");
    std::printf("a dump of %d fundings (%zu bytes), then a report: shown %lld ms after it was sent\n", DUMP_FUNDINGS,
                dump.size(), shown < 0 ? -1LL : static_cast<long long>(shown_after.count()));

    EXPECT_GE(shown, 0);
    EXPECT_LE(shown_after, REPORT_SHOWN_LIMIT);
}

// ---- A disk that stalls ----

bool registry_write_under_way(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".registry.json.tmp-", 0) == 0) return true;
    }
    return false;
}

// Every fsync of a file waits this long (a preloaded library). A registration's answer waits for the
// write that holds it, and no longer than the stall and a little more; the bus's handlers never wait for
// the disk meanwhile.
constexpr auto DISK_STALL = 10s;
constexpr auto ANSWER_MARGIN = SANITIZED ? 10s : 3s;

TEST(Neighbours, ADiskThatStallsHoldsOnlyTheAnswersThatWaitForIt) {
    std::map<std::string, std::string> environment{
        {"LD_PRELOAD", ZELTO_SLOW_FSYNC_LIBRARY},
        {"ZELTO_SLOW_FSYNC_MS", std::to_string(std::chrono::duration_cast<milliseconds>(DISK_STALL).count())}};
    // An AddressSanitizer build wants its runtime first among the preloaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) environment["TSAN_OPTIONS"] = tsan;
    std::unique_ptr<CoreStandIn> funding;
    std::unique_ptr<Rewrites> registry_rewrites;
    Neighbourhood n(
        [&](TempDeployment& d, json& registry) {
            registry_rewrites = std::make_unique<Rewrites>(d.root() / "dashboard", "registry.json");
            funding = std::make_unique<CoreStandIn>(core_options(d, FUNDING_UNIT));
            registry.push_back(registry_record(FUNDING_ID, "127.0.0.1", funding->port()));
            // The task is there from the start, so that setting it costs no rewrite here.
            d.write("dashboard/fundings.json",
                    R"({"data":null,"task":[{"fundings_a":1,"fundings_b":0,"fundings_c":0,"unit_id":21}]})");
        },
        environment);
    // A report counts once the dashboard knows the funding core's unit.
    ASSERT_TRUE(wait_for_instance_list(
        *n.watcher, [](const json& list) { return listed(list, FUNDING_ID).value("unit_id", 0) == FUNDING_UNIT; }, 20s))
        << n.process().output_tail();
    // Loading and the links' coming up rewrite nothing: the registration's write is the first.
    const auto folder = n.deployment().root() / "dashboard";
    EXPECT_EQ(registry_rewrites->count(), 0);
    EXPECT_FALSE(registry_write_under_way(folder));
    const int nowhere = free_port();
    n.start();

    const auto requested = steady_clock::now();
    // Posted on a client that waits longer than the stall for its answer.
    auto answer = std::async(std::launch::async, [&]() -> std::optional<HttpReply> {
        HttpsTestClient client("127.0.0.1", n.deployment().port(), n.deployment().certificates().ca_file());
        if (!client.send_raw(http_request_text("POST", "/register", false, registration("newcomer", nowhere))))
            return std::nullopt;
        return client.read_response(millis(DISK_STALL + ANSWER_MARGIN + 20s));
    });
    // The report comes once the registration's write has begun (its temporary file is there), so the
    // registration's answer waits for that write alone.
    EXPECT_TRUE(wait_until([&] { return registry_write_under_way(folder); }, 10s));
    funding->push(funding_report("1700000000999"));
    const bool answered = answer.wait_for(DISK_STALL + ANSWER_MARGIN + 20s) == std::future_status::ready;
    const auto answered_after = millis(steady_clock::now() - requested);
    // Both writes, one after the other, are watched through.
    n.keep_watching(2 * DISK_STALL + 1s -
                    std::min<steady_clock::duration>(steady_clock::now() - requested, 2 * DISK_STALL + 1s));
    n.expect_streaming_core_unharmed("disk stall");
    std::printf("stall of %lld ms: the registration was answered %lld ms after it was posted\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(DISK_STALL).count()),
                static_cast<long long>(answered_after.count()));

    ASSERT_TRUE(answered);
    const auto reply = answer.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, ACCEPTED);
    EXPECT_GE(answered_after, DISK_STALL - 500ms) << "answered before its write was on disk";
    EXPECT_LE(answered_after, DISK_STALL + ANSWER_MARGIN);
}

// ---- Registrations up to the cap ----

// The most instances the dashboard registers. Most are in the registry from the start, loaded as
// killed so that their links never start; the rest are registered from several connections at once.
constexpr int INSTANCE_CAP = 1'000;
// A sanitizer build registers about one a second on two busy cores (its HTTPS client in this process is
// instrumented too): it posts as many as the cap test does.
// An optimised build fills the registry: the streaming and the dropping core, then 998 more.
constexpr int CHURN_REGISTRATIONS = SANITIZED ? 20 : (OPTIMISED ? 998 : 300);
constexpr int CHURN_CONNECTIONS = 8;
// How long one registration may wait for its answer: a sanitizer build on two busy cores took up to 10 s.
constexpr auto CHURN_ANSWER_LIMIT = SANITIZED ? 30s : 10s;
// An optimised build registers 999 within 20 s; a Debug build, alone, 300 in 17 s, and more slowly when
// the machine is loaded.
constexpr auto CHURN_TIME_LIMIT = SANITIZED ? 60s : (OPTIMISED ? 20s : 40s);
// Each accepted registration is logged (one line; their number is bounded by the cap), and its new link
// logs its first attempt (a few lines, then it retries quietly): all of them may fall within one second.
constexpr double CHURN_LINES_PER_REGISTRATION = 8;
// A core whose link drops during the churn shows offline in an instance list within this time. Its report
// waits on the registry worker behind the registrations handed over before it; a ThreadSanitizer build on
// two busy cores makes about one a second (a Debug build some sixty), and showed it after 5-15 s.
constexpr auto OFFLINE_SHOWN_LIMIT = SANITIZED ? 25s : 3s;

std::vector<std::string> post_all(RunningDashboard& dashboard, const std::vector<std::string>& bodies,
                                  steady_clock::time_point deadline) {
    std::vector<std::string> answers;
    for (const auto& body : bodies) {
        if (steady_clock::now() >= deadline) break;
        std::optional<HttpReply> reply;
        try {
            reply = dashboard.post("/register", body, CHURN_ANSWER_LIMIT);
        } catch (const std::exception&) {
        }
        answers.push_back(reply ? reply->body : "");
    }
    return answers;
}

TEST(Neighbours, RegistrationsUpToTheCapHoldNoCoreAndADroppedLinkShowsAtOnce) {
    const int nowhere = free_port();
    const std::string dropping_id = "dropping-core";
    std::unique_ptr<CoreStandIn> dropping;
    constexpr int preloaded = INSTANCE_CAP - CHURN_REGISTRATIONS - 2;  // beside the streaming and dropping cores
    Neighbourhood n([&](TempDeployment& d, json& registry) {
        dropping = std::make_unique<CoreStandIn>(core_options(d, 22));
        registry.push_back(registry_record(dropping_id, "127.0.0.1", dropping->port()));
        for (int i = 0; i < preloaded; ++i)
            registry.push_back(registry_record("loaded-" + std::to_string(i), "127.0.0.1", nowhere, 6));
    });
    ASSERT_TRUE(dropping->wait_for_text(is_link_handshake, 20s));
    ASSERT_TRUE(wait_for_instance_list(
        *n.watcher, [&](const json& list) { return listed(list, dropping_id).value("status", 0) == 2; }, 20s));
    n.start();

    const auto start = steady_clock::now();
    std::vector<std::future<std::vector<std::string>>> parts;
    for (int c = 0; c < CHURN_CONNECTIONS; ++c) {
        std::vector<std::string> share;
        for (int i = c; i < CHURN_REGISTRATIONS; i += CHURN_CONNECTIONS)
            share.push_back(registration("posted-" + std::to_string(i), nowhere));
        parts.push_back(std::async(std::launch::async, post_all, std::ref(n.dashboard()), std::move(share),
                                   start + CHURN_TIME_LIMIT));
    }
    // A moment into the churn, the core's link drops, and its stand-in stays away.
    n.keep_watching(2s);
    const auto from = n.watcher->texts().size();
    const auto dropped_at = steady_clock::now();
    dropping.reset();
    const auto offline = wait_for_listed_instances(
        *n.watcher, [&](const json& list) { return listed(list, dropping_id).value("status", 0) == 1; },
        OFFLINE_SHOWN_LIMIT + 30s, from);
    const auto offline_after = millis(steady_clock::now() - dropped_at);

    std::size_t accepted = 0;
    for (auto& part : parts) {
        for (const auto& body : part.get()) accepted += body == ACCEPTED ? 1 : 0;
    }
    const auto took = seconds_between(start, steady_clock::now());
    const auto one_more = n.dashboard().post("/register", registration("one-too-many", nowhere), CHURN_ANSWER_LIMIT);
    n.expect_streaming_core_unharmed("registration churn",
                                     {CONSOLE_BYTES_PER_SECOND + 1024 * CHURN_REGISTRATIONS,
                                      CONSOLE_LINES_PER_SECOND + CHURN_LINES_PER_REGISTRATION * CHURN_REGISTRATIONS});
    std::printf(
        "%d instances loaded; %zu of %d registrations accepted in %.1f s; the dropped core showed offline %lld ms "
        "after its link dropped\n",
        preloaded, accepted, CHURN_REGISTRATIONS, took, offline ? static_cast<long long>(offline_after.count()) : -1LL);

    EXPECT_EQ(accepted, static_cast<std::size_t>(CHURN_REGISTRATIONS));
    ASSERT_TRUE(one_more.has_value());
    EXPECT_EQ(json::parse(one_more->body, nullptr, false).value("done", true), false) << one_more->body;
    EXPECT_TRUE(offline.has_value());
    EXPECT_LE(offline_after, OFFLINE_SHOWN_LIMIT);
}

// ---- A core whose unit changes at each connection ----

// Registered instances that all lead to one core stand-in, which reports a new unit id at each
// connection and drops its connections every ROTATION_PERIOD. Units are bounded per core id (8) below
// the total (1000): these instances can take 800 places at most, and a core that comes later still gets
// its unit listed.
constexpr int ROTATING_INSTANCES = 100;
constexpr int UNITS_PER_CORE = 8;
constexpr std::size_t UNITS_IN_ALL = 1000;
constexpr auto ROTATION_PERIOD = 1500ms;
// The rotating instances take their places in this time (a link comes back a second after it drops).
constexpr auto ROTATION_FILL_LIMIT = SANITIZED ? 180s : 60s;
constexpr auto LATE_UNIT_LIMIT = SANITIZED ? 20s : 5s;
constexpr int LATE_UNIT = 77;
// The rotating instances' links come and go some seventy times a second, each connection logged as it
// comes up and goes down: those lines are throttled per kind like any other that outside input causes,
// so the console holds the usual bound. Unthrottled, a Debug build printed some 1,700-2,240 lines and
// 140-160 KB a second.

TEST(Neighbours, ACoreWhoseUnitChangesAtEachConnectionLeavesPlacesForOtherCores) {
    std::unique_ptr<CoreStandIn> rotating;
    const int late_port = free_port();
    std::atomic<int> next_unit{1000};
    Neighbourhood n([&](TempDeployment& d, json& registry) {
        auto options = core_options(d);
        // The greeting leaves the unit out: each connection's comes with the answer to the handshake.
        options.greeting = std::vector<std::string>{};
        options.answer_ready = false;
        rotating = std::make_unique<CoreStandIn>(options);
        rotating->set_responder([&](const std::string& text) -> std::vector<std::string> {
            if (!is_link_handshake(text)) return {};
            return {ipn_text(1, us_list({"2", "ROTATING", "1", "", ""})), ipn_text(5, std::to_string(next_unit++)),
                    ipn_text(31406, "tpl"), ipn_text(2, "")};
        });
        for (int i = 0; i < ROTATING_INSTANCES; ++i)
            registry.push_back(registry_record("rotating-" + std::to_string(i), "127.0.0.1", rotating->port()));
        registry.push_back(registry_record("late-core", "127.0.0.1", late_port));
    });
    Paced dropper(millis(ROTATION_PERIOD), [&] { rotating->drop_connections(); });
    n.start();

    // The rotating instances report more unit ids than there are places in all, and take theirs.
    const std::size_t places = ROTATING_INSTANCES * UNITS_PER_CORE;
    ASSERT_TRUE(wait_until([&] { return next_unit - 1000 > static_cast<int>(UNITS_IN_ALL + ROTATING_INSTANCES); },
                           ROTATION_FILL_LIMIT))
        << next_unit - 1000 << " unit ids reported\n"
        << n.process().output_tail();
    // Each pass makes at most one unit per rotating instance, of the unit id it reports at that moment.
    const auto filled = wait_for_unit_list(
        *n.watcher, [&](const json& list) { return list.is_array() && list.size() >= places; }, SANITIZED ? 120s : 20s,
        n.watcher->texts().size());
    ASSERT_TRUE(filled.has_value()) << n.process().output_tail();

    // The late core comes: its link is up within a second, and its unit is listed soon after.
    auto late_options = core_options(n.deployment(), LATE_UNIT, static_cast<unsigned short>(late_port));
    late_options.greeting->push_back(ipn_text(31406, "tpl-late"));
    CoreStandIn late(late_options);
    ASSERT_TRUE(late.wait_for_open(1, 10s)) << n.process().output_tail();
    const auto connected = steady_clock::now();
    const auto from = n.watcher->texts().size();
    const auto listed_late = wait_for_unit_list(
        *n.watcher,
        [](const json& list) {
            return list.is_array() && std::any_of(list.begin(), list.end(), [](const json& u) {
                       return u.is_object() && u.value("unit_id", 0) == LATE_UNIT;
                   });
        },
        LATE_UNIT_LIMIT + 10s, from);
    const auto listed_after = millis(steady_clock::now() - connected);
    dropper.stop();
    const auto last = wait_for_unit_list(
        *n.watcher, [](const json& list) { return list.is_array(); }, 5s, n.watcher->texts().size());
    n.expect_streaming_core_unharmed("unit rotation");
    std::printf(
        "%d unit ids reported by %d instances; %zu units listed; the late core's unit listed %lld ms after "
        "its link came up\n",
        next_unit.load() - 1000, ROTATING_INSTANCES, last ? last->list.size() : 0,
        listed_late ? static_cast<long long>(listed_after.count()) : -1LL);

    EXPECT_TRUE(listed_late.has_value());
    EXPECT_LE(listed_after, LATE_UNIT_LIMIT);
    ASSERT_TRUE(last.has_value());
    EXPECT_LE(last->list.size(), std::min(places + 2, UNITS_IN_ALL));
}

}  // namespace
