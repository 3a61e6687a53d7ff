// The server's life: run and stop, the socket thread with its I/O context, TLS context and I/O
// threads.
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/password_check_pool.hpp"
#include "framework/ipn/server/server_io.hpp"

namespace zelto::ipn {

namespace {

using namespace std::chrono_literals;

const std::string SOCKET_THREAD = "[ipn::Server::run()::socket_thread()] ";

// A 4096-bit Diffie-Hellman group (ffdhe4096 of RFC 7919).
const std::string BUILT_IN_DH_PARAMETERS =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIICCAKCAgEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEfz9zeNVs7ZRkDW7w09N75nAI4YbRvydbmyQd62R0mkff3\n"
    "7lmMsPrBhtkcrv4TCYUTknC0EwyTvEN5RPT9RFLi103TZPLiHnH1S/9croKrnJ32\n"
    "nuhtK8UiNjoNq8Uhl5sN6todv5pC1cRITgq80Gv6U93vPBsg7j/VnXwl5B0rZp4e\n"
    "8W5vUsMWTfT7eTDp5OWIV7asfV9C1p9tGHdjzx1VA0AEh/VbpX4xzHpxNciG77Qx\n"
    "iu1qHgEtnmgyqQdgCpGBMMRtx3j5ca0AOAkpmaMzy4t6Gh25PXFAADwqTs6p+Y0K\n"
    "zAqCkc3OyX3Pjsm1Wn+IpGtNtahR9EGC4caKAH5eZV9q//////////8CAQI=\n"
    "-----END DH PARAMETERS-----\n";

// Raises the process's soft limit of open files to its hard limit; returns the limit in force.
std::size_t raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = raised.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(limit.rlim_cur);
}

// The most connections the server keeps open: a quarter of the file limit stays for the rest of the
// process (files, links, the journal), and a configured cap never goes above that.
std::size_t connection_cap(std::size_t configured, std::size_t file_limit) {
    const std::size_t below_limit = file_limit == 0 ? std::numeric_limits<std::size_t>::max()
                                                    : std::max<std::size_t>(1, file_limit - file_limit / 4);
    return configured == 0 ? below_limit : std::min(configured, below_limit);
}

// Prepares the TLS context; returns what failed, or "" on success.
std::string prepare_tls(ssl::context& context, const Server& server) {
    context.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    context.set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2);
    beast::error_code ec;
    context.use_certificate_chain_file(server.certificate_chain_file, ec);
    if (ec) {
        return "Can't load the TLS certificate chain file \"" + server.certificate_chain_file + "\"\r" + ec.message();
    }
    context.use_private_key_file(server.private_key_file, ssl::context::pem, ec);
    if (ec) return "Can't load the TLS private key file \"" + server.private_key_file + "\"\r" + ec.message();
    context.use_tmp_dh(net::buffer(server.dh_parameters), ec);
    if (ec) return "Can't load the Diffie-Hellman parameters of the TLS context\r" + ec.message();
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_TICKET);

    std::error_code exists_ec;
    if (!server.ca_file.empty() && std::filesystem::exists(server.ca_file, exists_ec)) {
        context.load_verify_file(server.ca_file, ec);
        if (ec) return "Can't load the client CA file \"" + server.ca_file + "\"\r" + ec.message();
        context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        context.set_default_verify_paths(ec);
        if (ec) return "Can't load the default verify paths\r" + ec.message();
    }
    return {};
}

}  // namespace

struct Server::runtime {
    runtime(std::size_t io_threads, std::size_t connection_cap)
        : connections(connection_cap), contexts(io_threads), context(ssl::context::tlsv13_server) {}
    // Outlives the I/O contexts, whose connections count themselves in it until they are destroyed.
    ConnectionCount connections;
    IoContexts contexts;
    ssl::context context;
};

void Server::run_on_io_thread(std::size_t io_index, std::function<void()> task) {
    if (auto* rt = io_runtime.load()) net::post(rt->contexts.at(io_index), std::move(task));
}

void Server::run_on_io_thread_at(std::size_t io_index, std::chrono::steady_clock::time_point when,
                                 std::function<void()> task) {
    auto* rt = io_runtime.load();
    if (rt == nullptr) return;
    auto timer = std::make_shared<net::steady_timer>(rt->contexts.at(io_index), when);
    timer->async_wait([timer, task = std::move(task)](beast::error_code ec) {
        if (!ec) task();
    });
}

Server::Server(const zelto::application& app, const unsigned short& listening_port,
               std::shared_ptr<InstanceConfiguration> instance_configuration)
    : dh_parameters(BUILT_IN_DH_PARAMETERS),
      port(listening_port),
      application(app),
      configuration(std::move(instance_configuration)) {}

