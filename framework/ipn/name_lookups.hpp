#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelto::ipn {

// Host-name look-ups for the outgoing links, on threads of their own, so that a name whose DNS server
// is slow or dead holds up only the links to that name. (The I/O library runs the look-ups of one
// context one after another on a single thread of its own, without a time-out: one name that hangs
// there queues the look-ups of every other link.)
//
// A host name is looked up once for every port it is asked with: a request for a name whose look-up is
// in flight or queued waits for that look-up, and each request gets the addresses with its own port.
// At most MOST_THREADS look-ups run at a time, one a thread; the names beyond wait in a queue, oldest
// first, and a thread that has told its name's waiters takes the next name of the queue. A thread
// blocked in the system's look-up counts in that bound until the call returns, also when nobody waits
// for its answer any more; a request for its name meanwhile waits for it. So the threads are at most
// MOST_THREADS, whatever the names and however long their look-ups hang.
//
// Look-ups have no time-out of their own: the caller bounds how long it waits, and drops its request
// (its Waiter) when it gives up or stops. A queued name whose requests have all been dropped leaves
// the queue: nobody waits for it, so it is not looked up.
//
// A thread that finds the queue empty lets go of itself (detaches and leaves the list, under the lock,
// as its last step), so none is left finished and unjoined; the destructor joins those still running,
// which then stay in the list when they end.
//
// Threads: every member from any thread. `done` runs on a look-up's thread without a lock held, or on
// the caller's before look_up returns when the request is answered without a look-up.
class NameLookups {
public:
    // The most look-ups that run at a time, and so the most threads.
    static constexpr std::size_t MOST_THREADS = 16;

    struct Endpoint {
        std::string address;  // numeric: "127.0.0.1", "::1", "fe80::1%eth0"
        unsigned short port = 0;
    };
    struct Answer {
        // The resolver's error codes (host not found, service not found...), or none.
        boost::system::error_code error;
        // In the order the system gave them, each with the request's port; empty only with an error.
        std::vector<Endpoint> endpoints;
    };
    // What a look-up of a host name found.
    struct Addresses {
        boost::system::error_code error;
        std::vector<std::string> addresses;  // numeric, in the order the system gave them
    };
    // Looks a host name up.
    using Lookup = std::function<Addresses(const std::string& host)>;
    using Done = std::function<void(const Answer& answer)>;

    // A request's place among the waiters of its name, held by whoever made the request. Dropping it
    // cancels the request. It must not outlive the NameLookups that gave it.
    // Threads: one owner at a time; `cancel` takes this object's lock.
    class Waiter {
    public:
        Waiter() = default;
        Waiter(Waiter&& other) noexcept;
        Waiter& operator=(Waiter&& other) noexcept;
        ~Waiter();

        // Takes the request out of its name's waiters: true, and its `done` is never called. False when
        // there is nothing to take out: the answer has gone out or is going out (`done` may be running
        // on the look-up's thread now), it was answered without a look-up, or it was cancelled before.
        bool cancel();

    private:
        friend class NameLookups;
        Waiter(NameLookups& lookups, std::string host, std::uint64_t id);

        NameLookups* lookups_ = nullptr;  // none once cancelled
        std::string host_;
        std::uint64_t id_ = 0;
    };

    NameLookups();
    // Waits for the look-ups in flight and joins every thread. No request comes any more, and every
    // Waiter given out is gone by then: nobody is told, and nothing is queued.
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The process's look-ups, used by every link. Never destroyed: a look-up may still hang while the
    // process ends.
    static NameLookups& shared();

    // The system's look-up (getaddrinfo), TCP over IPv4 and IPv6, with the resolver's error codes. An
    // empty host gives the loopback addresses.
    static Addresses system_lookup(const std::string& host);

    // The look-up that later names run; an empty function restores system_lookup. Look-ups in flight
    // keep the one they started with. For tests.
    void set_lookup(Lookup lookup);

    // Calls `done` with the addresses of `host` on `port` once its look-up has answered, on a thread of
    // this object: the name's look-up in flight or queued, or a new one (on a new thread when fewer
    // than MOST_THREADS run, else queued). A look-up that finds no address answers host_not_found. A
    // port that is not a number from 0 to 65535 is answered service_not_found at once, on the caller's
    // thread, and so is a look-up that gets no thread (with the error of the failed start). Joins the
    // threads that have ended first.
    [[nodiscard]] Waiter look_up(const std::string& host, const std::string& port, Done done);

    // Names being looked up now, by threads in the look-up or about to tell its waiters.
    std::size_t in_flight() const;
    // Names waiting for a thread.
    std::size_t queued() const;
    // Threads started and not joined yet, finished or not.
    std::size_t threads() const;
    // Joins the threads that have ended; waits for nothing else.
    void join_finished();

private:
    struct Request {
        std::uint64_t id = 0;
        unsigned short port = 0;
        Done done;
    };
    // A name asked for and not answered yet: being looked up, or queued.
    struct Name {
        std::vector<Request> waiting;  // in the order they came
        bool queued = false;
        std::list<std::string>::iterator place;  // in `queue`, while queued
    };
    struct Runner {
        std::thread thread;
        bool ended = false;  // its last step is done; joining it waits for nothing more
    };

    Lookup current_lookup() const;  // under the lock
    bool cancel(const std::string& host, std::uint64_t id);
    void run(std::string host, Lookup lookup, std::list<Runner>::iterator runner);
    void tell(const std::string& host, const Addresses& found);

    mutable std::mutex mutex;  // guards everything below
    Lookup lookup_;
    std::map<std::string, Name> names;  // every name asked for and not answered yet
    std::list<std::string> queue;       // names waiting for a thread, oldest first; each has a waiter
    std::list<Runner> runners;          // threads that have not ended, or that ended while closing
    std::size_t working = 0;            // threads that have not come to their last step
    std::uint64_t last_id = 0;          // of the requests
    bool closing = false;               // the destructor runs
};

}  // namespace zelto::ipn
