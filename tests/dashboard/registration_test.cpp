/*
 * Exercises the dashboard's registration path: `routine_register` reads a JSON request body,
 * checks its id, host, port and type, and answers with a `{"done":...}` body. It logs ACCEPTED or
 * REJECTED through a `report_throttle` and rewrites dashboard/registry.json. Each test runs
 * against a temporary deployment with an emptied registry and inspects the registry through
 * `registry_view`, which holds the registry lock while it lives. The tests cover the request
 * checks in sequence on one registry, concurrent requests against the duplicate rule and the
 * instance cap, throttling of refusal reports, bounded console quoting of parse errors, and
 * `take_over_registration` handing /register requests to another thread.
 */
#include "dashboard/registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/routes.hpp"
#include "framework/common/report_throttle.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::dashboard;

// Uses a deployment without the test certificates, since these tests open no TLS link.
class RegistrationTest : public zelto::testing::DeploymentRootTest {
protected:
    RegistrationTest() : DeploymentRootTest(zelto::testing::without_certificates()) {}
};

// What the console wrote while `action` ran (the new records' links may write meanwhile).
std::string captured_output(const std::function<void()>& action) {
    // The recorder exists only while `action` runs, so the returned text holds just what was
    // written in that span.
    zelto::testing::ConsoleRecorder console;
    action();
    return console.text();
}

// A throttle that holds nothing back within these tests: every report is printed.
class unthrottled : public zelto::commons::report_throttle {
public:
    // An allowance of a million reports is far above the few dozen any test here sends, so no
    // refusal is held back.
    unthrottled() : report_throttle(1000000) {}
};

