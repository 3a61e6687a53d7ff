// The README's demo command, run with the dashboard binary of this build: what it prints lets a newcomer
// reach the dashboard (a certificate to trust, a curl line, a user and a password, the WebSocket log-in),
// a session without the password receives no bus event, and the demo's folder goes when the demo ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/browser_stand_in.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/running_dashboard.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::testing;

const std::string FS = "\x1c";
const std::string US = "\x1f";
const std::string STARTED = "[ipn::Server::run()::socket_thread()] Starting IOC #2";
const std::string LAST_LINE = "Press Ctrl-C to stop.";

// scripts/demo as a child process. The demo ends its dashboard and removes its folder on SIGINT; when a
// test stops early, the demo is ended that way too, so that no dashboard outlives the test.
struct DemoRun {
    explicit DemoRun(int port)
        : process("/bin/bash", {source_dir() + "/scripts/demo"},
                  {{"PATH", std::getenv("PATH")},
                   {"HOME", "/tmp"},
                   {"ZELTO_DEMO_PORT", std::to_string(port)},
                   {"ZELTO_DEMO_BINARY", dashboard_binary()}}) {}
    ~DemoRun() {
        if (!process.wait_exit(0ms)) {
            process.send_signal(SIGINT);
            process.wait_exit(10s);
        }
    }
    ChildProcess process;
};

// The rest of the first output line that begins with `label`, or "".
std::string printed(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) == 0) return line.substr(label.size());
    }
    return "";
}

