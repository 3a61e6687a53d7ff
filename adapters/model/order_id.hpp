#pragma once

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

bool operator==(const InternalOrderID&, const ExternalOrderID&) = delete;
bool operator==(const ExternalOrderID&, const InternalOrderID&) = delete;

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