// The cases run in order against one registry, so later cases depend on earlier ones. "duplicate"
// is refused only because "accepted" already registered c1 at 127.0.0.1. "same id, other host" is
// accepted because a record is matched on the id and host together.
TEST_F(RegistrationTest, RequestTable) {
    // The bound counts the id's decoded bytes, so this id is accepted although each quote is
    // written as a backslash and a quote in the request text, doubling its length there.
    const std::string quotes(INSTANCE_ID_LIMIT, '"');  // an id at its bound, twice as long in JSON
    // Builds the escaped form once, for the request body and for the expected registry file.
    const std::string escaped_quotes = [&] {
        std::string text;
        for (std::size_t i = 0; i < quotes.size(); ++i) text += "\\\"";
        return text;
    }();
    struct Case {
        const char* name;
        std::string body;
        std::string answer;  // "<parse>" when the answer's message is the JSON library's text
        std::string log;     // "" when nothing is logged
    };
    const std::string rejected = "Registration request REJECTED";
    // "not an object" gets the missing-ID message because an array has no "id" member. The port
    // bound is exceeded by 70000. The "extra" member of "accepted" is ignored rather than refused.
    const std::vector<Case> cases{
        {"empty", "", R"({"done":false,"message":"Empty request"})", ""},
        {"no id", R"({"host":"h","port":1,"type":2})",
         R"({"done":false,"message":"Request should contain an ID of application instance"})", rejected},
        {"no host", R"({"id":"c","port":1,"type":2})",
         R"({"done":false,"message":"Request should contain a host of application instance"})", rejected},
        {"no port", R"({"id":"c","host":"h","type":2})",
         R"({"done":false,"message":"Request should contain a port of application instance"})", rejected},
        {"no type", R"({"id":"c","host":"h","port":1})",
         R"({"done":false,"message":"Request should contain a type of application instance"})", rejected},
        {"not an object", R"([1,2])",
         R"({"done":false,"message":"Request should contain an ID of application instance"})", rejected},
        {"not JSON", "{id:", "<parse>", rejected},
        {"numeric id", R"({"id":5,"host":"h","port":1,"type":2})",
         R"({"done":false,"message":"Request should contain a valid ID of application instance"})", rejected},
        {"empty id", R"({"id":"","host":"h","port":1,"type":2})",
         R"({"done":false,"message":"Request should contain a valid ID of application instance"})", rejected},
        {"id over its bound",
         R"({"id":")" + std::string(INSTANCE_ID_LIMIT + 1, 'c') + R"(","host":"h","port":1,"type":2})",
         R"({"done":false,"message":"Request should contain a valid ID of application instance"})", rejected},
        {"host with a path", R"({"id":"c","host":"evil.org/x#","port":1,"type":2})",
         R"({"done":false,"message":"Request should contain a valid host of application instance"})", rejected},
        {"port as text", R"({"id":"c","host":"h","port":"1","type":2})",
         R"({"done":false,"message":"Request should contain a valid port of application instance"})", rejected},
        {"port out of range", R"({"id":"c","host":"h","port":70000,"type":2})",
         R"({"done":false,"message":"Request should contain a valid port of application instance"})", rejected},
        {"type as text", R"({"id":"c","host":"h","port":1,"type":"2"})",
         R"({"done":false,"message":"Request should contain a valid type of application instance"})", rejected},
        {"accepted", R"({"id":"c1","host":"127.0.0.1","port":9001,"type":2,"extra":true})", R"({"done":true})",
         "Registration request ACCEPTED"},
        {"duplicate", R"({"id":"c1","host":"127.0.0.1","port":9009,"type":2})",
         R"({"done":false,"message":"Instance with ID \"c1\" is already registered on this dashboard"})", rejected},
        {"same id, other host", R"({"id":"c1","host":"127.0.0.2","port":9001,"type":2})", R"({"done":true})",
         "Registration request ACCEPTED"},
        {"adapter", R"({"id":"a1","host":"127.0.0.3","port":9100,"type":3})", R"({"done":true})",
         "Registration request ACCEPTED"},
        {"id at its bound", R"({"id":")" + escaped_quotes + R"(","host":"127.0.0.4","port":9001,"type":2})",
         R"({"done":true})", "Registration request ACCEPTED"},
    };
    // One throttle serves every case, so its allowance covers the whole table.
    unthrottled reports;
    for (const auto& c : cases) {
        registration_answer answer;
        // `captured_output` takes a function returning nothing, so the answer is handed out
        // through the lambda's capture.
        const auto output = captured_output([&] { answer = routine_register(c.body, reports); });
        // A body the JSON reader rejects is answered with the reader's own message. It also prints
        // an ERROR block that names `routine_register()` as the place it was caught.
        if (c.answer == "<parse>") {
            EXPECT_EQ(answer.body.rfind(R"({"done":false,"message":"[json.exception.parse_error.)", 0), 0u)
                << answer.body;
            EXPECT_NE(output.find(" ERROR "), std::string::npos) << output;
            EXPECT_NE(output.find("routine_register()"), std::string::npos) << output;
        } else {
            EXPECT_EQ(answer.body, c.answer) << c.name;
        }
        EXPECT_EQ(answer.json_content_type, c.body.empty()) << c.name;
        // Only the empty body logs nothing at all. Every other case must print its accept or
        // reject line.
        if (c.log.empty()) {
            EXPECT_EQ(output, "") << c.name;
        } else {
            EXPECT_NE(output.find(c.log), std::string::npos) << c.name << ": " << output;
        }
    }
    // The file is compact, with each record's keys in sorted order. Cores come before adapters, so
    // "a1" (type 3) is last although it was registered before the quoted id. Every new record is
    // stored with status 1.
    EXPECT_EQ(deployment_.read("dashboard/registry.json"),
              R"([{"host":"127.0.0.1","id":"c1","port":9001,"status":1,"type":2},)"
              R"({"host":"127.0.0.2","id":"c1","port":9001,"status":1,"type":2},)"
              R"({"host":"127.0.0.4","id":")" +
                  escaped_quotes +
                  R"(","port":9001,"status":1,"type":2},)"
                  R"({"host":"127.0.0.3","id":"a1","port":9100,"status":1,"type":3}])");
}

// Fifty threads race over ten ids, five requests each. Exactly one request per id may be accepted,
// giving 10 ACCEPTED and 40 REJECTED lines. This holds only if the duplicate check and the
// insertion never interleave between threads.
TEST_F(RegistrationTest, ParallelRegistrationsLeaveNoDuplicate) {
    std::vector<std::thread> threads;
    zelto::testing::ConsoleRecorder console;
    unthrottled reports;
    for (int t = 0; t < 50; ++t) {
        threads.emplace_back([t, &reports] {
            const auto id = "core-" + std::to_string(t % 10);  // five requests for each of ten instances
            routine_register(R"({"id":")" + id + R"(","host":"127.0.0.1","port":9001,"type":2})", reports);
        });
    }
    for (auto& t : threads) t.join();
    // Read after every thread is joined, so no registration is still in flight.
    const registry_view view;
    EXPECT_EQ(view->slaves.size(), 10u);
    // The file must also hold ten records, so no concurrent rewrite may be lost or hold a
    // duplicate.
    const auto file = nlohmann::json::parse(deployment_.read("dashboard/registry.json"));
    EXPECT_EQ(file.size(), 10u);
    EXPECT_EQ(console.count("Registration request ACCEPTED"), 10u);
    EXPECT_EQ(console.count("Registration request REJECTED"), 40u);
}

