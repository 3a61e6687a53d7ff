#include "dashboard/slave.hpp"

#include "framework/common/clock.hpp"
#include "framework/common/console.hpp"

namespace zelto::dashboard {

slave::slave(std::string id_, std::string host_, int port_, application type_, slave_status status_)
    : id(std::move(id_)),
      host(std::move(host_)),
      port(port_),
      status(status_),
      type(type_),
      status_changed_at(zelto::clock::now()) {}

nlohmann::json slave::dump() const {
    return {{"id", id}, {"host", host}, {"port", port}, {"type", static_cast<int>(type)},
            {"status", static_cast<int>(status)}};
}

nlohmann::json slave::dump_for_dbd() const {
    return {{"uid", uid.as_number()},
            {"id", id},
            {"host", host},
            {"port", port},
            {"status", static_cast<int>(status)},
            {"source_status", 0},
            {"type", static_cast<int>(type)},
            {"creator", creator},
            {"letter", letter},
            {"exchange", exchange},
            {"account", account},
            {"device", device},
            {"os", os},
            {"comment", comment},
            {"unit_id", unit_id},
            {"core_address", core_address},
            {"core_id", core_id},
            {"eg_address", eg_address},
            {"quoted_symbols", quoted_symbols},
            {"api_key", api_key},
            {"api_passphrase", api_passphrase},
            {"api_secret", api_secret}};
}

bool slave::send_to_core(const std::string& /*text*/) {
    console::warning("Instance \"" + id + "\" at " + host + " is not connected: the request was not sent", "WARNING");
    return false;
}

adapter_slave::adapter_slave(std::string id_, std::string host_, int port_, slave_status status_)
    : id(std::move(id_)),
      host(std::move(host_)),
      port(port_),
      status(status_),
      status_changed_at(zelto::clock::now()) {}

nlohmann::json adapter_slave::dump() const {
    return {{"id", id}, {"host", host}, {"port", port}, {"type", static_cast<int>(application::ADAPTER)},
            {"status", static_cast<int>(status)}};
}

}  // namespace zelto::dashboard
