// The server on a loopback socket in this process: TLS versions, pipelining, keep-alive, body
// limit, start-up failures and the life cycle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/common/exception.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

namespace {

using namespace zelto::testing;
using zelto::ipn::HttpRequest;
using zelto::ipn::HttpResponse;
using zelto::ipn::Server;

// The server binds to this address, and every client in the fixture connects to it.
const std::string HOST = "127.0.0.1";

// SetUp builds the server on the temporary deployment's port, with TLS files from its certificates
// and one GET handler, but does not run it. Tests may add handlers or change limits first and then
// call start().
class LoopbackServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings are plain fields on the server and are read when run() is called; every test
        // changes them before start().
        server = std::make_unique<Server>(zelto::application::DASHBOARD, static_cast<unsigned short>(deployment.port()),
                                          std::make_shared<zelto::InstanceConfiguration>());
        server->bind_address = HOST;
        server->certificate_chain_file = deployment.certificates().chain_file().string();
        server->private_key_file = deployment.certificates().key_file().string();
        // Answers /echo/... with the target, declines everything else.
        server->get_handlers.push_back([](HttpRequest& request, HttpResponse& response) {
            // rfind with position 0 is a prefix test: it matches only at the start, so a target
            // such as "/x/echo/" is declined.
            if (request.target.rfind("/echo/", 0) != 0) return false;
            response.fields.set("Content-Type", Server::MIME_TYPE_PLAIN);
            response.body = request.target;
            return true;
        });
    }

    // The recorder lives only for this call, so started_output holds just what run() printed while
    // starting; later output goes to recorders the tests open themselves.
    void start() {
        ConsoleRecorder console;
        server->run();
        started_output = console.raw();
    }

    // Each call opens a new TLS connection that trusts the deployment's CA file. The unique_ptr
    // lets a test end the connection early by resetting it.
    std::unique_ptr<HttpsTestClient> client() {
        return std::make_unique<HttpsTestClient>(HOST, deployment.port(), deployment.certificates().ca_file());
    }

    // Declared before server, so it is built first and destroyed after it; the port and
    // certificate files stay in place for the server's whole life.
    TempDeployment deployment;
    std::unique_ptr<Server> server;
    std::string started_output;
};

TEST_F(LoopbackServer, ServesTls13AndRefusesTls12) {
    start();
    // The negotiated protocol is checked before any request. A round trip then shows the TLS 1.3
    // connection carries HTTP.
    HttpsTestClient tls13(HOST, deployment.port(), deployment.certificates().ca_file());
    EXPECT_EQ(tls13.protocol(), "TLSv1.3");
    ASSERT_TRUE(tls13.send_raw(http_request_text("GET", "/echo/1")));
    const auto reply = tls13.read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "/echo/1");

    // Opened before the refused handshake, so the server-side report of the refusal lands in this
    // recorder.
    ConsoleRecorder console;
    EXPECT_FALSE(tls_handshake_succeeds(HOST, deployment.port(), deployment.certificates().ca_file(),
                                        HttpsTestClient::Tls::v1_2_only));
    // The server still serves afterwards.
    EXPECT_TRUE(tls_handshake_succeeds(HOST, deployment.port(), deployment.certificates().ca_file(),
                                       HttpsTestClient::Tls::v1_3));
    // The refusal is reported from the server's thread, maybe after the client has given up.
    EXPECT_TRUE(console.wait_for("zelto::ipn::ServerHTTPSession::on_handshake()")) << console.text();
}

