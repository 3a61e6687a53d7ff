#pragma once

#include "framework/common/instance_configuration.hpp"

namespace zelto::dashboard {

// Writes the console header straight to standard output (no console lock: start-up only).
void print_header(const InstanceConfiguration& conf);

}  // namespace zelto::dashboard
