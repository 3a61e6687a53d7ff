#include "framework/common/http_post.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <curlpp/cURLpp.hpp>

#include "framework/common/exception.hpp"
#include "tests/support/control_stand_in.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelto::testing::ControlStandIn;

// The program's main makes libcurl's global initialisation before any thread; this test program
// has no main of its own, so it does it at load time.
const curlpp::Cleanup curl_global;

// Every failure's trace holds exactly this one entry.
const std::string LOCATION = "zelto::http::http_post_json()";
const std::vector<std::string> TRACE{LOCATION};
// Bounds each wait for the endpoint to record requests, so a lost request fails the test instead
// of hanging it.
constexpr auto DEADLINE = 5s;

// The endpoints listen on the fixed port 45000, so each gets a loopback address that no other test
// process holds.
using zelto::testing::LoopbackAddress;

// An address as a regular expression.
std::string pattern(const std::string& address) { return std::regex_replace(address, std::regex("\\."), "\\."); }

class HttpPost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder name carries the process id, so concurrent test processes write separate
        // certificate sets.
        folder_ = std::filesystem::temp_directory_path() / ("zt-http-post-" + std::to_string(::getpid()));
        trusted_ = zelto::testing::make_test_certificates(folder_ / "trusted");
        untrusted_ = zelto::testing::make_untrusted_certificates(folder_ / "untrusted");
        // Trust the test CA instead of the system store, as a test deployment does.
        ::setenv("SSL_CERT_FILE", trusted_.ca_file().c_str(), 1);
    }

    // Unsets the variable first so that nothing later in the process points at the removed CA
    // file.
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The members are inline statics, so one certificate set serves every test in the suite
    // without an out-of-class definition.
    static inline std::filesystem::path folder_;
    static inline zelto::testing::TestCertificates trusted_;
    static inline zelto::testing::TestCertificates untrusted_;
};

// Runs post_json and returns the zelto::exception it throws; fails the test when it returns.
std::optional<zelto::exception> failure_of(const std::string& url, const json& body,
                                           const zelto::http::PostOptions& options = {}) {
    // Only zelto::exception is caught. Any other exception propagates and fails the test, and a
    // normal return is recorded as a failure before nullopt is returned.
    try {
        const json reply = zelto::http::post_json(url, body, options);
        ADD_FAILURE() << "post_json returned " << reply.dump();
    } catch (const zelto::exception& e) {
        return e;
    }
    return std::nullopt;
}

// The status code never decides the outcome; the body does. An empty body fails even with 200, and
// JSON with 500 is still returned. Parse failures keep the reply in input_text. Depth 128 passes
// and 129 is refused, and comments or trailing text are refused.
TEST_F(HttpPost, RepliesAreReturnedWhateverTheStatusOrRefused) {
    const LoopbackAddress address;
    ControlStandIn endpoint(trusted_, address.text());
    struct Case {
        const char* name;
        std::function<void()> plan;
        std::optional<json> returned;  // nullopt: the call must fail
        std::string message;           // of the failure
        std::string input_text;        // of the failure
    };
    const std::vector<Case> cases{
        {"JSON object with 200",
         [&] {
             endpoint.reply_json({{"done", true}, {"message", "started"}});
         },
         json{{"done", true}, {"message", "started"}}, "", ""},
        {"JSON object with 500 is still the answer",
         [&] {
             endpoint.reply_json({{"error", "busy"}}, 500);
         },
         json{{"error", "busy"}}, "", ""},
        {"JSON scalar", [&] { endpoint.reply_text("42"); }, json(42), "", ""},
        {"empty body with 200", [&] { endpoint.reply_empty(); }, std::nullopt, "HTTP server returned empty response",
         ""},
        {"empty body with 404", [&] { endpoint.reply_empty(404); }, std::nullopt, "HTTP server returned empty response",
         ""},
        {"plain text", [&] { endpoint.reply_text("service unavailable", 503); }, std::nullopt,
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: 's'",
         "service unavailable"},
        {"comments are not allowed", [&] { endpoint.reply_text("/* ok */ {\"done\":true}"); }, std::nullopt,
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '/'",
         "/* ok */ {\"done\":true}"},
        {"nested 128 levels", [&] { endpoint.reply_text(std::string(128, '[') + std::string(128, ']')); },
         json::parse(std::string(128, '[') + std::string(128, ']')), "", ""},
        {"nested 129 levels", [&] { endpoint.reply_text(std::string(129, '[') + std::string(129, ']')); }, std::nullopt,
         "JSON value nested deeper than 128 levels", std::string(129, '[') + std::string(129, ']')},
        {"JSON followed by more text", [&] { endpoint.reply_text("{\"done\":true} ok"); }, std::nullopt,
         "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing value - "
         "invalid literal; last read: '\"done\":true} o'; expected end of input",
         "{\"done\":true} ok"},
    };
    // Counts requests so far: each case, failed or not, must reach the endpoint, and
    // wait_for_requests confirms it before the next plan changes the reply.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plan();
        const std::string url = endpoint.base_url() + "/start";
        if (c.returned) {
            EXPECT_EQ(zelto::http::post_json(url, json{{"id", "x"}}), *c.returned);
        } else {
            const auto e = failure_of(url, json{{"id", "x"}});
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(std::string(e->what()), c.message);
            EXPECT_EQ(e->input_text, c.input_text);
            EXPECT_EQ(e->trace, TRACE);
        }
        ++sent;
        EXPECT_TRUE(endpoint.wait_for_requests(sent, DEADLINE));
    }
    // The request count equals the case count, so no failure or 5xx status causes a retry.
    EXPECT_EQ(endpoint.requests().size(), cases.size());  // nothing is retried
}

