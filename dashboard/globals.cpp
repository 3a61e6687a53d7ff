/*
 * Defines the dashboard's process-wide globals and the signal handler, which only stores to the
 * atomic flag.
 */
#include "dashboard/globals.hpp"

std::atomic<bool> terminated{false};
int srv_port = 443;
zelto::ipn::Server* dashboard_server = nullptr;
std::shared_ptr<zelto::InstanceConfiguration> instance_conf = std::make_shared<zelto::InstanceConfiguration>();
std::shared_ptr<zelto::messaging::event_pipe> f_pipe;

extern "C" void signal_callback_handler(int /*signum*/) { terminated.store(true); }