TEST_F(LoopbackServer, UpgradePipelinedBehindUnwrittenAnswersEndsTheConnection) {
    // Answers large enough to stay in flight while the client does not read.
    server->get_handlers.insert(server->get_handlers.begin(), [](HttpRequest& request, HttpResponse& response) {
        if (request.target != "/big") return false;
        // 16u << 20 is 16 MiB per answer.
        response.body.assign(16u << 20, 'x');
        return true;
    });
    start();
    // A WebSocket upgrade request with the fields its handshake needs. It is sent in the same
    // write behind two "/big" requests, so it arrives while their answers are still being written.
    // The server answers both and then closes instead of switching protocols.
    const std::string upgrade =
        http_request_text("GET", "/", true, "",
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n");
    {
        auto c = client();
        ASSERT_TRUE(c->send_raw(http_request_text("GET", "/big") + http_request_text("GET", "/big") + upgrade));
        for (int i = 0; i < 2; ++i) {
            // A long timeout, since each answer is 16 MiB over TLS.
            const auto reply = c->read_response(60s);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->body.size(), 16u << 20);
        }
        // The stream was never handed to a WebSocket session while answers were being written.
        EXPECT_TRUE(c->wait_closed(10s));
    }
    // The server lives on.
    auto after = client();
    // A fresh connection is still answered after the other one was ended.
    ASSERT_TRUE(after->send_raw(http_request_text("GET", "/echo/after")));
    const auto reply = after->read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "/echo/after");
}

TEST_F(LoopbackServer, PipelinedRequestsAreAnsweredInOrder) {
    start();
    auto c = client();
    // Seven requests in one write, one for each path handle_request takes. Answers must come back
    // in request order on this one connection, all with keep-alive.
    const std::string batch = http_request_text("GET", "/echo/first") + http_request_text("OPTIONS", "/x") +
                              http_request_text("POST", "/register", true, "{}") +
                              http_request_text("GET", "/missing") + http_request_text("HEAD", "/") +
                              http_request_text("GET", "/a/../b") + http_request_text("GET", "/echo/last");
    ASSERT_TRUE(c->send_raw(batch));
    struct Expected {
        unsigned status;
        std::string body;
    };
    const std::vector<Expected> expected{
        {200, "/echo/first"},
        {200, ""},
        {400, "HTTP POST request handler is not available"},
        {404, "File /missing is not found on this server"},
        {400, ""},  // HEAD: no body
        {400, "Illegal request target"},
        {200, "/echo/last"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The second argument is true only for the answer to HEAD (index 4), whose Content-Length
        // names a body that is not sent.
        const auto reply = c->read_response(10s, i == 4);
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->status, expected[i].status) << i;
        EXPECT_EQ(reply->body, expected[i].body) << i;
        EXPECT_TRUE(reply->keep_alive) << i;
    }
    // Keep-alive: the same connection takes another request.
    ASSERT_TRUE(c->send_raw(http_request_text("GET", "/echo/again")));
    const auto again = c->read_response();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "/echo/again");
}

// Takes "/later/..." requests over and keeps them until the test answers them from its own thread.
struct LaterAnswers {
    // Guards taken; changed is notified after each push so wait_for can re-check the count.
    std::mutex mutex;
    std::condition_variable changed;
    // Each entry pairs a prepared response with the AnswerLater that sends it. Both are moved in
    // by the handler.
    std::vector<std::pair<zelto::ipn::HttpResponse, zelto::ipn::AnswerLater>> taken;

