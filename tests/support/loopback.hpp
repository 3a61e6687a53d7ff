#pragma once

#include <string>

namespace zelto::testing {

// Ports and loopback addresses that no two test processes share, so tests can run side by side
// (ctest -j) without taking each other's listening sockets.
//
// Both come from a range of ports below the kernel's range for outgoing connections, so no client
// socket of any process takes them as its local port. A process claims what it hands out by binding
// a socket that it keeps open (and that its children do not inherit): the kernel then refuses the
// same claim to every other process, and frees it when the process ends, however it ends.

// A TCP port that nothing listens on, for a server that binds it later (a dashboard child process,
// the demo). It comes from a block of ports that this process claimed for its lifetime: no other test
// process hands it out. Successive calls go round the block. Throws std::runtime_error when no block
// can be claimed.
int free_port();

// A loopback address that no other test process holds while this object lives: for a stand-in that
// listens on a fixed port (the control endpoint's 45000), or for a test that wants an address of its
// own. Keep it alive for as long as anything listens on the address.
class LoopbackAddress {
public:
    enum class Certificate {
        named,      // 127.0.0.2 to 127.0.0.40: the addresses the test certificate names
        not_named,  // 127.0.0.41 to 127.0.0.60: for tests of a certificate that does not name its host
    };

    // Waits up to a minute for an address that no other process holds; throws std::runtime_error then.
    explicit LoopbackAddress(Certificate certificate = Certificate::named);
    ~LoopbackAddress();
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;

    // "127.0.0.<n>"
    const std::string& text() const { return text_; }

private:
    int claim_ = -1;
    std::string text_;
};

}  // namespace zelto::testing
