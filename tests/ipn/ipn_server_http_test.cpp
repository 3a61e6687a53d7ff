// The server's request handling, without sockets: handle_request over plain request values, and
// the MIME table.
#include <gtest/gtest.h>

#include "framework/common/version.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "tests/support/console_recorder.hpp"

namespace {

using zelto::ipn::HttpRequest;
using zelto::ipn::HttpResponse;
using zelto::ipn::Server;

std::shared_ptr<zelto::InstanceConfiguration> configuration() {
    return std::make_shared<zelto::InstanceConfiguration>();
}

// Builds a request with only the method, target, keep-alive flag and version set; body and header
// fields stay as a default-constructed HttpRequest holds them. The tests write versions as 11 and
// 10.
HttpRequest request(const std::string& method, const std::string& target, bool keep_alive = true,
                    unsigned version = 11) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.keep_alive = keep_alive;
    r.version = version;
    return r;
}

// Selects what install() puts on a server: nothing, two GET handlers that both decline, three GET
// handlers of which the second answers, or a POST handler alone.
enum class Handlers { none, get_declines, get_answers, post };

// calls is captured by reference and must outlive every use of the handlers. Each handler appends
// "<label> <target>" (or "post <body>") when it runs, so a case can check both which handlers ran
// and in what order.
void install(Server& server, Handlers handlers, std::vector<std::string>& calls) {
    switch (handlers) {
        case Handlers::none: break;
        // Both return false, so the server runs out of GET handlers; the matching rows expect 404
        // with both calls recorded.
        case Handlers::get_declines:
            server.get_handlers.push_back([&calls](HttpRequest& r, HttpResponse&) {
                calls.push_back("first " + r.target);
                return false;
            });
            server.get_handlers.push_back([&calls](HttpRequest& r, HttpResponse&) {
                calls.push_back("second " + r.target);
                return false;
            });
            break;
        // The first declines and the second fills the response and returns true. The third records
        // "third" only if the server went on after a true return, and the expected calls {"first
        // /a", "second /a"} show it stops there.
        case Handlers::get_answers:
            server.get_handlers.push_back([&calls](HttpRequest& r, HttpResponse&) {
                calls.push_back("first " + r.target);
                return false;
            });
            server.get_handlers.push_back([&calls](HttpRequest& r, HttpResponse& response) {
                calls.push_back("second " + r.target);
                response.fields.set("Content-Type", Server::MIME_TYPE_JSON);
                response.body = "{\"ok\":true}";
                return true;
            });
            server.get_handlers.push_back([&calls](HttpRequest& r, HttpResponse&) {
                calls.push_back("third " + r.target);
                return true;
            });
            break;
        case Handlers::post:
            // Answers "/register" and leaves every other request as the server prepared it.
            server.post_handler = [&calls](HttpRequest& r, HttpResponse& response) {
                calls.push_back("post " + r.body);
                if (r.target != "/register") return;
                response.fields.set("Content-Type", Server::MIME_TYPE_JSON);
                response.body = "{\"done\":true}";
            };
            break;
    }
}