// Registers `count` records straight into the registry, every tenth an adapter: cores, other programs
// and adapters count alike. Two records, each listed as often as needed (the registry takes duplicates
// as they stand), with links that never run.
void fill_registry(std::size_t count) {
    // Both records are shared by every slot they fill. The adapter is made with a null
    // configuration.
    const auto core = make_slave("filler-core", "127.0.0.1", 9001, zelto::application::CORE);
    const auto adapter = make_adapter_slave(nullptr, "filler-adapter", "127.0.0.1", 9100);
    // The view is held across the loop. These pushes bypass `routine_register`, so nothing is
    // checked, logged or written to disk.
    registry_view view;
    for (std::size_t i = 0; i < count; ++i) {
        // For a count of 997, indices 9, 19, … 989 become adapters: 99 adapters and 898 cores.
        if (i % 10 == 9) {
            view->adapters.push_back(adapter);
        } else {
            view->slaves.push_back(core);
        }
    }
}

// Links are switched off while these tests run, so a thousand filler records never try to connect.
class RegistrationCap : public RegistrationTest {
protected:
    void SetUp() override {
        RegistrationTest::SetUp();
        set_links_enabled(false);
    }
    void TearDown() override {
        RegistrationTest::TearDown();
        // Links are switched back on only after the base teardown has emptied the registry.
        set_links_enabled(true);
    }
};

// The message states the count of 1000, which is why the cap test asserts `INSTANCE_LIMIT` first.
const std::string FULL = R"({"done":false,"message":"The dashboard holds 1000 instances, the most it takes: )"
                         R"(unregister one first"})";

// With 997 records filled, 20 concurrent requests with distinct ids compete for the 3 free places.
// Exactly 3 must get `{"done":true}` and the other 17 the full answer, whatever their order.
TEST_F(RegistrationCap, ParallelRequestsNeverPassTheCap) {
    ASSERT_EQ(INSTANCE_LIMIT, 1000u);
    fill_registry(INSTANCE_LIMIT - 3);
    unthrottled reports;
    zelto::testing::ConsoleRecorder console;
    std::vector<std::string> answers(20);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < answers.size(); ++t) {
        threads.emplace_back([t, &answers, &reports] {
            // Requests 0, 3, … 18 are adapters (7 of them) and the other 13 are cores. The cap
            // counts both kinds together.
            const auto type = t % 3 == 0 ? 3 : 2;  // cores and adapters alike
            answers[t] =
                routine_register(R"({"id":"late-)" + std::to_string(t) + R"(","host":"127.0.0.1","port":9001,"type":)" +
                                     std::to_string(type) + "}",
                                 reports)
                    .body;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), R"({"done":true})"), 3);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), FULL), 17);
    EXPECT_EQ(console.count("Registration request ACCEPTED"), 3u);
    EXPECT_EQ(console.count("Registration request REJECTED"), 17u);
    {
        const registry_view view;
        // The scope releases the view before the file is read below.
        EXPECT_EQ(view->slaves.size() + view->adapters.size(), INSTANCE_LIMIT);
    }
    EXPECT_EQ(nlohmann::json::parse(deployment_.read("dashboard/registry.json")).size(), INSTANCE_LIMIT);
}

