// The dashboard binary as a child process: command line, deployment checks, configuration files,
// header, firewall command and the end of the process.
#include <gtest/gtest.h>
#include <signal.h>

#include "framework/common/version.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_deployment.hpp"

namespace {

using namespace zelto::testing;

// Each header border is 50 stars.
std::string stars() { return std::string(50, '*'); }

std::string version_line() { return "* ZT-DASHBOARD version " + zelto::version::as_string() + "             *\n"; }

// Stars, the version line, an optional address line, then stars again. With no address line the
// header is three lines.
std::string header(const std::string& address_line = "") {
    return stars() + "\n" + version_line() + address_line + stars() + "\n";
}

struct Run {
    int code;
    std::string output;
};

// Runs the binary until it exits, waiting at most 20 s. A run that does not end in time reports
// code -1. The output is everything the child printed.
Run run_dashboard(const TempDeployment& deployment, const std::vector<std::string>& args = {}) {
    ChildProcess child(dashboard_binary(), args, deployment.environment());
    const auto code = child.wait_exit(20s);
    return {code.value_or(-1), child.output()};
}

// A deployment without TLS certificates, for runs expected to stop before the server could start.
TempDeployment::Options no_certs() {
    TempDeployment::Options o;
    o.certificates = false;
    return o;
}

TEST(DashboardCommandLine, BuildPrintsOnlyTheVersion) {
    TempDeployment deployment(no_certs());
    // "-b" must behave like "--build": exit 0 and print only the version and a newline, with no
    // header.
    for (const std::string option : {"--build", "-b"}) {
        const auto run = run_dashboard(deployment, {option});
        EXPECT_EQ(run.code, 0) << option;
        EXPECT_EQ(run.output, zelto::version::as_string() + "\n") << option;
    }
}

TEST(DashboardCommandLine, RefusedOptionsPrintHeaderAndParserMessage) {
    TempDeployment deployment(no_certs());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--frobnicate"}, "unrecognised option '--frobnicate'"},
        {{"stray"}, "too many positional options have been specified on the command line"},
        {{"--build=yes"}, "option '--build' does not take any arguments"},
    };
    // Each refused option exits with 1. Its output starts with the plain header and contains an
    // ERROR tag and the parser's message indented by two spaces, and no sudo call is made.
    for (const auto& c : cases) {
        const auto run = run_dashboard(deployment, c.args);
        EXPECT_EQ(run.code, 1) << c.args[0];
        const auto text = strip_ansi(run.output);
        EXPECT_EQ(text.rfind(header(), 0), 0u) << text;
        EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
        EXPECT_NE(text.find("  " + c.message + "\n"), std::string::npos) << text;
        EXPECT_TRUE(deployment.sudo_calls().empty());
    }
}

TEST(DashboardStartup, NotDeployedWithoutTheMainConfiguration) {
    // Leaving out configuration.json makes the deployment count as not deployed.
    TempDeployment::Options options = no_certs();
    options.main_configuration = false;
    TempDeployment deployment(options);
    const auto run = run_dashboard(deployment);
    EXPECT_EQ(run.code, 1);
    // The exact bytes, with the time stamp masked.
    std::string out = run.output;
    // The time stamp starts right after the first "\033[0m " (5 bytes) and ends before ":\n".
    // Replacing it with <TS> lets the rest be compared byte for byte.
    const auto ts = out.find("\033[0m ") + 5;
    const auto colon = out.find(":\n", ts);
    out.replace(ts, colon - ts, "<TS>");
    const std::string R0 = "\033[0m";
    // After the header comes a blank line, a red NOT DEPLOYED badge and two hint lines, each
    // indented by two spaces and opened with a reset. The command name is in blue, and a blank
    // line ends the output.
    EXPECT_EQ(out, header() + "\n \033[41;97m NOT DEPLOYED " + R0 + " <TS>:\n  " + R0 +
                       "ZELTO ROBOT bundle should be deployed on this machine before executing any commands" + R0 +
                       "\n  " + R0 + "Run \033[94mzt-configurator " + "--deploy\033[0m command to deploy ZELTO " +
                       "ROBOT on this machine" + R0 + "\n\n");
}

