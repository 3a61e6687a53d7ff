#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelto::testing {

namespace {

// The ports tests use, below the kernel's range for outgoing connections (or above it when there is
// no room below). The first one claims addresses; the others form blocks of `block_size` ports whose
// first port claims the block.
struct port_range {
    int first;
    int last;
};

constexpr int block_size = 32;

port_range test_ports() {
    int low = 32768;
    int high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    if (in) in >> low >> high;
    if (low - 1 >= 20000 + 4 * block_size) return {20000, low - 1};
    if (high + 1 <= 65535 - 4 * block_size) return {high + 1, 65535};
    throw std::runtime_error("no room for test ports outside the range for outgoing connections " +
                             std::to_string(low) + "-" + std::to_string(high));
}

sockaddr_in endpoint(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    return addr;
}

// A socket bound to address:port and kept open, which no other socket can then bind; -1 when one has
// it already. Not inherited by child processes.
int bind_socket(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test ports: cannot make a socket");
    const auto addr = endpoint(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when a server could listen on every address at this port now.
bool can_listen(int port) {
    const int fd = bind_socket("0.0.0.0", port);
    if (fd < 0) return false;
    const bool listening = ::listen(fd, 1) == 0;
    ::close(fd);
    return listening;
}

// This process's block of ports, claimed at the first call and kept until the process ends.
class port_block {
public:
    int next() {
        std::lock_guard lock(mutex_);
        if (claim_ < 0) claim();
        for (int tried = 0; tried < block_size - 1; ++tried) {
            const int port = first_ + 1 + next_;
            next_ = (next_ + 1) % (block_size - 1);
            if (can_listen(port)) return port;
        }
        throw std::runtime_error("free_port: every port of the block " + std::to_string(first_) + "-" +
                                 std::to_string(first_ + block_size - 1) + " is in use");
    }

private:
    void claim() {
        const auto range = test_ports();
        const int blocks = (range.last - range.first) / block_size;  // after the address-claim port
        const int start = static_cast<int>(::getpid()) % blocks;
        for (int i = 0; i < blocks; ++i) {
            const int first = range.first + 1 + ((start + i) % blocks) * block_size;
            const int fd = bind_socket("127.0.0.1", first);
            if (fd >= 0) {
                claim_ = fd;
                first_ = first;
                return;
            }
        }
        throw std::runtime_error("free_port: every block of test ports is claimed by another process");
    }

    std::mutex mutex_;
    int claim_ = -1;  // never closed: the block stays this process's until it ends
    int first_ = 0;
    int next_ = 0;
};

}  // namespace

int free_port() {
    static auto* const block = new port_block;  // never destroyed: threads may ask while the process ends
    return block->next();
}

LoopbackAddress::LoopbackAddress(Certificate certificate) {
    const int first = certificate == Certificate::named ? 2 : 41;
    const int count = certificate == Certificate::named ? 39 : 20;
    const int claim_port = test_ports().first;
    const int start = static_cast<int>(::getpid()) % count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Another process frees its address when its object ends or the process exits; that cannot be
    // waited for directly, so the claim is tried again shortly.
    for (int round = 0;; ++round) {
        for (int i = 0; i < count; ++i) {
            const auto address = "127.0.0." + std::to_string(first + (start + round + i) % count);
            claim_ = bind_socket(address, claim_port);
            if (claim_ >= 0) {
                text_ = address;
                return;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("LoopbackAddress: every address is held by another test process");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LoopbackAddress::~LoopbackAddress() {
    if (claim_ >= 0) ::close(claim_);
}

}  // namespace zelto::testing