    zelto::ipn::DeferringHandler handler() {
        // Targets outside "/later/" return false and are left to the server's other handling, as
        // the /echo/ requests in these tests show. The rest get a plain-text body, are stored, and
        // return true, which takes the request over.
        return [this](HttpRequest& request, HttpResponse response, zelto::ipn::AnswerLater answer) {
            if (request.target.rfind("/later/", 0) != 0) return false;
            response.fields.set("Content-Type", Server::MIME_TYPE_PLAIN);
            response.body = "answered " + request.target;
            {
                std::lock_guard lock(mutex);
                taken.emplace_back(std::move(response), std::move(answer));
            }
            // Notifies after the lock is released, so a woken waiter can take the mutex at once.
            changed.notify_all();
            return true;
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // Waits at most 10 s for count entries and returns false on timeout; the tests assert on
        // the result.
        return changed.wait_for(lock, 10s, [&] { return taken.size() >= count; });
    }
    // Answers the request taken `index`-th, from a thread of the test's own.
    void answer(std::size_t index) {
        // The entry is copied under the lock, so the handler may keep appending to taken while
        // this answer is sent; the copied AnswerLater is then called without the lock.
        std::pair<HttpResponse, zelto::ipn::AnswerLater> entry;
        {
            std::lock_guard lock(mutex);
            entry = taken.at(index);
        }
        // The answer is sent from a thread that is neither the server's nor the test's main
        // thread. The lambda is mutable so entry.first can be moved into the call, and join()
        // makes answer() return only after the call.
        std::thread([entry]() mutable { entry.second(std::move(entry.first)); }).join();
    }
};

TEST_F(LoopbackServer, AnAnswerGivenLaterKeepsItsPlaceAndHoldsUpNoOtherConnection) {
    LaterAnswers later;
    server->deferring_handler = later.handler();
    start();
    auto c = client();
    // The deferred POST sits between two echo GETs. The first is answered at once, and the third
    // must wait behind the deferred answer.
    ASSERT_TRUE(c->send_raw(http_request_text("GET", "/echo/first") + http_request_text("POST", "/later/1", true, "x") +
                            http_request_text("GET", "/echo/after")));
    const auto first = c->read_response();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "/echo/first");
    // Waiting until the handler has taken the request ensures the second connection is served
    // while the deferral is pending.
    ASSERT_TRUE(later.wait_for(1));

    // Meanwhile the server's threads serve everyone else.
    auto other = client();
    ASSERT_TRUE(other->send_raw(http_request_text("GET", "/echo/other")));
    const auto served = other->read_response();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, "/echo/other");

    later.answer(0);
    const auto taken = c->read_response();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->status, 200u);
    EXPECT_EQ(taken->body, "answered /later/1");
    // The Content-Length sent with the late answer matches the body the handler wrote.
    EXPECT_EQ(taken->fields.at("Content-Length"), std::to_string(taken->body.size()));
    const auto after = c->read_response();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "/echo/after");
    EXPECT_TRUE(after->keep_alive);
}

TEST_F(LoopbackServer, AnAnswerGivenLaterToTheLastRequestEndsTheConnectionAfterIt) {
    LaterAnswers later;
    server->deferring_handler = later.handler();
    start();
    auto c = client();
    // keep_alive false on the only request: once the late answer has gone out, the server closes
    // the connection, and the answer itself says so.
    ASSERT_TRUE(c->send_raw(http_request_text("GET", "/later/last", false)));
    ASSERT_TRUE(later.wait_for(1));
    later.answer(0);
    const auto reply = c->read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "answered /later/last");
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_TRUE(c->wait_closed());
}

TEST_F(LoopbackServer, MoreRequestsThanThePipelineHoldsAreAllAnswered) {
    start();
    auto c = client();
    std::string batch;
    // Three times PIPELINE_LIMIT plus five requests in one write, more than the pipeline holds at
    // once; every answer still arrives, in order.
    const int count = 3 * static_cast<int>(Server::PIPELINE_LIMIT) + 5;
    for (int i = 0; i < count; ++i) batch += http_request_text("GET", "/echo/" + std::to_string(i));
    ASSERT_TRUE(c->send_raw(batch));
    for (int i = 0; i < count; ++i) {
        const auto reply = c->read_response();
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->body, "/echo/" + std::to_string(i));
    }
}

