#include "dashboard/json_values.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelto::dashboard {

std::string snapshot_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int32_t truncate_to_int32(double value) {
    if (std::isnan(value)) return 0;
    const double whole = std::trunc(value);
    if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(whole);
}

std::int32_t json_int(const nlohmann::json& value, const std::string& what) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(high)) return static_cast<std::int32_t>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= low && n <= high) return static_cast<std::int32_t>(n);
    } else if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        if (whole >= low && whole <= high) return static_cast<std::int32_t>(whole);
    } else {
        throw std::invalid_argument(what + " must be a number, not " + value.type_name());
    }
    throw std::invalid_argument(what + " is out of range: " + value.dump());
}

std::uint64_t json_unsigned(const nlohmann::json& value, const std::string& what) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
        throw std::invalid_argument(what + " must not be negative: " + value.dump());
    }
    throw std::invalid_argument(what + " must be a whole number, not " + value.type_name());
}

const nlohmann::json& json_member(const nlohmann::json& object, const char* key, const std::string& where) {
    if (!object.is_object()) {
        throw std::invalid_argument(where + " must be an object, not " + object.type_name());
    }
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument(where + " has no \"" + key + "\"");
    return *found;
}

std::optional<double> json_number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

nlohmann::json parse_peer_json(const std::string& text, int max_depth) {
    const auto limit_depth = [max_depth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > max_depth) {
            throw std::invalid_argument("JSON value nested deeper than " + std::to_string(max_depth) + " levels");
        }
        return true;
    };
    return nlohmann::json::parse(text, limit_depth, true, false);
}

}  // namespace zelto::dashboard
