#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Helpers for the JSON texts the dashboard publishes and the JSON it reads from cores, browsers and
// its own files.
namespace zelto::dashboard {

// The compact text of a snapshot: no spaces, keys in byte order, a number that is not finite as
// null, and any invalid UTF-8 in a text replaced by U+FFFD, so a snapshot is always published.
std::string snapshot_text(const nlohmann::json& value);

// `value` truncated toward zero; NaN gives 0 and values beyond the 32-bit range give its ends.
std::int32_t truncate_to_int32(double value);

// A JSON number as a 32-bit integer, truncated toward zero. Throws std::invalid_argument naming
// `what` when `value` is not a number (a boolean is not one) or lies beyond the 32-bit range.
std::int32_t json_int(const nlohmann::json& value, const std::string& what);

// A JSON number as an unsigned 64-bit integer: a whole number of zero or more. Throws
// std::invalid_argument naming `what` otherwise.
std::uint64_t json_unsigned(const nlohmann::json& value, const std::string& what);

// `object[key]`, which must exist (std::invalid_argument naming the key otherwise).
const nlohmann::json& json_member(const nlohmann::json& object, const char* key, const std::string& where);

// Parses a JSON text from a peer that will be kept and written out again. Copying and writing a value
// recurse once per nesting level, so deeper values are refused: std::invalid_argument.
nlohmann::json parse_peer_json(const std::string& text, int max_depth = 128);

// The double value of a JSON number, or none for anything else.
std::optional<double> json_number(const nlohmann::json& value);

}  // namespace zelto::dashboard
