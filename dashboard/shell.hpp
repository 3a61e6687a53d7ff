#pragma once

#include <functional>
#include <string>

namespace zelto::dashboard {

// Runs `command` through the shell and returns its standard output. Its exit status is not examined.
// Throws std::runtime_error("popen() failed!") when the shell cannot be started.
std::string exec(const std::string& command);

// Runs "sudo iptables -A INPUT -p tcp --dport <port> -j ACCEPT" through `run` (exec by default); its
// output is dropped. A shell that cannot be started is reported with a warning block.
void open_firewall_port(int port, const std::function<std::string(const std::string&)>& run = exec);

}  // namespace zelto::dashboard
