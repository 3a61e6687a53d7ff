/*
 * Validates instance ids and hosts. An id must be non-empty, bounded UTF-8 without control bytes.
 * A host passes if it is an IPv4 literal, a bracketed IPv6 literal, or a DNS name by label rules,
 * in that order of checks.
 */
#include "dashboard/instance_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "framework/common/utf8.hpp"

namespace zelto::dashboard {

namespace {

bool is_ipv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_bracketed_ipv6(const std::string& text) {
    // The shortest bracketed IPv6 literal, "[::]", has four bytes, so anything shorter is refused
    // outright.
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
    const std::string inner = text.substr(1, text.size() - 2);
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

bool is_dns_name(const std::string& text) {
    // 253 bytes is the limit for a whole name; each label is further capped at 63.
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    std::string last_label;
    while (true) {
        const auto dot = text.find('.', start);
        // With no further dot the label runs to the end. A trailing dot or "a..b" yields an empty
        // label, which is refused.
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        const bool allowed =
            std::all_of(label.begin(), label.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
        if (!allowed) return false;
        last_label = label;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // "999.1.1.1" is no name: a name's last label is never all digits.
    return !std::all_of(last_label.begin(), last_label.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool is_valid_instance_id(const std::string& id) {
    if (id.empty() || id.size() > INSTANCE_ID_LIMIT || !commons::is_valid_utf8(id)) return false;
    // Bytes of 0x80 and above are left to the UTF-8 check; only C0 controls and DEL are refused
    // here.
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool is_valid_instance_host(const std::string& host) {
    // The address parsers stop at a NUL; what follows it must not slip through.
    if (host.find('\0') != std::string::npos) return false;
    return is_ipv4(host) || is_bracketed_ipv6(host) || is_dns_name(host);
}

}  // namespace zelto::dashboard
