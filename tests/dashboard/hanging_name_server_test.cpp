// Whole-program test of a name server that never answers: the dashboard binary with a preloaded
// getaddrinfo that hangs for every name under ".hang.test" (and notes each such call in a file). Links
// to those names wait for their look-ups, each within its connect time-out, and try again; the look-ups
// are shared per host name whatever the port, and bounded in number, so the process's threads stay
// within a bound however many such records are registered, and every other link, registration and list
// goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "framework/ipn/name_lookups.hpp"
#include "tests/support/core_stand_in.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::testing;
using nlohmann::json;
using steady_clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// ---- Thresholds ----

// Records at one name that never answers, each with a port of its own; then as many names of their own.
constexpr int RECORDS_AT_ONE_NAME = 300;
constexpr int NAMES = 300;
const std::string SHARED_NAME = "shared.hang.test";
constexpr int FIRST_PORT = 20000;
constexpr int REGISTRANTS = 4;  // connections that register at once
// The look-ups that may hang at once: the bound on look-ups in flight.
constexpr int LOOK_UPS = static_cast<int>(zelto::ipn::NameLookups::MOST_THREADS);
// Threads the process may have over what it had with one link up, besides the look-ups': what else a
// burst of registrations and links may start for a while. Shared per host and port only and unbounded,
// the look-ups cost 308 more threads after the first 300 registrations and 608 after the next 300.
constexpr int OTHER_THREADS = 8;
// A link waits for its name for its connect time-out (10 s), reports that it gave up, and tries again.
constexpr auto TIMED_OUT_WITHIN = 40s;
const std::string TIMED_OUT = "Host name lookup timed out after 10000 ms";
// How long one registration may wait for its answer (see the hostile outsiders' tests).
constexpr auto ANSWER_TIME_LIMIT = SANITIZED ? 30s : 10s;
// The instance list is published each second; under load a pass may come late, but never this late.
constexpr auto LIST_GAP_LIMIT = SANITIZED ? 5s : 3s;
const std::string ACCEPTED = R"({"done":true})";
const std::string FS = "\x1C";

// ---- Helpers ----

std::string registration(const std::string& id, const std::string& host, int port) {
    return json{{"id", id}, {"host", host}, {"port", port}, {"type", 2}}.dump();
}

// Posts `bodies` to "/register" from REGISTRANTS connections at once; the answers' bodies ("" where none
// came).
std::vector<std::string> register_all(RunningDashboard& dashboard, const std::vector<std::string>& bodies) {
    std::vector<std::future<std::vector<std::string>>> parts;
    for (int c = 0; c < REGISTRANTS; ++c) {
        parts.push_back(std::async(std::launch::async, [&dashboard, &bodies, c] {
            std::vector<std::string> answers;
            for (std::size_t i = c; i < bodies.size(); i += REGISTRANTS) {
                std::optional<HttpReply> reply;
                try {
                    reply = dashboard.post("/register", bodies[i], ANSWER_TIME_LIMIT);
                } catch (const std::exception&) {
                }
                answers.push_back(reply ? reply->body : "");
            }
            return answers;
        }));
    }
    std::vector<std::string> answers;
    for (auto& part : parts) {
        for (auto& answer : part.get()) answers.push_back(std::move(answer));
    }
    return answers;
}

// The names whose look-ups hang, as the preloaded library noted them, one a call.
std::vector<std::string> hanging_calls(const std::filesystem::path& log) {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

// Samples the thread count of a process every 20 ms until it ends, and keeps the highest.
class ThreadMeter {
public:
    explicit ThreadMeter(pid_t pid) : pid_(pid), sampler_([this] { sample_loop(); }) {}
    ~ThreadMeter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        sampler_.join();
    }
    int peak() const { return peak_; }

private:
    void sample_loop() {
        std::unique_lock lock(mutex_);
        while (!stop_.wait_for(lock, 20ms, [this] { return stopping_; }))
            peak_ = std::max(peak_.load(), process_thread_count(pid_));
    }

    const pid_t pid_;
    std::atomic<int> peak_{0};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread sampler_;
};

// A file name of its own in the temporary folder; the file is removed at the end.
class TempFile {
public:
    TempFile()
        : path_(std::filesystem::temp_directory_path() /
                ("zelto-hanging-lookups-" + std::to_string(::getpid()) + "-" +
                 std::to_string(steady_clock::now().time_since_epoch().count()))) {}
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    const std::filesystem::path path_;
};