TEST(IpnServerHandleRequest, AnswersByMethodTargetAndHandlers) {
    // One row per request shape: the status, body and Content-Type expected, whether the CORS
    // origin field and the preflight fields appear, and the handler calls in the order they were
    // made.
    struct Case {
        const char* name;
        HttpRequest request;
        Handlers handlers;
        unsigned status;
        std::string body;
        std::string content_type;  // "" when absent
        bool cors_origin;
        bool cors_preflight;
        std::vector<std::string> calls;
    };
    // Texts the server writes as the body of its own refusals, shared by several rows.
    const std::string no_get = "HTTP GET request handler is not available";
    const std::string no_post = "HTTP POST request handler is not available";
    const std::string illegal = "Illegal request target";
    const std::string unsupported = "Unsupported HTTP Method";
    // The only request with a body, so the "POST handled" row can check that the handler saw
    // r.body.
    auto post_request = request("POST", "/register");
    post_request.body = "{\"id\":\"x\"}";
    // OPTIONS is answered 200 with all three CORS fields and reaches no handler. A missing handler
    // gives 400 with a method-specific text, and a target no GET handler takes gives 404 with the
    // target HTML-escaped while handlers still see it raw. HEAD, PUT, "*", a ".." segment, an
    // empty target and an absolute-form target give 400 without the CORS origin and without
    // calling any handler.
    const std::vector<Case> cases{
        {"OPTIONS", request("OPTIONS", "/register"), Handlers::none, 200, "", "", true, true, {}},
        {"OPTIONS with handlers", request("OPTIONS", "/"), Handlers::get_answers, 200, "", "", true, true, {}},
        {"GET without handler",
         request("GET", "/index.html"),
         Handlers::none,
         400,
         no_get,
         "text/html",
         true,
         false,
         {}},
        {"GET with a POST handler only",
         request("GET", "/"),
         Handlers::post,
         400,
         no_get,
         "text/html",
         true,
         false,
         {}},
        {"POST without handler",
         request("POST", "/register"),
         Handlers::none,
         400,
         no_post,
         "text/html",
         true,
         false,
         {}},
        {"POST with GET handlers only",
         request("POST", "/register"),
         Handlers::get_answers,
         400,
         no_post,
         "text/html",
         true,
         false,
         {}},
        {"POST handled",
         post_request,
         Handlers::post,
         200,
         "{\"done\":true}",
         "application/json",
         true,
         false,
         {"post {\"id\":\"x\"}"}},
        {"POST that the handler leaves as prepared",
         request("POST", "/nothing"),
         Handlers::post,
         200,
         "",
         "",
         true,
         false,
         {"post "}},
        {"GET answered by the second handler",
         request("GET", "/a"),
         Handlers::get_answers,
         200,
         "{\"ok\":true}",
         "application/json",
         true,
         false,
         {"first /a", "second /a"}},
        {"GET that no handler answers",
         request("GET", "/x"),
         Handlers::get_declines,
         404,
         "File /x is not found on this server",
         "text/html",
         true,
         false,
         {"first /x", "second /x"}},
        {"404 escapes the target",
         request("GET", "/<script>alert(\"x\")</script>&'"),
         Handlers::get_declines,
         404,
         "File /&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39; is not found on this server",
         "text/html",
         true,
         false,
         {"first /<script>alert(\"x\")</script>&'", "second /<script>alert(\"x\")</script>&'"}},
        {"HEAD", request("HEAD", "/"), Handlers::get_answers, 400, "", "text/html", false, false, {}},
        {"PUT", request("PUT", "/x"), Handlers::post, 400, unsupported, "text/html", false, false, {}},
        {"asterisk", request("OPTIONS", "*"), Handlers::get_answers, 400, illegal, "text/html", false, false, {}},
        {"dot-dot", request("GET", "/a/../b"), Handlers::get_answers, 400, illegal, "text/html", false, false, {}},
        {"dot-dot at the end", request("POST", "/.."), Handlers::post, 400, illegal, "text/html", false, false, {}},
        {"empty target", request("GET", ""), Handlers::get_answers, 400, illegal, "text/html", false, false, {}},
        {"absolute form",
         request("GET", "http://127.0.0.1/"),
         Handlers::get_answers,
         400,
         illegal,
         "text/html",
         false,
         false,
         {}},
    };
    // c is taken by value, so the request handed to handle_request is a modifiable copy and the
    // const table stays as written.
    for (auto c : cases) {
        // A fresh server per row, so handlers installed for one row never run for another.
        Server server(zelto::application::DASHBOARD, 0, configuration());
        std::vector<std::string> calls;
        install(server, c.handlers, calls);
        const auto response = server.handle_request(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(response.fields.get("Content-Type"), c.content_type) << c.name;
        // An answer to HEAD names the length of the body it leaves out.
        const auto length = c.request.method == "HEAD" ? unsupported.size() : c.body.size();
        // For HEAD the field reads 23, the length of "Unsupported HTTP Method", while the body is
        // empty. For every other row it is the size of the expected body, so "{\"ok\":true}" gives
        // 11.
        EXPECT_EQ(response.fields.get("Content-Length"), std::to_string(length)) << c.name;
        // Every answer here carries the server name together with the version from
        // zelto::version::as_string().
        EXPECT_EQ(response.fields.get("Server"), "Zelto IPN Server version " + zelto::version::as_string()) << c.name;
        // The CORS origin "*" is present on every row except those refused for method or target.
        // Allow-Headers and Allow-Methods appear only on the OPTIONS answers. An absent field
        // reads back as "".
        EXPECT_EQ(response.fields.get("Access-Control-Allow-Origin"), c.cors_origin ? "*" : "") << c.name;
        EXPECT_EQ(response.fields.get("Access-Control-Allow-Headers"), c.cors_preflight ? "*" : "") << c.name;
        EXPECT_EQ(response.fields.get("Access-Control-Allow-Methods"), c.cors_preflight ? "*" : "") << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// No handler is installed, so every GET is answered 400, yet the response's version and keep_alive
// still follow the request in all four combinations.
TEST(IpnServerHandleRequest, CopiesVersionAndKeepAlive) {
    struct Case {
        unsigned version;
        bool keep_alive;
    };
    for (const auto c : {Case{11, true}, Case{11, false}, Case{10, true}, Case{10, false}}) {
        Server server(zelto::application::DASHBOARD, 0, configuration());
        auto r = request("GET", "/", c.keep_alive, c.version);
        const auto response = server.handle_request(r);
        EXPECT_EQ(response.version, c.version);
        EXPECT_EQ(response.keep_alive, c.keep_alive);
    }
}

// One server serves both methods, each handler throwing a different standard exception type. The
// recorder is created inside the loop, so each iteration sees only the report for its own request,
// and that report quotes the exception's message.
TEST(IpnServerHandleRequest, HandlerThatThrowsIsAnsweredWith500) {
    Server server(zelto::application::DASHBOARD, 0, configuration());
    server.get_handlers.push_back([](HttpRequest&, HttpResponse&) -> bool { throw std::runtime_error("boom"); });
    server.post_handler = [](HttpRequest&, HttpResponse&) { throw std::out_of_range("bad"); };
    for (const std::string method : {"GET", "POST"}) {
        auto r = request(method, "/x");
        zelto::testing::ConsoleRecorder console;
        const auto response = server.handle_request(r);
        const auto output = console.raw();
        EXPECT_EQ(response.status, 500u) << method;
        EXPECT_EQ(response.body, "Internal server error") << method;
        EXPECT_NE(output.find("UNHANDLED EXCEPTION"), std::string::npos) << output;
        EXPECT_NE(output.find(method == "GET" ? "boom" : "bad"), std::string::npos) << output;
    }
}

// Anyone who reaches the port may repeat a request that makes a handler fail: its reports are throttled
// (a few a second, the rest counted) and quote a bounded part of the failure.
TEST(IpnServerHandleRequest, FailingHandlersAreReportedThrottledAndBounded) {
    Server server(zelto::application::DASHBOARD, 0, configuration());
    // The 100,000-character message is far longer than a report may quote: no run of 300 'b's may
    // reach the console.
    server.post_handler = [](HttpRequest&, HttpResponse&) { throw std::runtime_error(std::string(100'000, 'b')); };
    zelto::testing::ConsoleRecorder console;
    const auto start = std::chrono::steady_clock::now();
    // Fifty requests in a tight loop; each must still be answered 500, whether or not its report
    // is printed.
    for (int i = 0; i < 50; ++i) {
        auto r = request("POST", "/x");
        EXPECT_EQ(server.handle_request(r).status, 500u);
    }
    // Elapsed time is truncated to whole seconds and the bound adds one. A run under a second
    // therefore allows at most 5 reports, and a run of 1.x seconds at most 10.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const auto output = console.raw();
    std::size_t blocks = 0;
    // Counts reports by their heading; searching again from at + 1 finds each occurrence once.
    for (auto at = output.find("UNHANDLED EXCEPTION"); at != std::string::npos;
         at = output.find("UNHANDLED EXCEPTION", at + 1))
        ++blocks;
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(blocks, 5u * static_cast<std::size_t>(seconds.count() + 1));
    EXPECT_EQ(output.find(std::string(300, 'b')), std::string::npos);
    // 8u << 10 is 8192 bytes. All output from the fifty failures, counted-but-unprinted ones
    // included, must stay below it.
    EXPECT_LT(output.size(), 8u << 10);
}

TEST(IpnServerHandleRequest, ASharedBodyIsAnsweredAsItIs) {
    // A handler may answer with bytes it shares with other answers (a kept file): the answer names
    // their length and holds the same bytes, not a copy.
    const auto shared = std::make_shared<const std::string>(std::string(70000, 'k'));
    // shared_body is the pointer given to the response, body the text set beside it, and expected
    // what content() must return.
    struct Case {
        std::string name;
        std::shared_ptr<const std::string> shared_body;
        std::string body;
        std::string expected;
    };
    // A non-null shared_body is sent even when body holds text, an empty shared string gives
    // length 0, and nullptr falls back to body.
    const std::vector<Case> cases{
        {"shared", shared, "", *shared},
        {"shared wins over text", shared, "ignored", *shared},
        {"empty shared", std::make_shared<const std::string>(), "", ""},
        {"text only", nullptr, "plain", "plain"},
    };
    for (const auto& c : cases) {
        Server server(zelto::application::DASHBOARD, 0, configuration());
        // c is captured by reference; it is an element of the const vector, which outlives the
        // server built in this iteration.
        server.get_handlers.push_back([&c](HttpRequest&, HttpResponse& response) {
            response.shared_body = c.shared_body;
            response.body = c.body;
            return true;
        });
        auto r = request("GET", "/file");
        const auto response = server.handle_request(r);
        EXPECT_EQ(response.status, 200u) << c.name;
        // Content-Length is computed from the same source as content(), so the 7 bytes of
        // "ignored" never count toward it when a shared body is set.
        EXPECT_EQ(response.content(), c.expected) << c.name;
        EXPECT_EQ(response.fields.get("Content-Length"), std::to_string(c.expected.size())) << c.name;
        if (c.shared_body) {
            // Equal addresses show content() returns a reference to the shared string itself. The
            // check is skipped when shared_body is null, since there is nothing to compare to.
            EXPECT_EQ(&response.content(), c.shared_body.get()) << c.name;
        }
    }
}

// construct_refusal_http_response is static and needs no server. Each refusal has keep_alive false
// so the connection ends after it. Its text/html body is 31 bytes for 431 and 22 bytes for 413,
// and Content-Length matches.
TEST(IpnServerHandleRequest, RefusalsCloseTheConnection) {
    struct Case {
        unsigned status;
        std::string body;
    };
    for (const auto& c : {Case{431, "Request header fields too large"}, Case{413, "Request body too large"}}) {
        const auto response = Server::construct_refusal_http_response(c.status);
        EXPECT_EQ(response.status, c.status);
        EXPECT_FALSE(response.keep_alive) << c.status;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.fields.get("Content-Type"), "text/html");
        EXPECT_EQ(response.fields.get("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(response.fields.get("Server"), "Zelto IPN Server version " + zelto::version::as_string());
    }
}

// The rows show an exact, case-sensitive match on the text after the last dot of the final path
// part. "index.HTML" and "photo.jpeg" fall back to text/plain, "archive.tar.gz" ends in "gz",
// "dir.js/file" has no dot in its last part, and ".json" also gets text/plain.
TEST(IpnServerMime, ByExactExtension) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"index.html", "text/html"},   {"app.js", "text/javascript"}, {"style.css", "text/css"},
        {"logo.svg", "image/svg+xml"}, {"icon.png", "image/png"},     {"a.json", "application/json"},
        {"table.csv", "text/csv"},     {"index.HTML", "text/plain"},  {"archive.tar.gz", "text/plain"},
        {"README", "text/plain"},      {"dir.js/file", "text/plain"}, {"/www/sub/x.css", "text/css"},
        {"photo.jpeg", "text/plain"},  {".json", "text/plain"},
    };
    // get_mime_type is static, so no server is built.
    for (const auto& [path, mime] : cases) EXPECT_EQ(Server::get_mime_type(path), mime) << path;
}

}  // namespace