TEST(DashboardStartup, ConfigurationFailuresEachHaveTheirMessage) {
    struct Case {
        const char* name;
        std::string main;       // content of configuration.json; "-" leaves it as a folder (unreadable)
        std::string dashboard;  // content of dashboard/configuration.json; "" leaves it out
        std::string message;    // expected first line of the block
        bool second_header;
    };
    const std::string valid_main = R"({"address":"10.1.1.1","device":"box"})";
    // When configuration.json fails, one header without an address line is printed. When it parses
    // and only the instance file fails, the header is printed twice, each time with the address
    // line. The port cases reject a text, 0, a negative number and 70000.
    const std::vector<Case> cases{
        {"main unreadable", "-", "", "Can't read main configuration file \"<ROOT>configuration.json\"", false},
        {"main not JSON", "{oops", "", "Error while parsing the main configuration file \"<ROOT>configuration.json\"",
         false},
        {"main with a comment", "{} // x", "", "Error while parsing the main configuration file", false},
        {"main address a number", R"({"address":5})", "", "Error while parsing the main configuration file", false},
        {"dashboard missing", valid_main, "",
         "Can't read instance's configuration file \"<ROOT>dashboard/configuration.json\"", true},
        {"dashboard not JSON", valid_main, "[1,",
         "Error while parsing the instance's configuration file \"<ROOT>dashboard/configuration.json\"", true},
        {"port a text", valid_main, R"({"port":"443"})", "Error while parsing the instance's configuration file", true},
        {"comment a number", valid_main, R"({"comment":1})", "Error while parsing the instance's configuration file",
         true},
        {"port too large", valid_main, R"({"port":70000})", "Error while parsing the instance's configuration file",
         true},
        {"port zero", valid_main, R"({"port":0})", "Error while parsing the instance's configuration file", true},
        {"port negative", valid_main, R"({"port":-5})", "Error while parsing the instance's configuration file", true},
    };
    for (const auto& c : cases) {
        TempDeployment::Options options = no_certs();
        options.main_configuration = false;
        options.dashboard_configuration = false;
        TempDeployment deployment(options);
        // A folder at the file's path makes reading it fail.
        if (c.main == "-") {
            std::filesystem::create_directories(deployment.root() / "configuration.json");
        } else {
            deployment.write("configuration.json", c.main);
        }
        // An empty dashboard text leaves the instance file out, which gives the "Can't read"
        // message.
        if (!c.dashboard.empty()) deployment.write("dashboard/configuration.json", c.dashboard);

        const auto run = run_dashboard(deployment);
        EXPECT_EQ(run.code, 1) << c.name;
        const auto text = console_words(run.output);
        std::string message = c.message;
        const auto root = deployment.root().string() + "/";
        // <ROOT> becomes the deployment root plus a slash, matching the absolute path the binary
        // prints.
        if (auto p = message.find("<ROOT>"); p != std::string::npos) message.replace(p, 6, root);
        EXPECT_NE(text.find(" ERROR "), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("  " + message), std::string::npos) << c.name << "\n" << text;
        const auto address_header = header("* 10.1.1.1" + std::string(46 - 11, ' ') + "box *\n");
        EXPECT_EQ(count_of(text, version_line()), c.second_header ? 2u : 1u) << c.name << "\n" << text;
        EXPECT_EQ(count_of(text, address_header), c.second_header ? 2u : 0u) << c.name << "\n" << text;
        EXPECT_TRUE(deployment.sudo_calls().empty()) << c.name;
    }
}

TEST(DashboardStartup, InstanceFileHintAndParserMessageFollowOnTheirOwnLine) {
    TempDeployment::Options options = no_certs();
    options.dashboard_configuration = false;
    TempDeployment deployment(options);
    auto text = strip_ansi(run_dashboard(deployment).output);
    // A missing instance file is followed by the installation hint on its own line, indented by
    // two spaces.
    EXPECT_NE(text.find("\"\n  Is dashboard application installed on this machine?\n"), std::string::npos) << text;

    deployment.write("dashboard/configuration.json", "{\"port\": }");
    text = strip_ansi(run_dashboard(deployment).output);
    // A parse failure puts the parser's own message on the line after the quoted path.
    EXPECT_NE(text.find("configuration.json\"\n  [json.exception.parse_error"), std::string::npos) << text;
}

// Starts the dashboard, waits until its server has started, and ends it with `signal`.
struct Started {
    std::string output;
    std::string sudo;
    std::optional<int> code;
};