// On the wire, keys are sorted in ascending order, there are no spaces and UTF-8 bytes are sent as
// they are. There is exactly one Content-Type header, Content-Length matches the body size, and
// Host includes port 45000.
TEST_F(HttpPost, SendsOneCompactJsonPostWithItsContentType) {
    const LoopbackAddress address;
    ControlStandIn endpoint(trusted_, address.text());
    struct Case {
        std::string path;
        json body;
        std::string wire;
    };
    const std::vector<Case> cases{
        {"/start", json{{"id", "Ab3xYz09"}}, R"({"id":"Ab3xYz09"})"},
        {"/kill", json{{"id", ""}}, R"({"id":""})"},
        // Keys in ascending order, no spaces, UTF-8 as it is.
        {"/restart", json{{"id", "b\xC3\xBC"}, {"extra", json::array({1, 2})}},
         "{\"extra\":[1,2],\"id\":\"b\xC3\xBC\"}"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zelto::http::post_json(endpoint.base_url() + c.path, c.body), json({{"done", true}}));
        // Fetches the i-th recorded request, which lines up with case i because each case sends
        // once.
        const auto seen = endpoint.wait_for_request(i, DEADLINE);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->method, "POST");
        EXPECT_EQ(seen->target, c.path);
        EXPECT_EQ(seen->body, c.wire);
        EXPECT_EQ(seen->header("Content-Type"), std::optional<std::string>("application/json"));
        EXPECT_EQ(seen->header_count("Content-Type"), 1u);
        EXPECT_EQ(seen->header("Content-Length"), std::optional<std::string>(std::to_string(c.wire.size())));
        EXPECT_EQ(seen->header("Host"), std::optional<std::string>(address.text() + ":45000"));
    }
}

// Transfer failures carry libcurl's own message and an empty input_text, since no reply text
// exists. pattern escapes the dots of an address for use in these expressions.
TEST_F(HttpPost, TransferFailuresCarryLibcurlsMessage) {
    const LoopbackAddress refused, untrusted_address, silent_address;
    const LoopbackAddress wrong_name_address(LoopbackAddress::Certificate::not_named);
    ControlStandIn untrusted(untrusted_, untrusted_address.text());
    ControlStandIn wrong_name(trusted_, wrong_name_address.text());
    ControlStandIn silent(trusted_, silent_address.text());
    // This endpoint accepts the request but never answers, so only a time-out can end the call.
    silent.reply_never();

    struct Case {
        const char* name;
        std::string url;
        std::string message;  // a regular expression: libcurl's texts carry elapsed times
        // Options list the connect time-out first and the total time-out second (see the defaults
        // test), so {5000ms, 300ms} limits the whole transfer to 300 ms.
        zelto::http::PostOptions options;
    };
    const std::vector<Case> cases{
        {"nothing listening",
         "https://" + refused.text() + ":45000/stop",
         "Failed to connect to " + pattern(refused.text()) + R"( port 45000 after \d+ ms: Couldn't connect to server)",
         {}},
        {"certificate of an unknown CA",
         untrusted.base_url() + "/stop",
         R"(SSL certificate problem: self-signed certificate in certificate chain)",
         {}},
        {"certificate for other names",
         wrong_name.base_url() + "/stop",
         "SSL: no alternative certificate subject name matches target host name '" +
             pattern(wrong_name_address.text()) + "'",
         {}},
        {"endpoint that never answers",
         silent.base_url() + "/stop",
         // 300 to 4999 ms: the injected limit ended it, not the default 15 s.
         R"(Operation timed out after ([3-9]\d\d|[1-4]\d\d\d) milliseconds with 0 bytes received)",
         {5000ms, 300ms}},
        {"no URL", "", R"(URL using bad/illegal format or missing URL)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = failure_of(c.url, json{{"id", "x"}}, c.options);
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(std::regex_match(e->what(), std::regex(c.message))) << e->what();
        EXPECT_EQ(e->input_text, "");
        EXPECT_EQ(e->trace, TRACE);
    }
    // The silent endpoint did get the request: the time-out ended a request that went unanswered.
    EXPECT_TRUE(silent.wait_for_requests(1, DEADLINE));
    // Both certificate failures ended the connection before either endpoint recorded a request.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(wrong_name.requests().empty());
}

TEST_F(HttpPost, BodyWithInvalidUtf8FailsBeforeAnythingIsSent) {
    const LoopbackAddress address;
    ControlStandIn endpoint(trusted_, address.text());
    // nlohmann::json throws type_error when it dumps invalid UTF-8, and that error reaches the
    // caller unwrapped rather than as a zelto::exception.
    EXPECT_THROW(zelto::http::post_json(endpoint.base_url() + "/start", json{{"id", "bad\xFF"}}), json::type_error);
    // A good request afterwards is the only one the endpoint sees.
    EXPECT_EQ(zelto::http::post_json(endpoint.base_url() + "/start", json{{"id", "good"}}), json({{"done", true}}));
    ASSERT_TRUE(endpoint.wait_for_requests(1, DEADLINE));
    const auto seen = endpoint.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"id":"good"})");
}

// Without options, connecting may take up to 5 s and the whole request up to 15 s.
TEST(HttpPostOptions, DefaultsAreFiveSecondsToConnectAndFifteenForTheWhole) {
    const zelto::http::PostOptions defaults;
    EXPECT_EQ(defaults.connect_timeout, 5000ms);
    EXPECT_EQ(defaults.timeout, 15000ms);
}

}  // namespace
