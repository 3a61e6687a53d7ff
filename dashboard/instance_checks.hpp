#pragma once

#include <cstddef>
#include <string>

namespace zelto::dashboard {

// The longest instance id, in bytes. An id goes into every browser record of its instance (and into
// the unit list as a unit's core), and JSON escaping can double it: with the instance cap
// (registry.hpp) this keeps the instance list within its budget.
inline constexpr std::size_t INSTANCE_ID_LIMIT = 128;

// An instance id: a non-empty text of valid UTF-8 without control characters, of at most
// INSTANCE_ID_LIMIT bytes.
bool is_valid_instance_id(const std::string& id);

// An instance host: a DNS name, an IPv4 literal, or an IPv6 literal in brackets; nothing else, so that
// a host put into "https://" + host + ":45000/..." cannot change what the URL names.
bool is_valid_instance_host(const std::string& host);

}  // namespace zelto::dashboard
