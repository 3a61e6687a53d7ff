#include "framework/ipn/name_lookups.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/error.hpp>

#include <cerrno>
#include <system_error>

#include "framework/common/console.hpp"

namespace zelto::ipn {

namespace {

namespace asio_error = boost::asio::error;

// getaddrinfo's result codes as the I/O library's resolver gives them, so that a failed look-up reads
// the same whichever way it ran.
boost::system::error_code lookup_error(int code, int system_errno) {
    switch (code) {
        case 0: return {};
        case EAI_AGAIN: return asio_error::host_not_found_try_again;
        case EAI_BADFLAGS: return asio_error::invalid_argument;
        case EAI_FAIL: return asio_error::no_recovery;
        case EAI_FAMILY: return asio_error::address_family_not_supported;
        case EAI_MEMORY: return asio_error::no_memory;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
        case EAI_NODATA:
#endif
            return asio_error::host_not_found;
        case EAI_SERVICE: return asio_error::service_not_found;
        case EAI_SOCKTYPE: return asio_error::socket_type_not_supported;
        default: return {system_errno, boost::system::system_category()};  // EAI_SYSTEM
    }
}

}  // namespace

NameLookups::NameLookups() = default;

NameLookups::~NameLookups() {
    // No request comes any more, and once `closing` is set no thread leaves the list: each touches only
    // its own entry, under the lock, and never its std::thread.
    std::vector<std::thread*> all;
    {
        std::lock_guard lock(mutex);
        closing = true;  // from now on a thread that ends leaves its entry for this one to join
        for (auto& runner : runners) all.push_back(&runner.thread);
    }
    for (auto* thread : all) thread->join();
}

NameLookups& NameLookups::shared() {
    static NameLookups* const f_lookups = new NameLookups();
    return *f_lookups;
}

NameLookups::Answer NameLookups::system_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    errno = 0;
    const int code =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found);
    Answer answer;
    answer.error = lookup_error(code, errno);
    if (code != 0) return answer;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
        char address[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (::getnameinfo(at->ai_addr, at->ai_addrlen, address, sizeof address, service, sizeof service,
                          NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            continue;
        answer.endpoints.push_back({address, static_cast<unsigned short>(std::stoul(service))});
    }
    ::freeaddrinfo(found);
    return answer;
}

void NameLookups::set_lookup(Lookup lookup) {
    std::lock_guard lock(mutex);
    lookup_ = std::move(lookup);
}

void NameLookups::look_up(const std::string& host, const std::string& port, Done done) {
    join_finished();
    Name name{host, port};
    boost::system::error_code failed;
    {
        std::lock_guard lock(mutex);
        auto [waiting, first] = waiters.try_emplace(name);
        waiting->second.push_back(std::move(done));
        if (!first) return;
        Lookup lookup = lookup_ ? lookup_ : Lookup(&NameLookups::system_lookup);
        auto runner = runners.emplace(runners.end());
        try {
            runner->thread = std::thread(&NameLookups::run, this, name, std::move(lookup), runner);
            return;
        } catch (const std::system_error& e) {
            // No thread for it: this request is the only one waiting for the name.
            failed = boost::system::error_code(e.code().value(), boost::system::system_category());
            done = std::move(waiting->second.front());
            waiters.erase(waiting);
            runners.erase(runner);
        }
    }
    console::error("No thread for the look-up of <" + host + ":" + port + ">: " + failed.message(),
                   "ERROR zelto::ipn::NameLookups::look_up()");
    done(Answer{failed, {}});
}

void NameLookups::run(Name name, Lookup lookup, std::list<Runner>::iterator runner) {
    Answer answer;
    try {
        answer = lookup(name.first, name.second);
    } catch (...) {
        console::current_exception("zelto::ipn::NameLookups::run()");
        answer = Answer{asio_error::no_recovery, {}};
    }
    if (!answer.error && answer.endpoints.empty()) answer.error = asio_error::host_not_found;
    // The name leaves the flight before anyone hears the answer: a request from here on looks it up
    // again rather than wait for an answer that has gone out.
    std::vector<Done> told;
    {
        std::lock_guard lock(mutex);
        auto waiting = waiters.find(name);
        told = std::move(waiting->second);
        waiters.erase(waiting);
    }
    for (auto& done : told) {
        try {
            done(answer);
        } catch (...) {
            console::current_exception("zelto::ipn::NameLookups::run()");
        }
    }
    std::lock_guard lock(mutex);
    if (closing) {
        runner->ended = true;  // the destructor joins it
        return;
    }
    // Its end is known here, under the lock: nobody needs to join it, and a thread left unjoined when
    // the process ends would be one that never ended.
    runner->thread.detach();
    runners.erase(runner);
}

std::size_t NameLookups::in_flight() const {
    std::lock_guard lock(mutex);
    return waiters.size();
}

std::size_t NameLookups::threads() const {
    std::lock_guard lock(mutex);
    return runners.size();
}

void NameLookups::join_finished() {
    std::list<Runner> ended;
    {
        std::lock_guard lock(mutex);
        for (auto at = runners.begin(); at != runners.end();) {
            const auto next = std::next(at);
            if (at->ended) ended.splice(ended.end(), runners, at);
            at = next;
        }
    }
    for (auto& runner : ended) runner.thread.join();
}

}  // namespace zelto::ipn