// Waits up to 20 s for the server's start line, then sends the signal. The process must exit
// within 1.5 s of it. Waiting up to 5 s means a slow exit still yields a code, and the timing
// check reports the delay. The sudo calls are read only after the exit.
Started start_and_stop(TempDeployment& deployment, int signal) {
    ChildProcess child(dashboard_binary(), {}, deployment.environment());
    // The server's last start-up line comes after the firewall command.
    EXPECT_TRUE(child.wait_for("Starting IOC #2", 20s)) << child.output();
    child.send_signal(signal);
    const auto sent = std::chrono::steady_clock::now();
    Started result;
    result.code = child.wait_exit(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
    result.output = child.output();
    result.sudo = deployment.sudo_calls();
    return result;
}

TEST(DashboardStartup, FirewallCommandCarriesThePortBeforeTheServerStarts) {
    // Without certificates the server cannot start: start-up ends with exit code 1, after the
    // firewall command (so no test here ever binds a fixed port).
    struct Case {
        std::string dashboard;
        std::string expected_sudo;
    };
    // With no port the firewall opens 443. 18443 is used as given, and 18444.9 is cut to 18444. A
    // file that is an array instead of an object also falls back to 443.
    const std::vector<Case> cases{
        {R"({"comment":"no port"})", "iptables -A INPUT -p tcp --dport 443 -j ACCEPT\n"},
        {R"({"port":18443})", "iptables -A INPUT -p tcp --dport 18443 -j ACCEPT\n"},
        {R"({"port":18444.9})", "iptables -A INPUT -p tcp --dport 18444 -j ACCEPT\n"},
        {R"([1,2])", "iptables -A INPUT -p tcp --dport 443 -j ACCEPT\n"},
    };
    for (const auto& c : cases) {
        TempDeployment deployment(no_certs());
        deployment.write("dashboard/configuration.json", c.dashboard);
        const auto run = run_dashboard(deployment);
        EXPECT_EQ(run.code, 1) << c.dashboard << "\n" << run.output;
        EXPECT_EQ(deployment.sudo_calls(), c.expected_sudo) << c.dashboard;
        // The certificate error comes after the firewall command, so the command is recorded even
        // though the server never starts.
        EXPECT_NE(console_words(run.output).find("Can't load the TLS certificate chain file"), std::string::npos)
            << run.output;
    }
}

TEST(DashboardStartup, SignalsEndTheLoop) {
    // SIGTERM and SIGINT both end the process with 0, after exactly one firewall command for the
    // deployment's port.
    for (const int signal : {SIGTERM, SIGINT}) {
        TempDeployment deployment;
        const auto started = start_and_stop(deployment, signal);
        EXPECT_EQ(started.code, std::optional<int>(0)) << signal << "\n" << started.output;
        EXPECT_EQ(started.sudo,
                  "iptables -A INPUT -p tcp --dport " + std::to_string(deployment.port()) + " -j ACCEPT\n");
    }
}

// --help is not refused: the dashboard starts like a plain run, calls sudo for the firewall, ends
// on SIGTERM with 0 and never prints an options list.
TEST(DashboardStartup, HelpStartsNormally) {
    TempDeployment deployment;
    ChildProcess child(dashboard_binary(), {"--help"}, deployment.environment());
    EXPECT_TRUE(child.wait_for("Starting IOC #2", 20s)) << child.output();
    EXPECT_FALSE(deployment.sudo_calls().empty());
    child.send_signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
    EXPECT_EQ(child.output().find("Allowed Options"), std::string::npos);
}

// A 6-character address and a 3-character device leave 37 spaces. An address of 30 and a device of
// 20 exceed the inner width of 46, so they are joined with no padding and nothing is cut. Without
// an address, or when the file is not an object, there is no address line.
TEST(DashboardStartup, HeaderWidths) {
    struct Case {
        std::string main;
        std::string address_line;
    };
    const std::vector<Case> cases{
        {R"({"address":"abcdef","device":"xyz"})", "* abcdef" + std::string(37, ' ') + "xyz *\n"},
        {R"({"address":")" + std::string(30, 'a') + R"(","device":")" + std::string(20, 'd') + R"("})",
         "* " + std::string(30, 'a') + std::string(20, 'd') + " *\n"},
        {R"({"device":"only-device"})", ""},
        {R"({})", ""},
        {R"("not an object")", ""},
    };
    for (const auto& c : cases) {
        TempDeployment::Options options = no_certs();
        options.dashboard_configuration = false;  // ends start-up right after the header
        TempDeployment deployment(options);
        deployment.write("configuration.json", c.main);
        const auto run = run_dashboard(deployment);
        EXPECT_EQ(run.code, 1);
        // The output must start with the same header twice.
        EXPECT_EQ(run.output.rfind(header(c.address_line) + header(c.address_line), 0), 0u) << c.main << "\n"
                                                                                            << run.output;
    }
}

}  // namespace