TEST_F(LoopbackServer, SharedBodiesGoOutWholeAndInOrder) {
    // Bodies shared with other answers, of sizes around and well past one TLS record, answered to
    // pipelined requests on one connection: every byte arrives, in order, each answer after the last.
    std::vector<std::shared_ptr<const std::string>> bodies;
    // 16383, 16384 and 16385 straddle 16384 bytes, the largest TLS record payload; 100 KiB and 1
    // MiB span many records.
    for (const std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 100u * 1024u, 1u << 20}) {
        std::string body(size, '\0');
        // The letter depends on both position and size, so a byte from the wrong body or at a
        // shifted offset shows up. For size 1, body[0] is 'a' + 1 % 26, that is 'b'.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        bodies.push_back(std::make_shared<const std::string>(std::move(body)));
    }
    server->get_handlers.insert(server->get_handlers.begin(), [&bodies](HttpRequest& request, HttpResponse& response) {
        if (request.target.rfind("/shared/", 0) != 0) return false;
        // substr(8) skips the 8 characters of "/shared/", stoul reads the index, and at() is
        // bounds-checked against the seven bodies.
        response.shared_body = bodies.at(std::stoul(request.target.substr(8)));
        return true;
    });
    start();
    auto c = client();
    std::string batch;
    // Two rounds of the seven requests, so each shared string is answered twice on the one
    // connection.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < bodies.size(); ++i)
            batch += http_request_text("GET", "/shared/" + std::to_string(i));
    }
    ASSERT_TRUE(c->send_raw(batch));
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const auto reply = c->read_response(20s);
            ASSERT_TRUE(reply.has_value()) << i;
            EXPECT_EQ(reply->status, 200u) << i;
            EXPECT_EQ(reply->fields.at("Content-Length"), std::to_string(bodies[i]->size())) << i;
            // EXPECT_TRUE on == instead of EXPECT_EQ keeps a mismatch from printing megabyte-long
            // bodies; only the received size is shown.
            EXPECT_TRUE(reply->body == *bodies[i]) << i << ": " << reply->body.size() << " bytes";
        }
    }
}

TEST_F(LoopbackServer, AStepThatTakesTooLongEndsTheConnection) {
    // Each step of a connection has request_timeout from its start: a peer that stops half-way
    // through any of them is closed once it has passed.
    server->request_timeout = 300ms;
    start();
    // The time taken by the four timed-out steps below is measured from here.
    const auto started = std::chrono::steady_clock::now();
    // Plain TCP without TLS: one connection sends nothing, and the other sends three bytes of a
    // TLS record header and then stops.
    EXPECT_TRUE(plain_tcp_exchange(HOST, deployment.port(), "").closed) << "nothing sent";
    EXPECT_TRUE(plain_tcp_exchange(HOST, deployment.port(), "\x16\x03\x01").closed) << "half a TLS hello";
    auto half_request = client();
    // The TLS handshake completes, but the header block never ends, since no blank line follows.
    ASSERT_TRUE(half_request->send_raw("GET /echo/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(half_request->wait_closed()) << "half a request";
    auto idle = client();
    ASSERT_TRUE(idle->send_raw(http_request_text("GET", "/echo/1")));
    ASSERT_TRUE(idle->read_response().has_value());
    EXPECT_TRUE(idle->wait_closed()) << "idle after an answer";
    // Not before its time: four steps of at least 300 ms each.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
}

TEST_F(LoopbackServer, ABusyConnectionOutlivesManyStepTimes) {
    // The deadline moves on with every step, so a connection that keeps asking stays open however
    // long it is used.
    server->request_timeout = 200ms;
    start();
    auto c = client();
    const auto started = std::chrono::steady_clock::now();
    int answered = 0;
    // About one second of round trips, five times the step time; each request starts a new step.
    while (std::chrono::steady_clock::now() - started < 1s) {
        ASSERT_TRUE(c->send_raw(http_request_text("GET", "/echo/" + std::to_string(answered))));
        const auto reply = c->read_response(5s);
        ASSERT_TRUE(reply.has_value()) << "after " << answered << " answers";
        EXPECT_EQ(reply->body, "/echo/" + std::to_string(answered));
        ++answered;
    }
    // At least two answers show the connection kept working through consecutive steps.
    EXPECT_GT(answered, 1);
}

TEST_F(LoopbackServer, KeepAliveOffEndsTheConnectionAfterTheAnswer) {
    start();
    auto c = client();
    // The request after the closing one is never answered.
    ASSERT_TRUE(c->send_raw(http_request_text("GET", "/echo/1") + http_request_text("GET", "/echo/2", false) +
                            http_request_text("GET", "/echo/3")));
    auto reply = c->read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "/echo/1");
    EXPECT_TRUE(reply->keep_alive);
    reply = c->read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "/echo/2");
    EXPECT_FALSE(reply->keep_alive);
    // Indexing with [] reads a missing field as empty, which would fail this comparison.
    EXPECT_EQ(reply->fields["Connection"], "close");
    EXPECT_TRUE(c->wait_closed());
}

