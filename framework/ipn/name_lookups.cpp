#include "framework/ipn/name_lookups.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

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

// A port as the links give it: a number from 0 to 65535, in decimal digits.
std::optional<unsigned short> port_number(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number > 65535) return std::nullopt;
    return static_cast<unsigned short>(number);
}

}  // namespace

NameLookups::Waiter::Waiter(NameLookups& lookups, std::string host, std::uint64_t id)
    : lookups_(&lookups), host_(std::move(host)), id_(id) {}

NameLookups::Waiter::Waiter(Waiter&& other) noexcept
    : lookups_(std::exchange(other.lookups_, nullptr)), host_(std::move(other.host_)), id_(other.id_) {}

NameLookups::Waiter& NameLookups::Waiter::operator=(Waiter&& other) noexcept {
    if (this != &other) {
        cancel();
        lookups_ = std::exchange(other.lookups_, nullptr);
        host_ = std::move(other.host_);
        id_ = other.id_;
    }
    return *this;
}

NameLookups::Waiter::~Waiter() { cancel(); }

bool NameLookups::Waiter::cancel() {
    NameLookups* const lookups = std::exchange(lookups_, nullptr);
    return lookups != nullptr && lookups->cancel(host_, id_);
}

NameLookups::NameLookups() = default;

NameLookups::~NameLookups() {
    // No request comes any more, so no thread starts, and once `closing` is set no thread leaves the
    // list: each touches only its own entry, under the lock, and never its std::thread.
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

NameLookups::Addresses NameLookups::system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    errno = 0;
    // Port 0: each request puts its own port on the addresses.
    const int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
    Addresses addresses;
    addresses.error = lookup_error(code, errno);
    if (code != 0) return addresses;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
        char address[NI_MAXHOST];
        if (::getnameinfo(at->ai_addr, at->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        addresses.addresses.emplace_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

void NameLookups::set_lookup(Lookup lookup) {
    std::lock_guard lock(mutex);
    lookup_ = std::move(lookup);
}

NameLookups::Lookup NameLookups::current_lookup() const {
    return lookup_ ? lookup_ : Lookup(&NameLookups::system_lookup);
}

NameLookups::Waiter NameLookups::look_up(const std::string& host, const std::string& port, Done done) {
    join_finished();
    const auto number = port_number(port);
    if (!number) {
        done(Answer{asio_error::service_not_found, {}});
        return {};
    }
    boost::system::error_code failed;
    {
        std::lock_guard lock(mutex);
        const std::uint64_t id = ++last_id;
        auto [name, first] = names.try_emplace(host);
        name->second.waiting.push_back({id, *number, std::move(done)});
        if (!first) return Waiter(*this, host, id);
        if (working >= MOST_THREADS) {
            name->second.queued = true;
            name->second.place = queue.insert(queue.end(), host);
            return Waiter(*this, host, id);
        }
        auto runner = runners.emplace(runners.end());
        try {
            runner->thread = std::thread(&NameLookups::run, this, host, current_lookup(), runner);
            ++working;  // before the thread can come to its last step: that takes this lock
            return Waiter(*this, host, id);
        } catch (const std::system_error& e) {
            // No thread for it: this request is the only one waiting for the name.
            failed = boost::system::error_code(e.code().value(), boost::system::system_category());
            done = std::move(name->second.waiting.front().done);
            names.erase(name);
            runners.erase(runner);
        }
    }
    console::error("No thread for the look-up of <" + host + ">: " + failed.message(),
                   "ERROR zelto::ipn::NameLookups::look_up()");
    done(Answer{failed, {}});
    return {};
}

bool NameLookups::cancel(const std::string& host, std::uint64_t id) {
    Done dropped;  // let go of after the lock: what it holds is the caller's
    std::lock_guard lock(mutex);
    const auto name = names.find(host);
    if (name == names.end()) return false;
    auto& waiting = name->second.waiting;
    const auto request = std::find_if(waiting.begin(), waiting.end(), [id](const Request& r) { return r.id == id; });
    if (request == waiting.end()) return false;
    dropped = std::move(request->done);
    waiting.erase(request);
    // A name being looked up stays: its thread counts until the look-up returns, and a request for the
    // name meanwhile waits for it.
    if (waiting.empty() && name->second.queued) {
        queue.erase(name->second.place);
        names.erase(name);
    }
    return true;
}

void NameLookups::run(std::string host, Lookup lookup, std::list<Runner>::iterator runner) {
    for (;;) {
        {
            Addresses found;
            try {
                found = lookup(host);
            } catch (...) {
                console::current_exception("zelto::ipn::NameLookups::run()");
                found = Addresses{asio_error::no_recovery, {}};
            }
            if (!found.error && found.addresses.empty()) found.error = asio_error::host_not_found;
            tell(host, found);
        }
        lookup = nullptr;
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            --working;
            if (closing) {
                runner->ended = true;  // the destructor joins it
                return;
            }
            // Its end is known here, under the lock: nobody needs to join it, and a thread left
            // unjoined when the process ends would be one that never ended. What is left to do on
            // it touches nothing of this object but the lock's release.
            runner->thread.detach();
            runners.erase(runner);
            return;
        }
        host = std::move(queue.front());
        queue.pop_front();
        names.at(host).queued = false;
        lookup = current_lookup();
    }
}

void NameLookups::tell(const std::string& host, const Addresses& found) {
    // The name leaves the flight before anyone hears the answer: a request from here on looks it up
    // again rather than wait for an answer that has gone out.
    std::vector<Request> told;
    {
        std::lock_guard lock(mutex);
        const auto name = names.find(host);
        told = std::move(name->second.waiting);
        names.erase(name);
    }
    for (auto& request : told) {
        Answer answer{found.error, {}};
        answer.endpoints.reserve(found.addresses.size());
        for (const auto& address : found.addresses) answer.endpoints.push_back({address, request.port});
        try {
            request.done(answer);
        } catch (...) {
            console::current_exception("zelto::ipn::NameLookups::run()");
        }
    }
}

std::size_t NameLookups::in_flight() const {
    std::lock_guard lock(mutex);
    return names.size() - queue.size();
}

std::size_t NameLookups::queued() const {
    std::lock_guard lock(mutex);
    return queue.size();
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
