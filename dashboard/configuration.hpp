#pragma once

#include <map>
#include <string>

#include "framework/common/instance_configuration.hpp"

namespace zelto::dashboard {

// A start-up failure: the text for the "ERROR" block.
struct startup_error {
    std::string message;
};

std::string main_configuration_path();
std::string instance_configuration_path();

// Reads "address", "device" and "os" of the main configuration file into `conf`.
// Throws startup_error when the file cannot be read, parsed, or holds a key of the wrong type.
void read_main_configuration(InstanceConfiguration& conf);

// Reads "port", "comment" and "users" of the dashboard's configuration file; returns the port.
// "users" is an object of user name to crypt(3) password hash; absent, it leaves `users` empty.
// Throws startup_error as above, for a port outside 1..65535, and for "users" that is not an object
// of texts.
int read_instance_configuration(InstanceConfiguration& conf, std::map<std::string, std::string>& users);
int read_instance_configuration(InstanceConfiguration& conf);

}  // namespace zelto::dashboard
