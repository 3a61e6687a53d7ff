#include "dashboard/registration.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "dashboard/globals.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/snapshots.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"

namespace zelto::dashboard {

bool add_slave(registry_view& view, const std::string& id, const std::string& host, int port, int type) {
    if (has_slave(view, id, host)) return false;
    if (type == static_cast<int>(application::ADAPTER)) {
        view->adapters.push_back(make_adapter_slave(instance_conf, id, host, port));
    } else {
        view->slaves.push_back(make_slave(id, host, port, static_cast<application>(type)));
    }
    flush_slaves(view);
    // On disk first; then a browser that connects is sent the list with it.
    publish_instance_list(view);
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

namespace {

registration_answer logged(const nlohmann::json& answer) {
    console::log(answer["done"].get<bool>() ? "Registration request ACCEPTED" : "Registration request REJECTED");
    // The library's error text may quote the body: keep the answer serialisable whatever it holds.
    return {answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false};
}

}  // namespace

std::variant<registration_request, registration_answer> check_registration(const std::string& body) {
    if (body.empty()) {
        return registration_answer{nlohmann::json{{"done", false}, {"message", "Empty request"}}.dump(), true};
    }

    nlohmann::json answer{{"done", false}};
    try {
        const auto request = parse_peer_json(body);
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
            return registration_request{request.at("id").get<std::string>(), request.at("host").get<std::string>(),
                                        request.at("port").get<int>(), request.at("type").get<int>()};
        }
    } catch (const nlohmann::json::exception& e) {
        console::error(zelto::error(e.what(), "routine_register()"), "ERROR");
        answer["message"] = e.what();
    } catch (const std::invalid_argument& e) {  // nested too deep, or a number out of any range
        console::error(zelto::error(e.what(), "routine_register()"), "ERROR");
        answer["message"] = e.what();
    }
    return logged(answer);
}

registration_answer carry_out_registration(registry_view& view, const registration_request& request) {
    nlohmann::json answer{{"done", false}};
    if (add_slave(view, request.id, request.host, request.port, request.type)) {
        answer["done"] = true;
    } else {
        answer["message"] = "Instance with ID \"" + request.id + "\" is already registered on this dashboard";
    }
    return logged(answer);
}

registration_answer routine_register(const std::string& body) {
    auto checked = check_registration(body);
    if (auto* refused = std::get_if<registration_answer>(&checked)) return *refused;
    registry_view view;
    return carry_out_registration(view, std::get<registration_request>(checked));
}

}  // namespace zelto::dashboard
