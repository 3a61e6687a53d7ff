// The test-support library's ports and loopback addresses, on which every test that runs the
// dashboard or a fixed-port stand-in relies.
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/child_process.hpp"

namespace {

using namespace zelto::testing;

// True when a server can listen on 0.0.0.0:port right now.
bool can_listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

TEST(FreePort, PortsAreFreeAndOutsideTheRangeForOutgoingConnections) {
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::set<int> seen;
    for (int i = 0; i < 8; ++i) {
        const int port = free_port();
        EXPECT_TRUE(port < low || port > high) << port;
        EXPECT_TRUE(can_listen(port)) << port;
        seen.insert(port);
    }
    EXPECT_EQ(seen.size(), 8u);  // successive calls go round the block
}

TEST(LoopbackAddresses, LiveAddressesDifferAndComeFromTheirRange) {
    const LoopbackAddress a;
    const LoopbackAddress b;
    const LoopbackAddress outside(LoopbackAddress::Certificate::not_named);
    EXPECT_NE(a.text(), b.text());
    const auto last_byte = [](const std::string& address) {
        EXPECT_EQ(address.rfind("127.0.0.", 0), 0u) << address;
        return std::stoi(address.substr(8));
    };
    for (const auto* named : {&a, &b}) {
        EXPECT_GE(last_byte(named->text()), 2);
        EXPECT_LE(last_byte(named->text()), 40);
    }
    EXPECT_GE(last_byte(outside.text()), 41);
    EXPECT_LE(last_byte(outside.text()), 60);
}

// Ports the holder below takes: half a block. A port of the block may be briefly unusable (a connection
// of the process that held the block before, in TIME_WAIT), and free_port passes over it: the whole
// block would then hand out a port twice.
constexpr int HELD_PORTS = 16;

// Holds what another test process would hold, for the test below; only that test runs it.
TEST(LoopbackHolder, DISABLED_HoldPortsAndAnAddress) {
    if (std::getenv("ZELTO_TEST_LOOPBACK_HOLDER") == nullptr) GTEST_SKIP() << "runs only as a child";
    const LoopbackAddress address;
    std::ostringstream line;
    line << "HOLDING " << address.text();
    for (int i = 0; i < HELD_PORTS; ++i) line << " " << free_port();
    std::cout << line.str() << " END" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until the test kills it
}

TEST(LoopbackAddresses, AnotherProcessNeverGetsWhatThisOneHolds) {
    ChildProcess holder("/proc/self/exe",
                        {"--gtest_also_run_disabled_tests",
                         "--gtest_filter=LoopbackHolder.DISABLED_HoldPortsAndAnAddress"},
                        {{"ZELTO_TEST_LOOPBACK_HOLDER", "1"}});
    ASSERT_TRUE(holder.wait_for(" END", 20s)) << holder.output();
    const auto output = holder.output();
    std::istringstream words(output.substr(output.find("HOLDING ") + 8));
    std::string child_address;
    words >> child_address;
    std::set<int> child_ports;
    for (int port; words >> port;) child_ports.insert(port);
    ASSERT_EQ(child_ports.size(), static_cast<std::size_t>(HELD_PORTS)) << output;

    // While the child lives, this process gets none of its ports, however often it asks, and not its
    // address.
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(child_ports.contains(free_port()));
    std::vector<std::unique_ptr<LoopbackAddress>> mine;
    for (int i = 0; i < 8; ++i) {
        mine.push_back(std::make_unique<LoopbackAddress>());
        EXPECT_NE(mine.back()->text(), child_address);
    }
}

}  // namespace
