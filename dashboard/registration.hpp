#pragma once

#include <string>
#include <variant>

#include "dashboard/state.hpp"

namespace zelto::dashboard {

// Registration of instances through "/register".

// The answer to a registration request with this body.
struct registration_answer {
    std::string body;        // the compact JSON answer
    bool json_content_type;  // the response gets "application/json" (only for an empty request)
};

// A registration request that passed every check that needs no registry.
struct registration_request {
    std::string id;
    std::string host;
    int port = 0;
    int type = 0;
};

// The checks of a registration request that need no registry (none waits for the registry lock): the
// request to carry out, or the answer that refuses it, logged as rejected.
std::variant<registration_request, registration_answer> check_registration(const std::string& body);

// Carries a checked request out: adds the instance unless one with this id and host is registered
// (the check and the insertion are one step under the view), rewrites the registry file, and logs the
// outcome. The answer is made once the file holds the change.
registration_answer carry_out_registration(registry_view& view, const registration_request& request);

// Both steps, the second under a registry view of its own.
registration_answer routine_register(const std::string& body);

// Adds a record for a new instance unless one with this id and host exists: an adapter record (type 3,
// made with the process's `instance_conf`) or a core record, whose link starts; rewrites the registry
// file. Returns false when the instance was already registered.
bool add_slave(registry_view& view, const std::string& id, const std::string& host, int port, int type);

}  // namespace zelto::dashboard