Server::~Server() {
    if (running.load()) stop();
    stop_bus_bridge();
}

void Server::run() {
    if (running.exchange(true)) return;
    accepting.store(false);
    start_bus_bridge();
    {
        std::lock_guard lock(state_mutex);
        setup_done = false;
        setup_error.clear();
    }
    socket_thread = std::thread([this] { socket_thread_body(); });

    std::string failure;
    {
        std::unique_lock lock(state_mutex);
        state_changed.wait(lock, [this] { return setup_done; });
        failure = setup_error;
    }
    if (!failure.empty()) {
        socket_thread.join();
        running.store(false);
        throw zelto::exception(failure, "zelto::ipn::Server::run()");
    }
}

void Server::stop() {
    if (!running.load()) {
        console::log("[ipn::Server::stop()] Ignoring command to stop because we're not running");
        return;
    }
    console::log("[ipn::Server::stop()] Stopping IPN Server...");
    {
        std::lock_guard lock(state_mutex);
        running.store(false);
        accepting.store(false);
    }
    state_changed.notify_all();
    if (socket_thread.joinable()) socket_thread.join();
    console::log("[ipn::Server::stop()] IPN Server stopped");
}

void Server::socket_thread_body() {
    console::log(SOCKET_THREAD + "Thread started");
    // As many I/O threads as the concurrency hint less one, and at least one.
    const int io_threads = std::max(1, static_cast<int>(ioc_thread_count) - 1);
    auto rt = std::make_unique<runtime>(static_cast<std::size_t>(io_threads),
                                        connection_cap(max_connections, raise_file_limit()));

    const auto report_setup = [this](const std::string& failure) {
        {
            std::lock_guard lock(state_mutex);
            setup_done = true;
            setup_error = failure;
        }
        state_changed.notify_all();
    };

    std::string failure = prepare_tls(rt->context, *this);
    if (failure.empty()) {
        beast::error_code ec;
        const auto address = net::ip::make_address(bind_address, ec);
        if (ec) {
            failure = "Invalid listening address \"" + bind_address + "\"\r" + ec.message();
        } else {
            failure = start_listener(*this, rt->contexts, rt->context, rt->connections, tcp::endpoint(address, port));
        }
    }
    if (!failure.empty()) {
        rt.reset();
        console::log(SOCKET_THREAD + "Thread finished");
        report_setup(failure);
        return;
    }

    // Measures the configured hashes before the first session can ask for a check.
    if (!users.empty()) password_checks = std::make_unique<PasswordCheckPool>(users);

    std::vector<std::thread> ioc_threads;
    for (int n = io_threads + 1; n >= 2; --n) {
        console::log(SOCKET_THREAD + "Starting IOC #" + std::to_string(n));
        auto& ioc = rt->contexts.at(ioc_threads.size());
        ioc_threads.emplace_back([&ioc] {
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (...) {
                    console::current_exception("zelto::ipn::Server::run()::ioc_thread()");
                }
            }
        });
    }

    gates.clear();
    for (std::size_t k = 0; k < rt->contexts.size(); ++k) {
        gates.push_back(std::make_unique<BroadcastGate<std::shared_ptr<ServerWebSocketSession>>>(
            broadcast_interval, BROADCAST_FULL_FANOUT));
    }
    io_runtime.store(rt.get());
    {
        std::unique_lock lock(state_mutex);
        accepting.store(running.load());
        setup_done = true;
        setup_error.clear();
        state_changed.notify_all();
        state_changed.wait(lock, [this] { return !running.load(); });
    }

    accepting.store(false);
    for (std::size_t k = 0; k < rt->contexts.size(); ++k) rt->contexts.at(k).stop();
    for (std::size_t k = 0; k < ioc_threads.size(); ++k) {
        console::log(SOCKET_THREAD + "Awaiting IOC #" + std::to_string(k + 1) + " to finish...");
        ioc_threads[k].join();
    }
    // Checks in flight hold sessions: drop them while the I/O context, which their sockets need, is there.
    if (password_checks) password_checks->stop();
    password_checks.reset();
    // A broadcast that began before accepting was cleared may still be handing texts to sessions: let
    // it finish before the sessions and their I/O context go.
    for (int in_flight = broadcasts_in_flight.load(); in_flight != 0; in_flight = broadcasts_in_flight.load()) {
        broadcasts_in_flight.wait(in_flight);
    }
    io_runtime.store(nullptr);
    // Sessions gathered for a hand-over that never ran go while their I/O contexts are there.
    gates.clear();
    // So do sessions whose reading waits for the bus's handlers: the bus may let their records go at
    // any time from now on, long after the contexts are gone.
    close_bus_backlogs();
    console::log(SOCKET_THREAD + "Thread finished");
    rt.reset();
}

}  // namespace zelto::ipn
