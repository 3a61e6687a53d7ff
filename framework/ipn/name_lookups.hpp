#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelto::ipn {

// Host-name look-ups for the outgoing links, each on a thread of its own, so that a name whose DNS
// server is slow or dead holds up only the links to that name. (The I/O library runs the look-ups
// of one context one after another on a single thread of its own, without a time-out: one name that
// hangs there queues the look-ups of every other link.)
//
// At most one look-up of a host and port runs at a time: a request for a name whose look-up is in
// flight waits for that look-up's answer instead of starting another thread. So the threads are as
// many as the names that are being looked up at the same time. Look-ups have no time-out of their
// own; the caller bounds how long it waits and ignores a late answer.
//
// A thread that ends lets go of itself (detaches and leaves the list, under the lock, as its last step),
// so none is left finished and unjoined; the destructor joins those still running, which then stay in
// the list when they end.
//
// Threads: every member from any thread. `done` runs on the look-up's thread, without a lock held.
class NameLookups {
public:
    struct Endpoint {
        std::string address;  // numeric: "127.0.0.1", "::1", "fe80::1%eth0"
        unsigned short port = 0;
    };
    struct Answer {
        // The resolver's error codes (host not found, service not found...), or none.
        boost::system::error_code error;
        // In the order the system gave them; empty only with an error.
        std::vector<Endpoint> endpoints;
    };
    // Looks up a host name and a port (a number or a service name) and returns what it found.
    using Lookup = std::function<Answer(const std::string& host, const std::string& port)>;
    using Done = std::function<void(const Answer& answer)>;

    NameLookups();
    // Waits for the look-ups in flight and joins every thread; their waiters are still told.
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The process's look-ups, used by every link. Never destroyed: a look-up may still hang while the
    // process ends.
    static NameLookups& shared();

    // The system's look-up (getaddrinfo), TCP over IPv4 and IPv6, with the resolver's error codes.
    static Answer system_lookup(const std::string& host, const std::string& port);

    // The look-up that later requests run; an empty function restores system_lookup. Look-ups in
    // flight keep the one they started with. For tests.
    void set_lookup(Lookup lookup);

    // Looks `host` and `port` up and calls `done` with the answer, on a thread of this object: a new
    // one, or the one that looks up the same name already. Joins the threads that have ended first.
    void look_up(const std::string& host, const std::string& port, Done done);

    // Names being looked up now.
    std::size_t in_flight() const;
    // Threads started and not joined yet, finished or not.
    std::size_t threads() const;
    // Joins the threads whose look-ups have ended; waits for nothing else.
    void join_finished();

private:
    using Name = std::pair<std::string, std::string>;  // host, port
    struct Runner {
        std::thread thread;
        bool ended = false;  // its last step is done; joining it waits for nothing more
    };

    void run(Name name, Lookup lookup, std::list<Runner>::iterator runner);

    mutable std::mutex mutex;  // guards everything below
    Lookup lookup_;
    std::map<Name, std::vector<Done>> waiters;  // per name in flight: who waits for its answer
    std::list<Runner> runners;                  // threads that have not ended, or that ended while closing
    bool closing = false;                       // the destructor runs
};

}  // namespace zelto::ipn
