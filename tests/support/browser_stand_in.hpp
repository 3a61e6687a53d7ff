#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelto::testing {

using namespace std::chrono_literals;

// Stands in for an operator's browser: a TLS WebSocket client on the raw transport that trusts
// the given CA, records every text it receives and sends texts. Like a browser, it drops the
// connection when a received text is not valid UTF-8.
class BrowserStandIn {
public:
    // Connects to wss://host:port/ and completes the TLS and WebSocket handshakes; throws
    // std::runtime_error when any of them fails or takes longer than `timeout`.
    BrowserStandIn(const std::string& host, int port, const std::filesystem::path& ca_file,
                   std::chrono::milliseconds timeout = 10s);
    ~BrowserStandIn();  // ends the connection abruptly when it is still open
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    // Queues one text message; sent in order.
    void send(const std::string& text);
    // Queues one binary message, bytes as they are; sent in order with the texts.
    void send_binary(const std::string& bytes);
    // After what is queued, sends `bytes` again and again, as fast as the server takes them, until
    // stop_repeating(); every copy shares one buffer. A text message, or a binary one when `binary`.
    void start_repeating(const std::string& bytes, bool binary = false);
    // Stops the repetition after the copy being written (queued messages are sent after it). Returns
    // the number of copies written whole by then.
    std::size_t stop_repeating();
    // A normal WebSocket close; waits until the connection has ended.
    void close(std::chrono::milliseconds timeout = 10s);

    // Every text received so far, in order.
    std::vector<std::string> texts() const;
    // The same, each with the time it arrived.
    struct TimedText {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::vector<TimedText> timed_texts() const;
    // Waits until a received text satisfies `match` (counting from received text number `from`);
    // returns the index of the first such text, or -1 at the deadline. Each text is given to `match`
    // once.
    int wait_for_text(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout = 10s,
                      std::size_t from = 0) const;
    int wait_for_text(const std::string& exact, std::chrono::milliseconds timeout = 10s, std::size_t from = 0) const;
    // Waits until at least `count` texts have arrived.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    // From now on, a text that satisfies `match` is only counted with the time it arrived: it is not
    // kept and not among texts(). A stream of many records then costs the stand-in no memory for its
    // bytes, and the look-ups over the texts stay quick. `match` runs on the stand-in's I/O thread.
    void tally_only(std::function<bool(const std::string&)> match);
    // When each text that tally_only() took arrived, in order.
    std::vector<std::chrono::steady_clock::time_point> tallied() const;
    // Waits until the connection has ended (closed by either side or failed).
    bool wait_closed(std::chrono::milliseconds timeout = 10s) const;
    bool closed() const;
    // The HTTP "Server" field of the server's WebSocket handshake answer.
    std::string server_field() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace zelto::testing
