/*
 * Checks password_matches against crypt-format hash strings, case by case. Only the exact password
 * with its own hash matches. A hash cut or extended by one character, an empty, "*" or bare-prefix
 * hash, another password's hash and a plain-text string all give false.
 */
#include <gtest/gtest.h>

#include "framework/ipn/password_hash.hpp"

namespace {

TEST(PasswordHash, MatchesOnlyTheRightPassword) {
    // Made with `openssl passwd -6 -salt saltsalt 'correct horse'` and `openssl passwd -5 -salt pepper 'p@ss'`.
    const std::string sha512 =
        "$6$saltsalt$hRM5XZ86KXEw9UOmjigeVqFgULtFB2sgpC9lXQDfMib3Zgw7mEiUvBJI2EplzfAqxL5Vvwp2scFtv/uamSo5z0";
    const std::string sha256 = "$5$pepper$afswUhx8U8ZeTrjDWs/rdUUbFQnJbdoPqRsvPFcmfLC";
    struct Case {
        std::string password;
        std::string hash;
        bool matches;
    };
    // The NUL row is built with an explicit length of 15, so the zero byte and the x after it are
    // part of the password.
    const std::vector<Case> cases{
        {"correct horse", sha512, true},
        {"correct horse ", sha512, false},
        {"Correct horse", sha512, false},
        {"", sha512, false},
        {"p@ss", sha256, true},
        {"p@ss", sha512, false},
        {"correct horse", sha512.substr(0, sha512.size() - 1), false},  // a cut hash
        {"correct horse", sha512 + "x", false},
        {"anything", "", false},
        {"anything", "*", false},
        {"anything", "$6$", false},
        {std::string("correct horse\0x", 15), sha512, false},  // no cut at a NUL byte
        {"p@ss", "plain-text-password", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelto::ipn::password_matches(c.password, c.hash), c.matches) << c.password << " " << c.hash;
}

}  // namespace
