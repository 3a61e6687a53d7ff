#pragma once

#include <string>

namespace zelto::dashboard {

// An instance id: a non-empty text of valid UTF-8 without control characters.
bool is_valid_instance_id(const std::string& id);

// An instance host: a DNS name, an IPv4 literal, or an IPv6 literal in brackets; nothing else, so that
// a host put into "https://" + host + ":45000/..." cannot change what the URL names.
bool is_valid_instance_host(const std::string& host);

}  // namespace zelto::dashboard
