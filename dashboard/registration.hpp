#pragma once

#include <string>

#include "dashboard/state.hpp"

namespace zelto::dashboard {

// Registration of instances through "/register".

// The answer to a registration request with this body.
struct registration_answer {
    std::string body;        // the compact JSON answer
    bool json_content_type;  // the response gets "application/json" (only for an empty request)
};

// Checks the request, adds the instance when it passes (one step under one registry view), rewrites
// the registry file, and logs the outcome.
registration_answer routine_register(const std::string& body);

// Adds a record for a new instance unless one with this id and host exists: an adapter record (type 3,
// made with the process's `instance_conf`) or a core record, whose link starts; rewrites the registry
// file. Returns false when the instance was already registered.
bool add_slave(registry_view& view, const std::string& id, const std::string& host, int port, int type);

}  // namespace zelto::dashboard
