#include "dashboard/registration.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/routes.hpp"
#include "tests/dashboard/registry_fixture.hpp"
#include "tests/support/console_recorder.hpp"

namespace {

using namespace zelto::dashboard;

class RegistrationTest : public zelto::testing::DeploymentRootTest {
protected:
    RegistrationTest() : DeploymentRootTest(zelto::testing::without_certificates()) {}
};

// What the console wrote while `action` ran (the new records' links may write meanwhile).
std::string captured_output(const std::function<void()>& action) {
    zelto::testing::ConsoleRecorder console;
    action();
    return console.text();
}

TEST_F(RegistrationTest, RequestTable) {
    struct Case {
        const char* name;
        std::string body;
        std::string answer;  // "<parse>" when the answer's message is the JSON library's text
        std::string log;     // "" when nothing is logged
    };
    const std::string rejected = "Registration request REJECTED";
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
    };
    for (const auto& c : cases) {
        registration_answer answer;
        const auto output = captured_output([&] { answer = routine_register(c.body); });
        if (c.answer == "<parse>") {
            EXPECT_EQ(answer.body.rfind(R"({"done":false,"message":"[json.exception.parse_error.)", 0), 0u)
                << answer.body;
            EXPECT_NE(output.find(" ERROR "), std::string::npos) << output;
            EXPECT_NE(output.find("routine_register()"), std::string::npos) << output;
        } else {
            EXPECT_EQ(answer.body, c.answer) << c.name;
        }
        EXPECT_EQ(answer.json_content_type, c.body.empty()) << c.name;
        if (c.log.empty()) {
            EXPECT_EQ(output, "") << c.name;
        } else {
            EXPECT_NE(output.find(c.log), std::string::npos) << c.name << ": " << output;
        }
    }
    EXPECT_EQ(deployment_.read("dashboard/registry.json"),
              R"([{"host":"127.0.0.1","id":"c1","port":9001,"status":1,"type":2},)"
              R"({"host":"127.0.0.2","id":"c1","port":9001,"status":1,"type":2},)"
              R"({"host":"127.0.0.3","id":"a1","port":9100,"status":1,"type":3}])");
}

TEST_F(RegistrationTest, ParallelRegistrationsLeaveNoDuplicate) {
    std::vector<std::thread> threads;
    zelto::testing::ConsoleRecorder console;
    for (int t = 0; t < 50; ++t) {
        threads.emplace_back([t] {
            const auto id = "core-" + std::to_string(t % 10);  // five requests for each of ten instances
            routine_register(R"({"id":")" + id + R"(","host":"127.0.0.1","port":9001,"type":2})");
        });
    }
    for (auto& t : threads) t.join();
    const registry_view view;
    EXPECT_EQ(view->slaves.size(), 10u);
    const auto file = nlohmann::json::parse(deployment_.read("dashboard/registry.json"));
    EXPECT_EQ(file.size(), 10u);
    EXPECT_EQ(console.count("Registration request ACCEPTED"), 10u);
    EXPECT_EQ(console.count("Registration request REJECTED"), 40u);
}

// What take_over_registration answered, and the registry file as it was at that moment.
struct taken_answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<zelto::ipn::HttpResponse> response;
    std::string file_then;
    std::thread::id thread;

    std::function<void(zelto::ipn::HttpResponse)> callback(const zelto::testing::TempDeployment& deployment) {
        return [this, &deployment](zelto::ipn::HttpResponse r) {
            std::lock_guard lock(mutex);
            file_then = deployment.exists("dashboard/registry.json") ? deployment.read("dashboard/registry.json") : "";
            thread = std::this_thread::get_id();
            response = std::move(r);
            changed.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return response.has_value(); });
    }
    bool given() {
        std::lock_guard lock(mutex);
        return response.has_value();
    }
};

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
        EXPECT_EQ(answer.given(), c.taken);
        if (c.taken) {
            EXPECT_EQ(answer.response->body, c.answer);
        }
    }
}

}  // namespace