// A text written in JavaScript notation, with \xNN escapes, as the bytes it stands for.
std::string unescaped(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

std::vector<std::string> bus_texts(const BrowserStandIn& browser) {
    std::vector<std::string> out;
    for (const auto& t : browser.texts()) {
        if (!t.empty() && t.front() == '#') out.push_back(t);
    }
    return out;
}

TEST(DemoCommand, PrintsHowToReachItGuardsTheSessionsAndLeavesNothingBehind) {
    const auto port = free_port();
    DemoRun run(port);
    auto& demo = run.process;
    ASSERT_TRUE(demo.wait_for(LAST_LINE, 60s)) << demo.output();
    ASSERT_TRUE(demo.wait_for(STARTED, 30s)) << demo.output();
    const auto output = strip_ansi(demo.output());

    const std::string folder = printed(output, "Demo deployment: ");
    ASSERT_FALSE(folder.empty()) << output;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << output;
    const auto address = "https://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(printed(output, "Dashboard: "), address + "  (WebSocket: wss://127.0.0.1:" + std::to_string(port) + "/)");
    const auto certificate = printed(output, "Certificate to trust: ");
    EXPECT_EQ(certificate, folder + "/tls/fullchain.pem");
    EXPECT_EQ(printed(output, "Try: "), "curl --cacert " + certificate + " " + address);

    // One user, stored as a SHA-512 crypt hash only.
    const auto credentials = printed(output, "User: ");
    const auto separator = credentials.find("  Password: ");
    ASSERT_NE(separator, std::string::npos) << output;
    const auto user = credentials.substr(0, separator);
    const auto password = credentials.substr(separator + 12);
    EXPECT_GE(password.size(), 12u);
    const auto configuration_text = read_file(folder + "/root/dashboard/configuration.json");
    const auto configuration = nlohmann::json::parse(configuration_text);
    ASSERT_TRUE(configuration.contains("users")) << configuration_text;
    ASSERT_EQ(configuration["users"].size(), 1u) << configuration_text;
    ASSERT_TRUE(configuration["users"].contains(user)) << configuration_text;
    EXPECT_EQ(configuration["users"][user].get<std::string>().rfind("$6$", 0), 0u) << configuration_text;
    EXPECT_EQ(configuration_text.find(password), std::string::npos);

    // The curl line works as printed, and the page says what the dashboard is.
    ChildProcess curl("/bin/sh", {"-c", printed(output, "Try: ") + " --silent --show-error"},
                      {{"PATH", std::getenv("PATH")}});
    EXPECT_EQ(curl.wait_exit(20s), std::optional<int>(0)) << curl.output();
    EXPECT_NE(curl.output().find("The browser application is not part of this program"), std::string::npos)
        << curl.output();

    // The log-in line, sent as printed, authenticates; a session without the password gets no bus event
    // beyond the greeting's handshake record, not even the instance list.
    const std::string login_label = "WebSocket log-in, as one text message: \"";
    const auto login_line = printed(output, login_label);
    const auto login = unescaped(login_line.substr(0, login_line.find('"')));
    EXPECT_EQ(login.rfind("@1" + FS, 0), 0u) << login_line;

    auto stranger = std::make_unique<BrowserStandIn>("127.0.0.1", port, certificate);
    auto wrong_password = std::make_unique<BrowserStandIn>("127.0.0.1", port, certificate);
    ASSERT_TRUE(stranger->wait_for_count(6));
    ASSERT_TRUE(wrong_password->wait_for_count(6));
    wrong_password->send(login.substr(0, login.size() - password.size()) + "not the password");
    const auto record = bus_record_text(60001, "Qq11", "from a stranger");
    stranger->send(record);
    wrong_password->send(record);

    auto operator_browser = std::make_unique<BrowserStandIn>("127.0.0.1", port, certificate);
    operator_browser->send(login);
    ASSERT_GE(operator_browser->wait_for_text("@2" + FS), 0) << demo.output();
    const auto own = bus_record_text(60001, "Qq11", "from the operator");
    operator_browser->send(own);
    ASSERT_GE(operator_browser->wait_for_text(own), 0);
    ASSERT_GE(operator_browser->wait_for_text([](const std::string& t) { return bus_payload(t, 308).has_value(); }), 0);
    // A broadcast reaches a session's queue before anything the session asks for later: once each stranger
    // has its answer to a bus handshake, every record broadcast so far would have come before it.
    const auto bus_handshake = bus_record_text(1, "s", "Xy12" + US + "2" + US + "d" + US + "o" + US + "c" + US + "1");
    for (auto* session : {stranger.get(), wrong_password.get()}) {
        session->send(bus_handshake);
        ASSERT_GE(session->wait_for_text("#2" + FS + FS + FS), 0);
        const auto received = bus_texts(*session);
        ASSERT_EQ(received.size(), 2u) << received.back();
        EXPECT_EQ(received.front().rfind("#1" + FS, 0), 0u) << received.front();
        EXPECT_FALSE(session->closed());
    }
    const auto operator_texts = operator_browser->texts();
    EXPECT_EQ(std::find(operator_texts.begin(), operator_texts.end(), record), operator_texts.end());
    EXPECT_EQ(count_of(strip_ansi(demo.output()), " authenticated as \"" + user + "\""), 1u);
    // The dashboard itself never shows the password.
    EXPECT_EQ(demo.output().find(password, demo.output().find(LAST_LINE)), std::string::npos);

    // The fake sudo took the firewall command; the machine's firewall was never asked.
    EXPECT_EQ(read_file(folder + "/sudo.log"),
              "iptables -A INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT\n");

    stranger.reset();
    wrong_password.reset();
    operator_browser.reset();
    demo.send_signal(SIGINT);
    EXPECT_EQ(demo.wait_exit(10s), std::optional<int>(0)) << demo.output();
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

// A listening socket on 127.0.0.1 that holds a port for the length of a test.
struct TakenPort {
    explicit TakenPort(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(port));
        taken = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    }
    ~TakenPort() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool taken = false;
};

TEST(DemoCommand, RemovesItsFolderWhenTheDashboardCannotStart) {
    const auto port = free_port();
    TakenPort taken(port);
    ASSERT_TRUE(taken.taken);
    DemoRun run(port);
    auto& demo = run.process;
    const auto code = demo.wait_exit(60s);
    EXPECT_EQ(code, std::optional<int>(1)) << demo.output();
    const auto folder = printed(strip_ansi(demo.output()), "Demo deployment: ");
    ASSERT_FALSE(folder.empty()) << demo.output();
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace
