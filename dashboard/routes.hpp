#pragma once

#include <optional>
#include <string>

#include "dashboard/state.hpp"
#include "framework/ipn/http_message.hpp"

namespace zelto::dashboard {

// What a request target names.
struct route {
    enum class kind { registration, file, none } what = kind::none;
    std::string file;  // for kind::file: the file's full name under the web application tree
};

// Resolves a request target: "/register" (whatever the method), a regular file of the web
// application tree, or nothing. Never throws: a target the URL parser refuses names nothing.
route resolve_route(const std::string& target);

// The answer to a registration request with this body.
struct registration_answer {
    std::string body;        // the compact JSON answer
    bool json_content_type;  // the response gets "application/json" (only for an empty request)
};

// Checks the request, adds the instance when it passes (one step under the registry lock), rewrites
// the registry file, and logs the outcome.
registration_answer routine_register(const std::string& body);

// The HTTP handler of GET and POST requests: "/register", then the web application's files.
// Returns true when it answered; false leaves the response untouched.
bool on_http_request(ipn::HttpRequest& request, ipn::HttpResponse& response);

// Adds a record for a new instance unless one with this id and host exists; rewrites the registry
// file. Returns false when the instance was already registered.
bool add_slave(registry_view& view, const std::string& id, const std::string& host, int port, int type);

}  // namespace zelto::dashboard