// A full registry answers an already registered id with the duplicate message, not the full one.
// Removing one record frees exactly one place.
TEST_F(RegistrationCap, AFullRegistryStillSaysWhatIsRegisteredAndTakesOneAfterAnUnregistration) {
    fill_registry(INSTANCE_LIMIT);
    unthrottled reports;
    const struct {
        const char* body;
        std::string answer;
    } cases[] = {
        {R"({"id":"one-more","host":"127.0.0.1","port":9001,"type":2})", FULL},
        {R"({"id":"one-more","host":"127.0.0.1","port":9001,"type":3})", FULL},
        {R"({"id":"filler-core","host":"127.0.0.1","port":9001,"type":2})",
         R"({"done":false,"message":"Instance with ID \"filler-core\" is already registered on this dashboard"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(routine_register(c.body, reports).body, c.answer) << c.body;
    {
        registry_view view;
        // The record is moved into `retire` before its now-empty slot is erased, which leaves 999
        // records.
        view.retire(std::move(view->slaves.front()));
        view->slaves.erase(view->slaves.begin());
    }
    // This takes the freed place, bringing the count back to 1000, so the next distinct id is
    // refused as full.
    EXPECT_EQ(routine_register(cases[0].body, reports).body, R"({"done":true})");
    EXPECT_EQ(routine_register(R"({"id":"two-more","host":"127.0.0.1","port":9001,"type":2})", reports).body, FULL);
}

// Two throttles are tried: an allowance of 0 holds every refusal back, and a million tells each
// one. An unreadable body prints an error block and a REJECTED line, while an incomplete one
// prints the line alone. For ten refusals of each sort, both parts appear together or not at all.
TEST_F(RegistrationTest, ARefusalsErrorBlockAndLineArePrintedOrHeldBackTogether) {
    const auto no_summary = [](const std::string&, std::size_t) {};
    const struct {
        const char* name;
        std::size_t allowance;
        std::size_t told;  // of ten refusals of each sort
    } cases[] = {{"every one held back", 0, 0}, {"every one told", 1000000, 10}};
    // Keeps counting across both cases, so the accepted ids `ok-0` to `ok-5` never repeat.
    int accepted = 0;
    for (const auto& c : cases) {
        zelto::commons::report_throttle reports(c.allowance, no_summary);
        zelto::testing::ConsoleRecorder console;
        for (int i = 0; i < 10; ++i) {
            routine_register("{id:" + std::to_string(i), reports);  // unreadable: an error block and the line
            routine_register(R"({"id":"c"})", reports);             // incomplete: the line alone
        }
        // The reader's error block names where it was caught (the links of the accepted records below
        // may print blocks of their own).
        EXPECT_EQ(console.count("routine_register()"), c.told) << c.name;
        EXPECT_EQ(console.count("Registration request REJECTED"), 2 * c.told) << c.name;
        // Accepted registrations are logged whatever the throttle holds back.
        for (int i = 0; i < 3; ++i) {
            routine_register(R"({"id":"ok-)" + std::to_string(accepted++) +
                                 R"(","host":"127.0.0.1","port":9001,"type":2})",
                             reports);
        }
        // Three accepted registrations are logged even under the allowance of 0.
        EXPECT_EQ(console.count("Registration request ACCEPTED"), 3u) << c.name;
    }
}

// An allowance of 1 tells the first refusal and holds back the next three. Those three are
// reported to the summary callback under the single kind `REFUSED_REGISTRATION`, although their
// causes are a parse error, a missing field, an invalid id and a duplicate.
TEST_F(RegistrationTest, EveryRefusalIsOfOneKind) {
    std::map<std::string, std::size_t> summarised;  // written on this thread, by allow and flush
    zelto::commons::report_throttle reports(1, [&summarised](const std::string& kind, std::size_t held_back) {
        summarised[kind] += held_back;
    });
    unthrottled untold;
    // Registered through another throttle, so the counting throttle sees only the four refusals.
    // This registration makes the fourth body a duplicate.
    routine_register(R"({"id":"c1","host":"127.0.0.1","port":9001,"type":2})", untold);
    zelto::testing::ConsoleRecorder console;
    // Four refusals for four reasons, within a second: the first is told, the others are held back as
    // reports of the same kind.
    for (const char* body : {"{id:", R"({"id":"c"})", R"({"id":"","host":"h","port":1,"type":2})",
                             R"({"id":"c1","host":"127.0.0.1","port":9001,"type":2})"}) {
        EXPECT_EQ(nlohmann::json::parse(routine_register(body, reports).body)["done"], false) << body;
    }
    EXPECT_EQ(console.count("Registration request REJECTED"), 1u) << console.text();
    // Flushes repeatedly until the summary callback has added up the three held-back reports.
    EXPECT_TRUE(zelto::testing::wait_until([&] {
        reports.flush();
        return summarised[REFUSED_REGISTRATION] == 3;
    }));
    EXPECT_EQ(summarised.size(), 1u);
}

// A 100001-byte unterminated string makes the reader's message quote the whole input. The answer
// carries that message whole, while the console shows it cut short, ends it with the marker "...
// (N bytes)" giving the full length, and stays under 2000 bytes.
TEST_F(RegistrationTest, TheConsoleQuotesTheReadersErrorBoundedAndTheAnswerWhole) {
    // An unterminated string: the reader's text quotes all of it.
    const std::string unreadable = "\"" + std::string(100000, 'a');
    unthrottled reports;
    zelto::testing::ConsoleRecorder console;
    const auto answer = nlohmann::json::parse(routine_register(unreadable, reports).body);
    EXPECT_EQ(answer["done"], false);
    const auto message = answer["message"].get<std::string>();
    EXPECT_EQ(message.rfind("[json.exception.parse_error.", 0), 0u) << message.substr(0, 200);
    EXPECT_GT(message.size(), 100000u);
    EXPECT_EQ(console.count("routine_register()"), 1u);
    EXPECT_EQ(console.count("... (" + std::to_string(message.size()) + " bytes)"), 1u) << console.text();
    EXPECT_EQ(console.count(std::string(300, 'a')), 0u);
    EXPECT_LT(console.raw().size(), 2000u);
    EXPECT_EQ(console.count("Registration request REJECTED"), 1u);
}

