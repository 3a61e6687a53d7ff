/*
 * Table-driven checks of the two instance validators: each case pairs an input with its expected
 * verdict, and a loop compares is_valid_instance_host or is_valid_instance_id against it.
 */
#include "dashboard/instance_checks.hpp"

#include <gtest/gtest.h>

namespace {

using zelto::dashboard::is_valid_instance_host;
using zelto::dashboard::is_valid_instance_id;

// Dotted IPv4, dot-separated names and bracketed IPv6 pass; ports, paths, user parts, whitespace,
// control or non-ASCII bytes, empty or 64-byte labels and edge hyphens fail.
TEST(InstanceChecks, HostsTable) {
    struct Case {
        std::string host;
        bool valid;
    };
    // The last two cases give an explicit length, so the embedded NUL and the bytes after it stay
    // in the string; a plain literal would end at the NUL.
    const std::vector<Case> cases{
        {"127.0.0.1", true},
        {"localhost", true},
        {"core-1.example.org", true},
        {"[::1]", true},
        {"[2001:db8::5]", true},
        {"", false},
        {"::1", false},
        {"[::1", false},
        {"[not-v6]", false},
        {"999.1.1.1", false},
        {"1.2.3", false},
        {"host:45001", false},
        {"evil.org/x?", false},
        {"user@host", false},
        {"a b", false},
        {"-lead.org", false},
        {"trail-.org", false},
        {"double..dot", false},
        {"trailing.", false},
        {std::string(64, 'a') + ".org", false},
        {"h\r\nX-Injected: 1", false},
        {"caf\xC3\xA9.org", false},
        {std::string("127.0.0.1\0@evil.example/x", 25), false},
        {std::string("[::1\0/x]", 9), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_instance_host(c.host), c.valid) << c.host;
}

TEST(InstanceChecks, IdsTable) {
    struct Case {
        std::string id;
        bool valid;
    };
    // A two-byte UTF-8 character: 126 'c' plus it makes 128 bytes and passes, while 127 plus it
    // makes 129 and fails.
    const std::string e_acute = "\xC3\xA9";
    const std::vector<Case> cases{
        {"core-1", true},
        {"caf\xC3\xA9 #2", true},
        {"", false},
        {"bad\xFF", false},
        {"tab\there", false},
        {"nl\n", false},
        {"del\x7F", false},
        {std::string("nul\0x", 5), false},
        // At most 128 bytes, counted in bytes, not characters.
        {std::string(128, 'c'), true},
        {std::string(129, 'c'), false},
        {std::string(128, '"'), true},
        {std::string(126, 'c') + e_acute, true},
        {std::string(127, 'c') + e_acute, false},
        {std::string(60000, 'c'), false},
    };
    // Stops here if the limit changes, since the length cases are built around 128.
    ASSERT_EQ(zelto::dashboard::INSTANCE_ID_LIMIT, 128u);
    for (const auto& c : cases) EXPECT_EQ(is_valid_instance_id(c.id), c.valid) << c.id;
}

}  // namespace
