#include "dashboard/routes.hpp"

#include <boost/url/parse.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "dashboard/registration.hpp"
#include "dashboard/registry_worker.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/file_cache.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/ipn/server/ipn_server.hpp"

namespace zelto::dashboard {

namespace {

// The web application's files, read once and shared by every answer until they change on disk.
commons::file_cache& web_files() {
    static commons::file_cache files;
    return files;
}

// The path that a request target names, percent-escapes decoded, without a query; none when the URL
// parser refuses the target.
std::optional<std::string> path_of(const std::string& target) {
    std::string path;
    try {
        const auto parsed = boost::urls::parse_uri_reference(target);
        if (!parsed) return std::nullopt;
        path = parsed->path();  // percent-escapes decoded
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (const auto query = path.find('?'); query != std::string::npos) path.erase(query);
    if (path.empty() || path == "/") path = "/index.html";
    return path;
}

}  // namespace

route resolve_route(const std::string& target) {
    auto found = path_of(target);
    if (!found) return {};
    auto& path = *found;
    if (path == "/register") return {route::kind::registration, {}};
    // A decoded NUL would cut the file name short; ".." could leave the tree.
    if (path.find("..") != std::string::npos || path.find('\0') != std::string::npos) return {};

    const bool own_tree = path.rfind("/controls", 0) == 0 || path.rfind("/core", 0) == 0;
    std::string file = commons::PATH + "webapp" + (own_tree ? "" : "/dashboard") + path;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error) || error) return {};
    return {route::kind::file, std::move(file)};
}

bool on_http_request(ipn::HttpRequest& request, ipn::HttpResponse& response) {
    const auto where = resolve_route(request.target);
    switch (where.what) {
        case route::kind::registration: {
            const auto answer = routine_register(request.body);
            if (answer.json_content_type) response.fields.set("Content-Type", ipn::Server::MIME_TYPE_JSON);
            response.body = answer.body;
            return true;
        }
        case route::kind::file: {
            auto content = web_files().get(where.file);
            if (!content) return false;
            response.fields.set("Content-Type", ipn::Server::get_mime_type(where.file));
            response.shared_body = std::move(content);
            return true;
        }
        case route::kind::none: break;
    }
    return false;
}

bool take_over_registration(ipn::HttpRequest& request, ipn::HttpResponse response,
                            std::function<void(ipn::HttpResponse)> answer) {
    // Only the path is looked at: the files' lookup is on_http_request's.
    if (path_of(request.target) != "/register") return false;
    auto respond = [response = std::move(response),
                    answer = std::move(answer)](const std::optional<registration_answer>& outcome) mutable {
        if (!outcome) {
            response.status = 500;
            response.fields.set("Content-Type", ipn::Server::MIME_TYPE_HTML);
            response.body = "Internal server error";
        } else {
            if (outcome->json_content_type) response.fields.set("Content-Type", ipn::Server::MIME_TYPE_JSON);
            response.body = outcome->body;
        }
        answer(std::move(response));
    };
    auto checked = check_registration(request.body);
    if (const auto* refused = std::get_if<registration_answer>(&checked)) {
        respond(*refused);
        return true;
    }
    // The worker takes the registry lock in the I/O thread's place; the answer follows the file, on the
    // file writer's thread.
    auto shared_respond = std::make_shared<decltype(respond)>(std::move(respond));
    shared_registry_worker().hand_over([checked = std::get<registration_request>(std::move(checked)),
                                        shared_respond](registry_view& view) {
        try {
            carry_out_registration(view, checked, [shared_respond](registration_answer outcome) {
                (*shared_respond)(std::move(outcome));
            });
        } catch (...) {
            // Anyone may repeat a registration: reported throttled, once the lock is released.
            auto failure = std::current_exception();
            view.after_release([failure, shared_respond] {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    commons::report_peer_failure("failed registration", "zelto::dashboard::take_over_registration()");
                }
                (*shared_respond)(std::nullopt);
            });
        }
    });
    return true;
}

}  // namespace zelto::dashboard