// The answers to requests over a limit, byte for byte, and the connection ends after them.
TEST_F(LoopbackServer, RequestsOverALimitAreRefusedAndTheConnectionCloses) {
    // Replies with the body's size, so the case at the limits can show the whole body reached the
    // handler.
    server->post_handler = [](HttpRequest& request, HttpResponse& response) {
        response.body = std::to_string(request.body.size());
    };
    start();
    const auto server_field = "Server: Zelto IPN Server version " + zelto::version::as_string() + "\r\n";
    {
        // At the limits: answered as usual.
        auto c = client();
        // The pad leaves 200 bytes of HEADER_LIMIT for the request line and the other fields.
        const std::string fields = "X-Pad: " + std::string(Server::HEADER_LIMIT - 200, 'h') + "\r\n";
        ASSERT_TRUE(
            c->send_raw(http_request_text("POST", "/register", true, std::string(Server::BODY_LIMIT, 'x'), fields)));
        const auto reply = c->read_response();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, std::to_string(Server::BODY_LIMIT));
    }
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    // Refusals are compared byte for byte: status line, Server, Content-Type, Content-Length and
    // Connection: close, with no CORS field. 31 and 22 are the lengths of the two refusal texts.
    // In the third row the first request gets its normal answer, with 11 bytes of "/echo/first",
    // before the oversized body is refused.
    const std::vector<Case> cases{
        {"header block over the limit",
         http_request_text("GET", "/echo/1", true, "", "X-Pad: " + std::string(Server::HEADER_LIMIT, 'h') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n" + server_field +
             "Content-Type: text/html\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
             "Request header fields too large"},
        {"body over the limit", http_request_text("POST", "/register", true, std::string(Server::BODY_LIMIT + 1, 'x')),
         "HTTP/1.1 413 Payload Too Large\r\n" + server_field +
             "Content-Type: text/html\r\nContent-Length: 22\r\nConnection: close\r\n\r\nRequest body too large"},
        {"body over the limit behind an answered request",
         http_request_text("GET", "/echo/first") +
             http_request_text("POST", "/register", true, std::string(4 * Server::BODY_LIMIT, 'x')),
         "HTTP/1.1 200 OK\r\n" + server_field +
             "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n/echo/first"
             "HTTP/1.1 413 Payload Too Large\r\n" +
             server_field +
             "Content-Type: text/html\r\nContent-Length: 22\r\nConnection: close\r\n\r\nRequest body too large"},
    };
    for (const auto& c : cases) {
        ConsoleRecorder console;
        // Each case needs its own connection, since a refusal closes it.
        auto connection = client();
        // The server may close before reading all of an oversized request, so a failed send is not
        // treated as a test failure.
        connection->send_raw(c.request);
        // read_raw ends when the server closes the connection, or fails the comparison at the deadline.
        EXPECT_EQ(connection->read_raw(), c.answer) << c.name;
        // Each refusal is also logged, naming the peer's address and port.
        EXPECT_TRUE(console.wait_for("Refused a request from 127.0.0.1:")) << c.name;
    }
}

TEST_F(LoopbackServer, AnAnswerToHeadCarriesNoBody) {
    start();
    auto c = client();
    // The GET turns keep-alive off, so the server closes after it and read_raw returns both
    // answers.
    ASSERT_TRUE(c->send_raw(http_request_text("HEAD", "/echo/1") + http_request_text("GET", "/echo/2", false)));
    const auto server_field = "Server: Zelto IPN Server version " + zelto::version::as_string() + "\r\n";
    // The answer to GET follows the head of the answer to HEAD at once.
    EXPECT_EQ(c->read_raw(), "HTTP/1.1 400 Bad Request\r\n" + server_field +
                                 "Content-Type: text/html\r\nContent-Length: 23\r\n\r\n"
                                 "HTTP/1.1 200 OK\r\n" +
                                 server_field +
                                 "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
                                 "Connection: close\r\n\r\n/echo/2");
}