// What take_over_registration answered, and the registry file as it was at that moment.
struct taken_answer {
    // Guards every field below. The callback may run on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<zelto::ipn::HttpResponse> response;
    std::string file_then;
    std::thread::id thread;

    // The returned callback captures `this` and `deployment` by reference, so both must outlive
    // it. It reads the registry file at the moment of answering, which lets a test check that the
    // write came before the answer.
    std::function<void(zelto::ipn::HttpResponse)> callback(const zelto::testing::TempDeployment& deployment) {
        return [this, &deployment](zelto::ipn::HttpResponse r) {
            std::lock_guard lock(mutex);
            file_then = deployment.exists("dashboard/registry.json") ? deployment.read("dashboard/registry.json") : "";
            thread = std::this_thread::get_id();
            response = std::move(r);
            changed.notify_all();
        };
    }
    // Waits at most ten seconds for an answer and returns false if none came.
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return response.has_value(); });
    }
    // Checks whether an answer was given without waiting for one.
    bool given() {
        std::lock_guard lock(mutex);
        return response.has_value();
    }
};

// While a view holds the registry lock, `take_over_registration` must still return at once, with
// the answer not yet given. The answer then comes from another thread once the lock is released,
// and the registry file already holds the new record when it is given.
TEST_F(RegistrationTest, TheServerThreadHandsARegistrationOverAndTheAnswerFollowsTheFile) {
    zelto::testing::ConsoleRecorder console;
    taken_answer answer;
    zelto::ipn::HttpRequest request;
    request.method = "POST";
    request.target = "/register";
    request.body = R"({"id":"core-late","host":"127.0.0.1","port":9001,"type":2})";
    {
        // The lock is held, as by a rewrite that waits for a stalling disk: the handler returns at once.
        const registry_view view;
        EXPECT_TRUE(take_over_registration(request, {}, answer.callback(deployment_)));
        EXPECT_FALSE(answer.given());
    }
    ASSERT_TRUE(answer.wait());
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_EQ(answer.response->body, R"({"done":true})");
    // On disk before the answer.
    EXPECT_NE(answer.file_then.find("core-late"), std::string::npos) << answer.file_then;
    EXPECT_EQ(console.count("Registration request ACCEPTED"), 1u);
}

// Refusals that need no registry are answered inside the call itself, even with the lock held.
// "/register?x=1" is still taken, so the query is ignored. "/index.html" and "/registered" are not
// taken, so the target must match exactly. An untaken request never reaches the callback.
TEST_F(RegistrationTest, ARefusedRegistrationIsAnsweredAtOnceAndOtherTargetsAreLeftAlone) {
    zelto::testing::ConsoleRecorder console;
    const struct {
        const char* target;
        const char* body;
        bool taken;
        const char* answer;
    } cases[] = {
        {"/register", "", true, R"({"done":false,"message":"Empty request"})"},
        {"/register?x=1", R"({"id":"c1"})", true,
         R"({"done":false,"message":"Request should contain a host of application instance"})"},
        {"/register", R"({"id":"c1","host":"a b","port":1,"type":2})", true,
         R"({"done":false,"message":"Request should contain a valid host of application instance"})"},
        {"/index.html", "", false, ""},
        {"/registered", "{}", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + std::string(" ") + c.body);
        taken_answer answer;
        zelto::ipn::HttpRequest request;
        request.method = "POST";
        request.target = c.target;
        request.body = c.body;
        // Held throughout: none of these needs the registry.
        const registry_view view;
        EXPECT_EQ(take_over_registration(request, {}, answer.callback(deployment_)), c.taken);
        // `given()` must already agree with `taken`, proving that a refusal is answered before the
        // call returns.
        EXPECT_EQ(answer.given(), c.taken);
        if (c.taken) {
            EXPECT_EQ(answer.response->body, c.answer);
        }
    }
}

}  // namespace
