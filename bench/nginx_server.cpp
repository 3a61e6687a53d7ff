/*
 * Runs a private nginx child that serves `root` over TLS on a free port, with a generated
 * configuration and all of its files kept in `work`, and stops it again. The constructor writes
 * nginx.conf, then forks and executes nginx with its output sent to nginx.out. wait_ready polls
 * for the listening port while checking that the child has not exited. The destructor sends
 * SIGTERM and escalates to SIGKILL. exited() reaps the child with waitpid and records this in
 * reaped_, which the destructor and wait_ready share, so the pid is reaped only once.
 */
#include "bench/nginx_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.hpp"
#include "tests/support/temp_deployment.hpp"

namespace zelto::bench {

NginxServer::NginxServer(const std::filesystem::path& work, const std::filesystem::path& root,
                         const testing::TestCertificates& certificates)
    : work_(work), port_(testing::free_port()) {
    const std::string nginx = "/usr/sbin/nginx";
    // Checking first lets a missing nginx fail with a message, instead of a child that exits with
    // 127.
    if (::access(nginx.c_str(), X_OK) != 0) {
        throw std::runtime_error("nginx is not installed (bench/setup installs it)");
    }
    // Every temporary path in the configuration points into `work`, so nginx does not need its
    // default folders.
    std::filesystem::create_directories(work_);
    const auto conf = work_ / "nginx.conf";
    {
        std::ofstream out(conf, std::ios::trunc);
        // As root the workers would become "nobody", who cannot read the temporary deployment.
        if (::geteuid() == 0) out << "user root;\n";
        // "daemon off" keeps the master in the forked child, so pid_ is the master and waitpid
        // sees its exit.
        out << "daemon off;\n"
               "worker_processes auto;\n"
               "pid "
            << (work_ / "nginx.pid").string()
            << ";\n"
               "error_log "
            << (work_ / "error.log").string()
            << " warn;\n"
               "events { worker_connections 4096; }\n"
               "http {\n"
               "  access_log off;\n"
               "  types { text/html html; }\n"
               "  client_body_temp_path "
            << (work_ / "body").string()
            << ";\n"
               "  proxy_temp_path "
            << (work_ / "proxy").string()
            << ";\n"
               "  fastcgi_temp_path "
            << (work_ / "fastcgi").string()
            << ";\n"
               "  uwsgi_temp_path "
            << (work_ / "uwsgi").string()
            << ";\n"
               "  scgi_temp_path "
            << (work_ / "scgi").string()
            << ";\n"
               // Connections stay open for the whole run, as they do on the dashboard.
               "  keepalive_requests 1000000;\n"
               "  server {\n"
               "    listen 127.0.0.1:"
            << port_
            << " ssl;\n"
               "    ssl_protocols TLSv1.3;\n"
               "    ssl_certificate "
            << certificates.chain_file().string()
            << ";\n"
               "    ssl_certificate_key "
            << certificates.key_file().string()
            << ";\n"
               "    root "
            << root.string()
            << ";\n"
               "  }\n"
               "}\n";
    }
    const auto log = work_ / "nginx.out";
    std::vector<std::string> args{
        nginx, "-p", work_.string(), "-c", conf.string(), "-e", (work_ / "error.log").string()};
    std::vector<char*> argv;
    // argv is built before fork, so the child only opens, duplicates and calls execv. Its pointers
    // stay valid because `args` outlives the call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // If nginx.out cannot be opened, the child keeps this process's stdout and stderr.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execv(nginx.c_str(), argv.data());
        ::_exit(127);
    }
}

NginxServer::~NginxServer() {
    // Once the child is reaped its pid may be reused, so it must not be signalled again.
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    if (!exited(10s)) {
        // The master did not stop its workers: end them by their ids, then the master.
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        // The children file of the master's main task lists its direct children, the workers, as
        // space-separated pids.
        for (pid_t worker = 0; children >> worker;) ::kill(worker, SIGKILL);
        ::kill(pid_, SIGKILL);
        // The result is ignored: if the master is still not reaped after 5 s, the destructor
        // returns anyway.
        exited(5s);
    }
}

bool NginxServer::exited(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms. With a timeout of 0 it checks once, and once reaped_ is set every later
    // call returns true at once.
    while (!reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    return reaped_;
}

bool NginxServer::wait_ready(std::chrono::milliseconds timeout) {
    // A child that has exited stops the wait at once instead of at the deadline.
    return wait_listening(port_, timeout, [this] { return !exited(0ms); });
}

}  // namespace zelto::bench
