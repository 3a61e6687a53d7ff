/*
 * Runs shell commands through popen and collects their standard output, and uses such a runner to
 * open a TCP port with iptables, turning a thrown error into a console warning.
 */
#include "dashboard/shell.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "framework/common/console.hpp"

namespace zelto::dashboard {

std::string exec(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("popen() failed!");
    std::array<char, 128> buffer{};
    std::string output;
    // Each fgets call takes at most 127 characters, so a longer line arrives in chunks that are
    // appended in order.
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

void open_firewall_port(int port, const std::function<std::string(const std::string&)>& run) {
    const auto command = "sudo iptables -A INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT";
    try {
        run(command);
    } catch (const std::exception& e) {
        console::warning("Can't open the dashboard's port in the firewall: \"" + command + "\"\r" + e.what(),
                         "WARNING");
    }
}

}  // namespace zelto::dashboard
