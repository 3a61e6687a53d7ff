#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

namespace zelto {

class InternalOrderID;
class ExternalOrderID;

// The system's own id of an order, chosen by whoever places it. A text with a type of its own, so it
// cannot be mixed up with the exchange's id: neither converts into the other.
class InternalOrderID : public std::string {
public:
    InternalOrderID() = default;
    InternalOrderID(const char* text) : std::string(text) {}
    explicit InternalOrderID(std::string text) : std::string(std::move(text)) {}
    InternalOrderID(const ExternalOrderID&) = delete;
};

// The id the exchange gave an order, as the adapter reports it.
class ExternalOrderID : public std::string {
public:
    ExternalOrderID() = default;
    ExternalOrderID(const char* text) : std::string(text) {}
    explicit ExternalOrderID(std::string text) : std::string(std::move(text)) {}
    ExternalOrderID(const InternalOrderID&) = delete;
};

// An internal id compared with an external one is a mix-up, not a text comparison.
template <typename A, typename B>
requires(std::same_as<A, InternalOrderID>&& std::same_as<B, ExternalOrderID>) ||
    (std::same_as<A, ExternalOrderID> && std::same_as<B, InternalOrderID>)bool operator==(const A&, const B&) = delete;

// Both travel in JSON as strings.
void to_json(nlohmann::json& j, const InternalOrderID& id);
void from_json(const nlohmann::json& j, InternalOrderID& id);
void to_json(nlohmann::json& j, const ExternalOrderID& id);
void from_json(const nlohmann::json& j, ExternalOrderID& id);

}  // namespace zelto

template <>
struct std::hash<zelto::InternalOrderID> : std::hash<std::string> {};
template <>
struct std::hash<zelto::ExternalOrderID> : std::hash<std::string> {};
