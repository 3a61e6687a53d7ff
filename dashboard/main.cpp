#include <algorithm>
#include <boost/program_options.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <curlpp/cURLpp.hpp>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "dashboard/configuration.hpp"
#include "dashboard/fundings_file.hpp"
#include "dashboard/globals.hpp"
#include "dashboard/header.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/link_reaper.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/registry_worker.hpp"
#include "dashboard/routes.hpp"
#include "dashboard/shell.hpp"
#include "dashboard/snapshots.hpp"
#include "dashboard/subscriptions.hpp"
#include "dashboard/units.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/paths.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/version.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_websocket_session.hpp"
#include "framework/messaging/evloop.hpp"

namespace po = boost::program_options;
using namespace zelto;

namespace {

template <typename Message>
int fail_startup(const Message& message, const std::string& badge = "ERROR") {
    dashboard::print_header(*instance_conf);
    console::error(message, badge);
    return 1;
}

// Sleeps until `until`, waking early when a termination signal arrives.
void sleep_until(std::chrono::steady_clock::time_point until) {
    while (!terminated.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
}

// A browser became ready: it alone gets the instance list, the unit list and the fundings at once,
// as last published: this runs on a server I/O thread, which never waits for the registry lock.
// Their sender is what the relay would name for a record of this instance.
void on_client_connected(ipn::Server& server, ipn::ServerWebSocketSession& session) {
    const auto& configuration = server.get_configuration();
    for (const auto& text : dashboard::snapshot_texts(configuration ? configuration->identity : "")) {
        session.send(text);
    }
}

[[noreturn]] void end_process(int code) {
    // Threads may still run: leave without destroying what they could touch.
    std::cout.flush();
    std::_Exit(code);
}

// How long a stop waits for the files' pending changes to reach the disk.
constexpr std::chrono::seconds exit_write_limit{30};

// Has every change noted so far written before the process ends; false, after an error block naming
// the files whose last changes may be missing, when the disk did not take them in time.
bool write_files_before_exit() {
    const auto missing = dashboard::write_files_before_exit(std::chrono::steady_clock::now() + exit_write_limit);
    for (const auto& path : missing) {
        console::error("The last changes of \"" + path + "\" may be missing: they could not be written within " +
                           std::to_string(exit_write_limit.count()) + " s of the stop",
                       "ERROR");
    }
    return missing.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // libcurl's global set-up, once, before any thread exists.
    const curlpp::Cleanup curl_cleanup;
    std::signal(SIGINT, signal_callback_handler);
    std::signal(SIGTERM, signal_callback_handler);
    std::signal(SIGPIPE, SIG_IGN);

    po::options_description description("Allowed Options");
    description.add_options()("help,h", "Show help (this message, actually)")("build,b",
                                                                              po::bool_switch()->default_value(false),
                                                                              "Show current build number and exit");
    po::variables_map options;
    try {
        // No positional arguments are defined, so a stray argument is refused too.
        const po::positional_options_description no_positionals;
        po::store(po::command_line_parser(argc, argv).options(description).positional(no_positionals).run(), options);
        po::notify(options);
    } catch (const std::exception& e) {
        return fail_startup(e.what());
    }

    if (options["build"].as<bool>()) {
        std::cout << version::as_string() << std::endl;
        return 0;
    }

    if (const auto problem = paths::load_environment_overrides(); !problem.empty()) {
        return fail_startup(problem);
    }

    if (!std::filesystem::exists(commons::PATH + "/configuration.json")) {
        return fail_startup(
            std::vector<console::styled_part>{
                {"ZELTO ROBOT bundle should be deployed on this machine before executing any commands\rRun ", {}},
                {"zt-configurator --deploy", {console::FG_BRIGHT_BLUE}},
                {" command to deploy ZELTO ROBOT on this machine", {}}},
            "NOT DEPLOYED");
    }

    try {
        dashboard::read_main_configuration(*instance_conf);
    } catch (const dashboard::startup_error& e) {
        return fail_startup(e.message);
    }
    dashboard::print_header(*instance_conf);

    std::map<std::string, std::string> users;
    try {
        srv_port = dashboard::read_instance_configuration(*instance_conf, users);
    } catch (const dashboard::startup_error& e) {
        return fail_startup(e.message);
    }
    if (users.empty()) {
        console::warning(
            "No users are configured for the dashboard's browser sessions: every browser that connects "
            "is trusted and receives every event\rAdd \"users\" (user name to password hash) to \"" +
                dashboard::instance_configuration_path() + "\" to require a user name and password",
            "WARNING");
    }

    dashboard::load_fundings();
    // Started before any link or browser: the threads that must not wait hand them their changes, the
    // files to write and the links to end; and the one that writes the console's summaries of what the
    // links and the outsiders' reports held back.
    dashboard::shared_registry_worker();
    dashboard::shared_file_writer();
    dashboard::shared_link_reaper();
    commons::report_throttle::start();

    f_pipe = messaging::evloop::register_pipe();
    dashboard::subscribe_dashboard(*f_pipe);

    try {
        dashboard::load_registry();
    } catch (const dashboard::startup_error& e) {
        // The bus worker runs already: leave without tearing it down.
        fail_startup(e.message);
        end_process(1);
    }

    {
        // What a browser that connects before the first pass is sent.
        dashboard::registry_view view;
        dashboard::publish_snapshots(view);
    }

    // The port was checked to be 1..65535 when it was read.
    dashboard_server = new ipn::Server(application::DASHBOARD, static_cast<unsigned short>(srv_port), instance_conf);
    dashboard_server->certificate_chain_file = paths::certificate_chain_file();
    dashboard_server->private_key_file = paths::private_key_file();
    dashboard_server->users = std::move(users);

    dashboard::open_firewall_port(srv_port);

    dashboard_server->get_handlers.push_back(dashboard::on_http_request);
    dashboard_server->post_handler = dashboard::on_http_request;
    // Registrations wait for the registry lock and the rewrite: off the I/O threads.
    dashboard_server->deferring_handler = dashboard::take_over_registration;
    dashboard_server->hook_on_client_connected(on_client_connected);

    try {
        dashboard_server->run();
    } catch (const zelto::exception& e) {
        fail_startup(e.what());
        end_process(1);
    }

    // A pass a second, counted from the passes' starts: a slow pass does not make the next one later.
    // Nobody holds the registry lock for long (the files are written without it), so a pass never waits
    // behind a write or a stream of handlers.
    auto next_pass = std::chrono::steady_clock::now();
    while (!terminated.load()) {
        {
            dashboard::registry_view view;
            dashboard::create_units(view);
            dashboard::broadcast_slaves(view);
            dashboard::broadcast_units(view);
        }
        next_pass = std::max(next_pass + std::chrono::seconds(1), std::chrono::steady_clock::now());
        sleep_until(next_pass);
    }

    // What the files are to hold is written before the process ends (the spacings not kept).
    end_process(write_files_before_exit() ? 0 : 1);
}
