#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace zelto {

// A 64-bit identifier with a base-62 text form. Two identifiers are equal when their numbers are.
class uid {
public:
    uid();  // a new random identifier of 8 characters
    uid(const unsigned long& n);
    uid(const std::string& text);  // throws std::invalid_argument on a character outside the alphabet
    uid(const char* text) : uid(std::string(text)) {}
    uid(const uid&) = default;
    uid& operator=(const uid&) = default;
    uid& operator=(unsigned long n);
    uid& operator=(const std::string& text);

    static std::vector<char> digits();
    static std::vector<std::uint64_t> powers();

    void generate();
    void set_numeric_value(const unsigned long& n);
    // Replaces both fields, or neither: a bad text throws and leaves the identifier as it was.
    void set_string_value(const std::string& text);

    unsigned long as_number() const { return numeric_value; }
    const std::string& as_string() const { return string_value; }
    operator std::string() const { return string_value; }

    bool operator==(const uid& other) const { return numeric_value == other.numeric_value; }

private:
    unsigned long numeric_value = 0;
    std::string string_value = "0";
};

void to_json(nlohmann::json& j, const uid& id);
void from_json(const nlohmann::json& j, uid& id);

}  // namespace zelto
