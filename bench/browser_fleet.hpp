#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelto::bench {

using namespace std::chrono_literals;

// Many operators' browsers at once: TLS WebSocket clients on the raw transport, spread over a few
// I/O threads, that time the records they receive. A measured record is a bus text of
// `record_topic` whose payload is "<sequence number>" US "<steady-clock nanoseconds at the send>";
// a text of `warm_up_topic` has the same payload and is only noted by its number.
class BrowserFleet {
public:
    struct Login {
        std::string user;
        std::string password;
    };
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;
        std::filesystem::path ca_file;
        // With a login a session sends the browser's handshake and is ready once the server answers
        // IPN_Ready, which it then sends back as the browser application does. Without one a
        // session is ready as soon as its WebSocket handshake is done.
        std::optional<Login> login;
        int io_threads = 4;
        int warm_up_topic = 60010;
        int record_topic = 60011;
        std::chrono::milliseconds handshake_timeout = 20s;
    };

    explicit BrowserFleet(Options options);
    // Drops every connection without a closing handshake.
    ~BrowserFleet();
    BrowserFleet(const BrowserFleet&) = delete;
    BrowserFleet& operator=(const BrowserFleet&) = delete;

    // Opens `count` more sessions with at most `in_flight` of them setting up at once; waits until
    // each is ready or failed, or the deadline passes. Returns the number of sessions ready now.
    int connect(int count, int in_flight, std::chrono::milliseconds timeout);

    int ready_sessions() const;
    int failed_sessions() const;  // never became ready
    int closed_sessions() const;  // ended after they were ready
    // Sessions that received a warm-up text numbered `through` or higher.
    int warmed_sessions(std::int64_t through = 0) const;

    // From now on, records numbered 0 to `records` - 1 are counted, each once per session, and timed.
    void start_measuring(std::size_t records);
    // Distinct measured records received, summed over the sessions.
    std::uint64_t delivered() const;
    // Polls until `count` records were delivered or the deadline passes.
    bool wait_delivered(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const;
    // The latency of every measured delivery so far, in milliseconds, from the send to the receipt.
    std::vector<double> latencies_ms() const;

    // A record text as a core sends it: "#" topic FS sender FS payload FS (no source).
    static std::string record_text(int topic, std::int64_t sequence, std::int64_t sent_ns);
    static std::int64_t now_ns();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::bench
