#pragma once

#include <functional>
#include <string>
#include <variant>

#include "dashboard/state.hpp"
#include "framework/common/report_throttle.hpp"

namespace zelto::dashboard {

// Registration of instances through "/register".
//
// Anyone who reaches the port may send one, so a refused request is reported through `reports` (the
// process-wide throttle unless a test gives its own), as one kind: its "Registration request REJECTED"
// line, and for a body the JSON reader refused the error block before it (the reader's text quoted
// bounded and printable), are printed or held back together. An accepted one is always logged.

// The throttle kind of refused registrations.
inline constexpr const char* REFUSED_REGISTRATION = "refused registration";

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
std::variant<registration_request, registration_answer> check_registration(
    const std::string& body, commons::report_throttle& reports = commons::report_throttle::instance());

// Carries a checked request out: adds the instance unless one with this id and host is registered or
// the registry holds INSTANCE_LIMIT instances (the checks and the insertion are one step under the
// view) and hands the registry file to the writer. The outcome is logged and handed to `told` outside
// the registry lock: a refusal once the view is released, an acceptance once the file holds the new
// instance (on the file writer's thread). `reports` must outlive the call to `told`.
void carry_out_registration(registry_view& view, const registration_request& request,
                            std::function<void(registration_answer)> told,
                            commons::report_throttle& reports = commons::report_throttle::instance());

// Both steps, the second under a registry view of its own; returns once the answer is made (for an
// acceptance, once the file holds it). Not under a view.
registration_answer routine_register(const std::string& body,
                                     commons::report_throttle& reports = commons::report_throttle::instance());

enum class add_outcome { added, already_registered, registry_full };

// Adds a record for a new instance unless one with this id and host exists or the registry is full
// (INSTANCE_LIMIT records, registry.hpp): an adapter record (type 3, made with the process's
// `instance_conf`) or a core record, whose link starts; hands the registry file to the writer, which
// runs `written` once the file holds the record (only when it was added).
add_outcome add_slave(registry_view& view, const std::string& id, const std::string& host, int port, int type,
                      std::function<void()> written = {});

}  // namespace zelto::dashboard
