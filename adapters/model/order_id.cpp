/*
 * Gives both order id types their JSON form as plain strings. Reading goes through
 * j.get<std::string>(), so a value that is not a string throws the library's type error.
 */
#include "adapters/model/order_id.hpp"

#include <nlohmann/json.hpp>

namespace zelto {

void to_json(nlohmann::json& j, const InternalOrderID& id) { j = static_cast<const std::string&>(id); }

void from_json(const nlohmann::json& j, InternalOrderID& id) { id = InternalOrderID(j.get<std::string>()); }

void to_json(nlohmann::json& j, const ExternalOrderID& id) { j = static_cast<const std::string&>(id); }

void from_json(const nlohmann::json& j, ExternalOrderID& id) { id = ExternalOrderID(j.get<std::string>()); }

}  // namespace zelto
