#pragma once

#include <atomic>
#include <memory>

#include "framework/common/instance_configuration.hpp"
#include "framework/messaging/event_pipe.hpp"

namespace zelto::ipn {
class Server;
}

// Process-wide state of the dashboard.
extern std::atomic<bool> terminated;
extern int srv_port;
// The one IPN server; made by main, never released.
extern zelto::ipn::Server* dashboard_server;
extern std::shared_ptr<zelto::InstanceConfiguration> instance_conf;
// The dashboard's bus pipe; its worker runs every dashboard handler.
extern std::shared_ptr<zelto::messaging::event_pipe> f_pipe;

// Sets `terminated`; installed for SIGINT and SIGTERM.
extern "C" void signal_callback_handler(int signum);