TEST(HangingNameServer, LookUpsThatNeverAnswerAreSharedPerNameAndBoundedInNumber) {
    const TempFile calls_file;
    const auto& log = calls_file.path();
    std::map<std::string, std::string> environment{{"LD_PRELOAD", ZELTO_HANGING_LOOKUP_LIBRARY},
                                                   {"ZELTO_HANGING_LOOKUP_LOG", log.string()}};
    // An AddressSanitizer build wants its runtime first among the preloaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    // A ThreadSanitizer build's suppressions: the links' handshakes share OpenSSL's certificate caches.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) environment["TSAN_OPTIONS"] = tsan;
    RunningDashboard dashboard([](TempDeployment&) {}, environment);
    const auto pid = dashboard.process().pid();
    auto browser = dashboard.browser();
    ASSERT_TRUE(browser);

    CoreStandInOptions options;
    options.address = "127.0.0.1";
    options.certificates = dashboard.deployment().tls_dir();
    const auto handshake = [](const std::string& t) { return t.rfind("@1" + FS, 0) == 0; };

    // One link up first: what the process has then is the baseline.
    CoreStandIn first(options);
    ASSERT_EQ(dashboard.post("/register", registration("reachable-1", "127.0.0.1", first.port()))->body, ACCEPTED);
    ASSERT_TRUE(first.wait_for_text(handshake, 20s)) << dashboard.process().output_tail();
    const int before = process_thread_count(pid);
    ASSERT_GT(before, 0);
    const int bound = before + LOOK_UPS + OTHER_THREADS;
    ThreadMeter meter(pid);
    const auto start = steady_clock::now();

    // One name with many ports: one look-up.
    std::vector<std::string> bodies;
    for (int i = 0; i < RECORDS_AT_ONE_NAME; ++i)
        bodies.push_back(registration("port-" + std::to_string(i), SHARED_NAME, FIRST_PORT + i));
    auto answers = register_all(dashboard, bodies);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), ACCEPTED), RECORDS_AT_ONE_NAME);
    ASSERT_TRUE(wait_until([&] { return !hanging_calls(log).empty(); }, 20s));
    const int after_one_name = process_thread_count(pid);

    // Many names: at most LOOK_UPS look-ups hang at once, the one of the shared name among them.
    bodies.clear();
    for (int i = 0; i < NAMES; ++i)
        bodies.push_back(registration("name-" + std::to_string(i), "n" + std::to_string(i) + ".hang.test", FIRST_PORT));
    answers = register_all(dashboard, bodies);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), ACCEPTED), NAMES);
    ASSERT_TRUE(wait_until([&] { return hanging_calls(log).size() >= static_cast<std::size_t>(LOOK_UPS); }, 20s))
        << hanging_calls(log).size() << " look-ups hang";
    const int after_names = process_thread_count(pid);

    // The links give up after their connect time-out and try again; those that waited in the queue ask
    // for their names again, and the look-ups that hang still hold their places.
    EXPECT_TRUE(dashboard.process().wait_for(TIMED_OUT, TIMED_OUT_WITHIN)) << dashboard.process().output_tail();

    // The dashboard goes on: a reachable core registered now links, and the lists keep coming with every
    // record in them.
    CoreStandIn second(options);
    const auto reply =
        dashboard.post("/register", registration("reachable-2", "127.0.0.1", second.port()), ANSWER_TIME_LIMIT);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, ACCEPTED);
    EXPECT_TRUE(second.wait_for_text(handshake, 20s)) << dashboard.process().output_tail();
    const auto listed = wait_for_instance_list(
        *browser, [](const json& list) { return list.is_array() && list.size() == RECORDS_AT_ONE_NAME + NAMES + 2; },
        LIST_GAP_LIMIT + 10s);
    EXPECT_TRUE(listed.has_value());
    for (int i = 0; i < 3; ++i) {
        const auto from = browser->texts().size();
        EXPECT_GE(browser->wait_for_text([](const std::string& t) { return bus_payload(t, 308).has_value(); },
                                         LIST_GAP_LIMIT, from),
                  0)
            << "list " << i;
    }
    const int at_end = process_thread_count(pid);
    const auto calls = hanging_calls(log);
    const auto seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    std::printf(
        "threads: %d with one link, %d after %d records at one name, %d after %d names, %d at the end, "
        "%d at the peak (bound %d); %zu look-ups hang, %lld of the shared name; %.1f s\n",
        before, after_one_name, RECORDS_AT_ONE_NAME, after_names, NAMES, at_end, meter.peak(), bound, calls.size(),
        static_cast<long long>(std::count(calls.begin(), calls.end(), SHARED_NAME)), seconds);

    EXPECT_EQ(std::count(calls.begin(), calls.end(), SHARED_NAME), 1);
    // No name's look-up started twice, and no more of them started than the bound allows: none of them
    // ever returns, so no place came free.
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), calls.size());
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(LOOK_UPS));
    EXPECT_LE(meter.peak(), bound);
    EXPECT_LE(at_end, bound);
    const auto output = dashboard.process().output();
    EXPECT_EQ(output.find("WARNING: ThreadSanitizer"), std::string::npos) << dashboard.process().output_tail();
}

}  // namespace