TEST_F(LoopbackServer, ConnectionsOverTheCapAreRefusedWithOneWarning) {
    server->max_connections = 2;
    start();
    ConsoleRecorder console;
    auto first = client();
    auto second = client();
    // Both allowed places are taken by first and second, so each of three further handshakes
    // fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(tls_handshake_succeeds(HOST, deployment.port(), deployment.certificates().ca_file(),
                                            HttpsTestClient::Tls::v1_3))
            << attempt;
    }
    // The open connections keep working.
    ASSERT_TRUE(first->send_raw(http_request_text("GET", "/echo/still")));
    const auto reply = first->read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "/echo/still");
    // The warning about the cap is printed once, not once per refused connection.
    EXPECT_EQ(console.count("connections are open, the most this server takes"), 1u) << console.text();
    EXPECT_EQ(console.count("refused: 2 connections are open"), 1u) << console.text();

    // A place comes free once a connection ends.
    second.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool accepted = false;
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
        accepted = tls_handshake_succeeds(HOST, deployment.port(), deployment.certificates().ca_file(),
                                          HttpsTestClient::Tls::v1_3);
    }
    EXPECT_TRUE(accepted);
}

TEST_F(LoopbackServer, RunRaisesTheFileLimitToItsHardLimit) {
    // run() raises the soft open-files limit of the whole process, so the test sees the change
    // through getrlimit.
    start();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST_F(LoopbackServer, ExpectedEndsAreSilentAndRealErrorsNameThePeer) {
    start();
    ConsoleRecorder console;
    {
        // Ends that are nobody's fault: a peer that goes away after the handshake, and one that goes
        // away after an answer.
        auto quiet = client();
        // quiet connects and goes away without sending a request; answered goes away after one
        // round trip.
        auto answered = client();
        ASSERT_TRUE(answered->send_raw(http_request_text("GET", "/echo/1")));
        ASSERT_TRUE(answered->read_response().has_value());
    }
    {
        auto garbage = client();
        // Not HTTP; the server closes this connection and reports the failure.
        ASSERT_TRUE(garbage->send_raw("NOT A REQUEST\r\n\r\n"));
        EXPECT_TRUE(garbage->wait_closed());
    }
    // The report comes from the server's thread, so it is waited for rather than read at once.
    ASSERT_TRUE(console.wait_for("Reading a request failed for 127.0.0.1:")) << console.text();
    // The server still serves afterwards.
    auto after = client();
    ASSERT_TRUE(after->send_raw(http_request_text("GET", "/echo/after")));
    ASSERT_TRUE(after->read_response().has_value());
    // Exactly one failure report: the two ordinary ends and the later connection add none.
    EXPECT_EQ(console.count("failed for"), 1u) << console.text();
}

TEST_F(LoopbackServer, LifeCycleLogLines) {
    // stop() before run() prints only a notice that it is ignored and leaves the server not
    // running.
    auto output = [&] {
        ConsoleRecorder console;
        server->stop();
        return console.raw();
    }();
    EXPECT_NE(output.find("[ipn::Server::stop()] Ignoring command to stop because we're not running"),
              std::string::npos);
    EXPECT_FALSE(server->is_running());

    start();
    EXPECT_TRUE(server->is_running());
    EXPECT_TRUE(server->is_accepting());
    std::vector<std::string> expected_start{"[ipn::Server::run()::socket_thread()] Thread started"};
    // The start-up lines begin with the thread's start and then IOCs numbered 8 down to 2. Each
    // search starts where the previous line was found, so order is checked and not just presence.
    for (int n = 8; n >= 2; --n)
        expected_start.push_back("[ipn::Server::run()::socket_thread()] Starting IOC #" + std::to_string(n));
    std::size_t at = 0;
    for (const auto& line : expected_start) {
        at = started_output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << started_output;
    }

    {
        ConsoleRecorder console;
        server->run();  // a second run while running does nothing
        EXPECT_EQ(console.raw(), "");
    }
    {
        ConsoleRecorder console;
        server->stop();
        output = console.raw();
    }
    std::vector<std::string> expected_stop{"[ipn::Server::stop()] Stopping IPN Server..."};
    // On stop, IOCs 1 to 7 are awaited in rising order, between "Stopping" and the thread's end.
    for (int k = 1; k <= 7; ++k) {
        expected_stop.push_back("[ipn::Server::run()::socket_thread()] Awaiting IOC #" + std::to_string(k) +
                                " to finish...");
    }
    expected_stop.push_back("[ipn::Server::run()::socket_thread()] Thread finished");
    expected_stop.push_back("[ipn::Server::stop()] IPN Server stopped");
    at = 0;
    for (const auto& line : expected_stop) {
        at = output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << output;
    }
    EXPECT_FALSE(server->is_running());
    EXPECT_FALSE(server->is_accepting());
    // Once stopped, no handshake succeeds within 2 s.
    EXPECT_FALSE(tls_handshake_succeeds(HOST, deployment.port(), deployment.certificates().ca_file(),
                                        HttpsTestClient::Tls::v1_3, 2s));
}

TEST_F(LoopbackServer, SetUpFailuresAreThrownByRun) {
    struct Case {
        const char* name;
        // spoil changes one working setting; message_start is the prefix the thrown message must
        // have.
        std::function<void(Server&)> spoil;
        std::string message_start;
    };
    // A listening socket bound to port 0, held open until the end of the test, makes the port the
    // system chose busy.
    const int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy_fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy_fd, 1), 0);
    // getsockname reads back the chosen port, and ntohs converts it from network byte order.
    ASSERT_EQ(::getsockname(busy_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int busy_port = ntohs(addr.sin_port);

    // A path inside the deployment folder that is never created.
    const auto missing = (deployment.folder() / "missing.pem").string();
    const std::vector<Case> cases{
        {"missing chain", [&](Server& s) { s.certificate_chain_file = missing; },
         "Can't load the TLS certificate chain file \"" + missing + "\"\r"},
        {"missing key", [&](Server& s) { s.private_key_file = missing; },
         "Can't load the TLS private key file \"" + missing + "\"\r"},
        {"key of another certificate",
         [&](Server& s) {
             // A valid key belonging to another certificate; it does not match the chain, and
             // loading it fails.
             s.private_key_file = make_untrusted_certificates(deployment.folder() / "other").key_file().string();
         },
         "Can't load the TLS private key file"},
        {"bad address", [&](Server& s) { s.bind_address = "not-an-address"; }, "Invalid listening address"},
    };
    for (const auto& c : cases) {
        // Each case starts from the fixture's working settings and spoils one of them.
        Server s(zelto::application::DASHBOARD, static_cast<unsigned short>(deployment.port()),
                 std::make_shared<zelto::InstanceConfiguration>());
        s.bind_address = HOST;
        s.certificate_chain_file = server->certificate_chain_file;
        s.private_key_file = server->private_key_file;
        c.spoil(s);
        ConsoleRecorder console;  // keeps run()'s reports out of the test's output
        try {
            s.run();
            ADD_FAILURE() << c.name << ": run() did not throw";
        } catch (const zelto::exception& e) {
            // rfind(..., 0) == 0 is a prefix test. Several expected prefixes end in "\r", where
            // the message goes on with further detail, as the busy-port message shows.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(s.is_running()) << c.name;
    }

    // The busy port is checked on its own, against the full message including the system's error
    // text.
    Server s(zelto::application::DASHBOARD, static_cast<unsigned short>(busy_port),
             std::make_shared<zelto::InstanceConfiguration>());
    s.bind_address = HOST;
    s.certificate_chain_file = server->certificate_chain_file;
    s.private_key_file = server->private_key_file;
    {
        ConsoleRecorder console;  // keeps run()'s reports out of the test's output
        try {
            s.run();
            ADD_FAILURE() << "run() on a busy port did not throw";
        } catch (const zelto::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Can't bind the listening socket to 127.0.0.1:" +
                                                 std::to_string(busy_port) + "\rAddress already in use");
        }
    }
    ::close(busy_fd);
}

}  // namespace
