#pragma once

#include <functional>
#include <string>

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

// The HTTP handler of GET and POST requests: "/register", then the web application's files.
// Returns true when it answered; false leaves the response untouched. A registration here waits until
// the registry file holds it: the server takes "/register" over first (take_over_registration), so no
// I/O thread comes here with one.
bool on_http_request(ipn::HttpRequest& request, ipn::HttpResponse& response);

// The server's deferring handler: takes "/register" requests over (whatever the method) so that no
// I/O thread waits for the registry lock or the disk. The checks that need no registry are made at once; a request
// that passes them is carried out by the registry worker, and `answer` gets the response once the
// registry file holds the change. Returns false for every other target (on_http_request answers it).
bool take_over_registration(ipn::HttpRequest& request, ipn::HttpResponse response,
                            std::function<void(ipn::HttpResponse)> answer);

}  // namespace zelto::dashboard
