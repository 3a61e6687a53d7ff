#include "dashboard/routes.hpp"

#include <boost/url/parse.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/whole_file.hpp"
#include "framework/ipn/server/ipn_server.hpp"

namespace zelto::dashboard {

route resolve_route(const std::string& target) {
    std::string path;
    try {
        const auto parsed = boost::urls::parse_uri_reference(target);
        if (!parsed) return {};
        path = parsed->path();  // percent-escapes decoded
    } catch (const std::exception&) {
        return {};
    }
    if (const auto query = path.find('?'); query != std::string::npos) path.erase(query);
    if (path.empty() || path == "/") path = "/index.html";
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
            auto content = commons::read_whole_file(where.file);
            if (!content) return false;
            response.fields.set("Content-Type", ipn::Server::get_mime_type(where.file));
            response.body = std::move(*content);
            return true;
        }
        case route::kind::none:
            break;
    }
    return false;
}

bool add_slave(const std::string& id, const std::string& host, int port, int type) {
    if (has_slave(id, host)) return false;
    if (type == static_cast<int>(application::ADAPTER)) {
        adapters.push_back(std::make_shared<adapter_slave>(id, host, port));
    } else {
        slaves.push_back(make_slave(id, host, port, static_cast<application>(type)));
    }
    flush_slaves();
    return true;
}

namespace {

// Why a complete request cannot be registered, or an empty text.
std::string invalid_field(const nlohmann::json& request) {
    const auto& id = request.at("id");
    if (!id.is_string() || !is_valid_instance_id(id.get<std::string>())) {
        return "Request should contain a valid ID of application instance";
    }
    const auto& host = request.at("host");
    if (!host.is_string() || !is_valid_instance_host(host.get<std::string>())) {
        return "Request should contain a valid host of application instance";
    }
    const auto& port = request.at("port");
    if (!port.is_number_integer() || port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) {
        return "Request should contain a valid port of application instance";
    }
    const auto& type = request.at("type");
    if (!type.is_number_integer() || type.get<std::int64_t>() < INT32_MIN || type.get<std::int64_t>() > INT32_MAX) {
        return "Request should contain a valid type of application instance";
    }
    return {};
}

}  // namespace

registration_answer routine_register(const std::string& body) {
    if (body.empty()) {
        return {nlohmann::json{{"done", false}, {"message", "Empty request"}}.dump(), true};
    }

    nlohmann::json answer{{"done", false}};
    try {
        const auto request = nlohmann::json::parse(body, nullptr, true, false);
        const auto has = [&](const char* key) { return request.is_object() && request.contains(key); };
        if (!has("id")) {
            answer["message"] = "Request should contain an ID of application instance";
        } else if (!has("host")) {
            answer["message"] = "Request should contain a host of application instance";
        } else if (!has("port")) {
            answer["message"] = "Request should contain a port of application instance";
        } else if (!has("type")) {
            answer["message"] = "Request should contain a type of application instance";
        } else if (const auto invalid = invalid_field(request); !invalid.empty()) {
            answer["message"] = invalid;
        } else {
            const auto id = request.at("id").get<std::string>();
            const auto host = request.at("host").get<std::string>();
            std::lock_guard lock(registry_mutex);
            if (add_slave(id, host, request.at("port").get<int>(), request.at("type").get<int>())) {
                answer["done"] = true;
            } else {
                answer["message"] = "Instance with ID \"" + id + "\" is already registered on this dashboard";
            }
        }
    } catch (const nlohmann::json::exception& e) {
        console::error(zelto::error(e.what(), "routine_register()"), "ERROR");
        answer["message"] = e.what();
    }

    console::log(answer["done"].get<bool>() ? "Registration request ACCEPTED" : "Registration request REJECTED");
    // The library's error text may quote the body: keep the answer serialisable whatever it holds.
    return {answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false};
}

}  // namespace zelto::dashboard
