/*
 * Converts between 64-bit numbers and base-62 text whose digits are 0-9, A-Z, a-z in that order,
 * keeping both forms in step. Numbers become text by repeated division. Text becomes a number from
 * its last 11 characters, least significant first; any earlier characters are kept in the text but
 * not read.
 */
#include "framework/common/uid.hpp"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace zelto {

namespace {

constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::uint64_t base = 62;
// Eleven base-62 digits can exceed 2^64, hence the wrap noted below.
constexpr std::size_t counted_digits = 11;

int digit_of(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // For example 'a' gives 36 and 'z' gives 61; any other byte gives -1.
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

}  // namespace

uid::uid() { generate(); }

uid::uid(const unsigned long& n) { set_numeric_value(n); }

uid::uid(const std::string& text) { set_string_value(text); }

uid& uid::operator=(unsigned long n) {
    set_numeric_value(n);
    return *this;
}

uid& uid::operator=(const std::string& text) {
    set_string_value(text);
    return *this;
}

// Drops the array's terminating NUL, leaving the 62 digits.
std::vector<char> uid::digits() { return {std::begin(alphabet), std::end(alphabet) - 1}; }

std::vector<std::uint64_t> uid::powers() {
    std::vector<std::uint64_t> result{1};
    // Gives 62^0 up to 62^10, one entry per counted digit.
    for (std::size_t i = 1; i < counted_digits; ++i) result.push_back(result.back() * base);
    return result;
}

void uid::generate() {
    // 62^7 .. 62^8 - 1: always 8 characters, never a leading "0".
    thread_local std::mt19937 rg{std::random_device{}()};
    thread_local std::uniform_int_distribution<std::uint64_t> dist{3521614606208ULL, 218340105584895ULL};
    set_numeric_value(dist(rg));
}

void uid::set_numeric_value(const unsigned long& n) {
    numeric_value = n;
    if (n == 0) {
        string_value = "0";
        return;
    }
    std::string text;
    // Example: 62 yields '0' (62 % 62), then rest 1 prepends '1', giving "10".
    for (auto rest = static_cast<std::uint64_t>(n); rest != 0; rest /= base)
        text.insert(text.begin(), alphabet[rest % base]);
    string_value = std::move(text);
}

void uid::set_string_value(const std::string& text) {
    // An empty text is stored as "0" with number 0.
    const std::string stored = text.empty() ? "0" : text;
    std::uint64_t number = 0;
    std::uint64_t power = 1;
    for (std::size_t i = 0; i < counted_digits && i < stored.size(); ++i) {
        const int digit = digit_of(stored[stored.size() - 1 - i]);
        if (digit < 0) throw std::invalid_argument("Unexpected character in UID <" + text + ">");
        number += static_cast<std::uint64_t>(digit) * power;  // wraps modulo 2^64 by design
        power *= base;
    }
    // Assigned only after every counted character has passed, so a throw leaves both fields as
    // they were.
    string_value = stored;
    numeric_value = number;
}

void to_json(nlohmann::json& j, const uid& id) { j = id.as_string(); }

// nlohmann's get throws on a value that is not a string, before the identifier changes.
void from_json(const nlohmann::json& j, uid& id) { id.set_string_value(j.get<std::string>()); }

}  // namespace zelto
