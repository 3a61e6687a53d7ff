// The dashboard's network endpoint as a running program: TLS versions, plain HTTP, answers
// without handlers, set-up failures and the browser user list at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"
#include "tests/support/tls_test_client.hpp"

namespace {

using namespace zelto::testing;

const std::string HOST = "127.0.0.1";
// This console line marks the end of start-up; tests wait for it before connecting and check that
// it never appears when start-up fails.
const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
// Expected for an absent or empty users object, and not for a valid list or a refused one.
const std::string NO_USERS_WARNING = "No users are configured for the dashboard's browser sessions";

TEST(DashboardServer, ServesTls13RefusesTls12AndIgnoresPlainHttp) {
    TempDeployment deployment;
    // The dashboard runs as a child process with the deployment's environment, so its port and
    // certificates come from the deployment.
    ChildProcess child(dashboard_binary(), {}, deployment.environment());
    ASSERT_TRUE(child.wait_for(STARTED, 20s)) << child.output();
    const auto ca = deployment.certificates().ca_file();

    {
        HttpsTestClient client(HOST, deployment.port(), ca);
        EXPECT_EQ(client.protocol(), "TLSv1.3");
        // Four requests go out in one write and their answers are read back in that order, so the
        // session must answer requests pipelined on one connection.
        ASSERT_TRUE(client.send_raw(
            http_request_text("GET", "/index.html") + http_request_text("OPTIONS", "/register") +
            http_request_text("POST", "/nothing", true, "{}") + http_request_text("POST", "/register", false, "{}")));
        const auto get = client.read_response();
        ASSERT_TRUE(get.has_value());
        // The deployment has no web application: nothing to serve.
        EXPECT_EQ(get->status, 404u);
        EXPECT_EQ(get->body, "File /index.html is not found on this server");
        EXPECT_EQ(get->fields.at("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(get->fields.at("Content-Type"), "text/html");
        // rfind at position 0 checks that the Server field starts with this prefix; the version
        // after it is not pinned.
        EXPECT_EQ(get->fields.at("Server").rfind("Zelto IPN Server version ", 0), 0u);
        const auto options = client.read_response();
        ASSERT_TRUE(options.has_value());
        EXPECT_EQ(options->status, 200u);
        EXPECT_EQ(options->fields.at("Access-Control-Allow-Methods"), "*");
        // A POST that nothing answers gets what the server prepared: no 404 as for a GET.
        const auto unknown = client.read_response();
        ASSERT_TRUE(unknown.has_value());
        EXPECT_EQ(unknown->status, 200u);
        EXPECT_EQ(unknown->body, "");
        EXPECT_EQ(unknown->fields.at("Content-Length"), "0");
        EXPECT_EQ(unknown->fields.at("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(unknown->fields.count("Content-Type"), 0u);
        const auto post = client.read_response();
        ASSERT_TRUE(post.has_value());
        EXPECT_EQ(post->status, 200u);
        EXPECT_EQ(post->body, R"({"done":false,"message":"Request should contain an ID of application instance"})");
        // After the fourth answer the server closes the connection.
        EXPECT_TRUE(client.wait_closed());
    }

    // A client limited to TLS 1.2 fails the handshake, and the failure shows in the child's log
    // under on_handshake.
    EXPECT_FALSE(tls_handshake_succeeds(HOST, deployment.port(), ca, HttpsTestClient::Tls::v1_2_only));
    EXPECT_TRUE(child.wait_for("zelto::ipn::ServerHTTPSession::on_handshake()")) << child.output();

    // Plain HTTP sent to the TLS port is closed with no bytes sent back, and exactly one Plain
    // HTTP request line is logged, as a warning.
    const auto plain = plain_tcp_exchange(HOST, deployment.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(plain.closed);
    EXPECT_EQ(plain.received, "");
    EXPECT_TRUE(child.wait_for("Plain HTTP request")) << child.output();
    EXPECT_EQ(count_of(child.output(), "Plain HTTP request"), 1u);
    EXPECT_NE(strip_ansi(child.output()).find(" WARNING "), std::string::npos);

    // Still serving after all of that.
    EXPECT_TRUE(tls_handshake_succeeds(HOST, deployment.port(), ca, HttpsTestClient::Tls::v1_3));
    // Exit code 0 after SIGTERM shows the child shuts down normally after all the bad connections.
    child.send_signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
}

TEST(DashboardServer, MissingCertificateFileEndsStartUp) {
    struct Case {
        const char* name;
        const char* file;
    };
    // One case per file: without the chain or without the key the child exits with 1 within 20
    // seconds, and its error names the missing file by its full path.
    for (const auto c : {Case{"chain", "fullchain.pem"}, Case{"key", "privkey.pem"}}) {
        TempDeployment deployment;
        std::filesystem::remove(deployment.tls_dir() / c.file);
        ChildProcess child(dashboard_binary(), {}, deployment.environment());
        EXPECT_EQ(child.wait_exit(20s), std::optional<int>(1)) << c.name;
        const auto text = console_words(child.output());
        const std::string what = std::string(c.file) == "fullchain.pem" ? "certificate chain" : "private key";
        EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
        EXPECT_NE(text.find("  Can't load the TLS " + what + " file \"" + (deployment.tls_dir() / c.file).string() +
                            "\"\n"),
                  std::string::npos)
            << text;
        // The start-up line never appears, so the failure ends start-up before serving begins.
        EXPECT_EQ(text.find(STARTED), std::string::npos) << text;
    }
}

TEST(DashboardServer, PortInUseEndsStartUp) {
    TempDeployment deployment;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(deployment.port()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    ChildProcess child(dashboard_binary(), {}, deployment.environment());
    // The socket stays open until the child has exited, so the port stays taken for the whole
    // start-up.
    EXPECT_EQ(child.wait_exit(20s), std::optional<int>(1));
    ::close(fd);
    const auto text = console_words(child.output());
    EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
    EXPECT_NE(text.find("  Can't bind the listening socket to 0.0.0.0:" + std::to_string(deployment.port()) +
                        "\n  Address already in use\n"),
              std::string::npos)
        << text;
}

TEST(DashboardServer, UserListAtStart) {
    struct Case {
        const char* name;
        std::string users;  // the value of "users", or "" to leave the key out
        bool starts;
        bool warns;
        std::string message;
    };
    const std::vector<Case> cases{
        {"absent", "", true, true, ""},
        {"empty object", "{}", true, true, ""},
        {"one user", R"({"op":"$6$salt$hash"})", true, false, ""},
        {"not an object", R"(["op"])", false, false, "key \"users\" must hold an object"},
        {"hash not a text", R"({"op":5})", false, false, "user \"op\" must have a non-empty password hash text"},
        {"empty hash", R"({"op":""})", false, false, "user \"op\" must have a non-empty password hash text"},
    };
    for (const auto& c : cases) {
        TempDeployment deployment;
        // For the one-user case the file reads {"port":N,"users":{"op":"$6$salt$hash"}}; an empty
        // users value leaves the key out, which keeps absent and {} as two separate cases.
        std::string file = R"({"port":)" + std::to_string(deployment.port());
        if (!c.users.empty()) file += R"(,"users":)" + c.users;
        deployment.write("dashboard/configuration.json", file + "}");
        ChildProcess child(dashboard_binary(), {}, deployment.environment());
        // Cases that start are stopped with SIGTERM and must exit with 0; a refused list must end
        // the child with 1.
        if (c.starts) {
            ASSERT_TRUE(child.wait_for(STARTED, 20s)) << c.name << "\n" << child.output();
            child.send_signal(SIGTERM);
            EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0)) << c.name;
        } else {
            EXPECT_EQ(child.wait_exit(20s), std::optional<int>(1)) << c.name;
        }
        const auto text = console_words(child.output());
        // The warning appears only for a list that starts with no users; a list refused while
        // parsing ends start-up without it.
        EXPECT_EQ(text.find(NO_USERS_WARNING) != std::string::npos, c.warns) << c.name << "\n" << text;
        if (!c.message.empty()) {
            EXPECT_NE(text.find("Error while parsing the instance's configuration file"), std::string::npos) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << c.name << "\n" << text;
        }
    }
}

}  // namespace
