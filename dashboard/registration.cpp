#include "dashboard/registration.hpp"

#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "dashboard/globals.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/kept_files.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/snapshots.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::dashboard {

add_outcome add_slave(registry_view& view, const std::string& id, const std::string& host, int port, int type,
                      std::function<void()> written) {
    if (has_slave(view, id, host)) return add_outcome::already_registered;
    if (view->slaves.size() + view->adapters.size() >= INSTANCE_LIMIT) return add_outcome::registry_full;
    // The record is made first: a failure leaves nothing noted, and nothing told. Browsers are shown it
    // once the file holds it: the writer publishes the list then.
    if (type == static_cast<int>(application::ADAPTER)) {
        auto record = make_adapter_slave(instance_conf, id, host, port);
        view->adapters.push_back(record);
        record->added_in = flush_slaves(view, std::move(written));
    } else {
        auto record = make_slave(id, host, port, static_cast<application>(type));
        view->slaves.push_back(record);
        record->added_in = flush_slaves(view, std::move(written));
    }
    return add_outcome::added;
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

registration_answer answered(const nlohmann::json& answer) {
    // The library's error text may quote the body: keep the answer serialisable whatever it holds.
    return {answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false};
}

registration_answer accepted(const nlohmann::json& answer) {
    console::log("Registration request ACCEPTED");
    return answered(answer);
}

// `reader_error`: what the JSON reader said of the body, when it refused it. The answer carries it
// whole; the console quotes it bounded.
registration_answer refused(const nlohmann::json& answer, commons::report_throttle& reports,
                            const std::string& reader_error = {}) {
    if (reports.allow(REFUSED_REGISTRATION)) {
        if (!reader_error.empty()) {
            console::error(zelto::error(commons::bounded_quote_lines(reader_error), "routine_register()"), "ERROR");
        }
        console::log("Registration request REJECTED");
    }
    return answered(answer);
}

}  // namespace

std::variant<registration_request, registration_answer> check_registration(const std::string& body,
                                                                           commons::report_throttle& reports) {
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
        answer["message"] = e.what();
        return refused(answer, reports, e.what());
    } catch (const std::invalid_argument& e) {  // nested too deep, or a number out of any range
        answer["message"] = e.what();
        return refused(answer, reports, e.what());
    }
    return refused(answer, reports);
}

void carry_out_registration(registry_view& view, const registration_request& request,
                            std::function<void(registration_answer)> told, commons::report_throttle& reports) {
    nlohmann::json answer{{"done", false}};
    // The record and the writer's note are made under the view, and nothing is printed under it.
    switch (add_slave(view, request.id, request.host, request.port, request.type, [told] {
        told(accepted(nlohmann::json{{"done", true}}));
    })) {
        case add_outcome::added: return;
        case add_outcome::already_registered:
            answer["message"] = "Instance with ID \"" + request.id + "\" is already registered on this dashboard";
            // Told once the record it names is on disk, as its own registration was: a caller that
            // repeats a registration whose answer it missed is never told of a record a crash would lose.
            when_registry_settled(view, registered_in(view, request.id, request.host).value_or(0),
                                  [answer, told = std::move(told), &reports] { told(refused(answer, reports)); });
            return;
        case add_outcome::registry_full:
            answer["message"] = "The dashboard holds " + std::to_string(INSTANCE_LIMIT) +
                                " instances, the most it takes: unregister one first";
            break;
    }
    view.after_release([answer, told = std::move(told), &reports] { told(refused(answer, reports)); });
}

registration_answer routine_register(const std::string& body, commons::report_throttle& reports) {
    auto checked = check_registration(body, reports);
    if (auto* refusal = std::get_if<registration_answer>(&checked)) return *refusal;
    auto answer = std::make_shared<std::promise<registration_answer>>();
    auto told = answer->get_future();
    {
        registry_view view;
        carry_out_registration(
            view, std::get<registration_request>(checked),
            [answer](registration_answer outcome) { answer->set_value(std::move(outcome)); }, reports);
    }
    return told.get();
}

}  // namespace zelto::dashboard
