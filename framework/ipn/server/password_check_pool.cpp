#include "framework/ipn/server/password_check_pool.hpp"

#include <openssl/crypto.h>

#include <set>

#include "framework/common/console.hpp"
#include "framework/ipn/password_hash.hpp"

namespace zelto::ipn {

namespace {

// The scheme and cost of a crypt(3) hash: "$id$" and, when present, the parameter field that follows
// ("$y$j9T", "$6$rounds=5000", "$2b$10"). Hashes of one kind cost the same, so one of each is measured.
std::string hash_kind(const std::string& hash) {
    std::size_t at = 0;
    for (int dollars = 0; dollars < 3; ++dollars) {
        at = hash.find('$', at);
        if (at == std::string::npos) return hash;
        ++at;
    }
    return hash.substr(0, at - 1);
}

// At most this many kinds are measured when the pool is made; any other grows failure_time() when
// it is first checked.
constexpr std::size_t MEASURED_KINDS = 16;

}  // namespace

struct PasswordCheckPool::job {
    job(std::string name, const std::string& secret, Done then)
        : user(std::move(name)), password(secret), done(std::move(then)), queued_at(clock::now()) {}
    ~job() {
        if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    }
    job(const job&) = delete;
    job& operator=(const job&) = delete;

    std::string user;
    std::string password;
    Done done;
    clock::time_point queued_at;
};

PasswordCheckPool::PasswordCheckPool(std::map<std::string, std::string> user_hashes, std::size_t thread_count,
                                     std::size_t most_waiting)
    : users(std::move(user_hashes)), queue_limit(most_waiting) {
    std::set<std::string> measured;
    clock::duration costliest{0};
    for (const auto& [name, hash] : users) {
        if (costliest_hash.empty()) costliest_hash = hash;
        if (measured.size() == MEASURED_KINDS || !measured.insert(hash_kind(hash)).second) continue;
        const auto start = clock::now();
        password_matches("a password that matches no configured hash", hash);
        const auto took = clock::now() - start;
        if (took > costliest) {
            costliest = took;
            costliest_hash = hash;
        }
    }
    failure_ticks.store(costliest.count());
    for (std::size_t n = 0; n < thread_count; ++n) threads.emplace_back([this] { work(); });
}

PasswordCheckPool::~PasswordCheckPool() { stop(); }

bool PasswordCheckPool::check(const std::string& user, const std::string& password, Done done) {
    {
        std::lock_guard lock(mutex);
        if (stopping || queue.size() >= queue_limit) return false;
        queue.push_back(std::make_unique<job>(user, password, std::move(done)));
    }
    wake.notify_one();
    return true;
}

void PasswordCheckPool::stop() {
    std::deque<std::unique_ptr<job>> dropped;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        dropped.swap(queue);
    }
    wake.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    // `dropped` goes here, outside the lock: a job's `done` may own what must not be destroyed under it.
}

void PasswordCheckPool::work() {
    for (;;) {
        std::unique_ptr<job> next;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            next = std::move(queue.front());
            queue.pop_front();
        }
        bool match = false;
        try {
            match = run(*next);
        } catch (...) {
            console::current_exception("zelto::ipn::PasswordCheckPool::work()");
        }
        const auto reveal_at = next->queued_at + failure_time();
        try {
            if (next->done) next->done(match, reveal_at);
        } catch (...) {
            console::current_exception("zelto::ipn::PasswordCheckPool::work()");
        }
    }
}

bool PasswordCheckPool::run(const job& j) {
    const auto found = users.find(j.user);
    const auto start = clock::now();
    // An unknown name costs what the costliest known one does, and never matches.
    const bool match = found != users.end() ? password_matches(j.password, found->second)
                                            : (password_matches(j.password, costliest_hash), false);
    const auto took = (clock::now() - start).count();
    auto known = failure_ticks.load();
    while (took > known && !failure_ticks.compare_exchange_weak(known, took)) {
    }
    return match;
}

}  // namespace zelto::ipn
