#pragma once

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "framework/common/commons.hpp"

namespace zelto::currency {

// Unit tags: each fixes the decimals that count and the unit symbol.
struct ASSET {
    static constexpr std::uint8_t decimals = 8;
    static constexpr std::string_view symbol = "NTN";
};
struct CONT {
    static constexpr std::uint8_t decimals = 8;
    static constexpr std::string_view symbol = "NTN";
};
struct USD {
    static constexpr std::uint8_t decimals = 2;
    static constexpr std::string_view symbol = "USD";
};
struct PERCENT {
    static constexpr std::uint8_t decimals = 8;
    static constexpr std::string_view symbol = "%";
};
struct PTS {
    static constexpr std::uint8_t decimals = 8;
    static constexpr std::string_view symbol = "PTS";
};

// A money or quantity value tagged with its unit. Equality and the zero test work on the value
// scaled to whole units of the last counted decimal.
template <typename Tag>
class Currency {
public:
    double value = 0.0;
    std::uint8_t decimals = Tag::decimals;
    std::int32_t scale = static_cast<std::int32_t>(std::pow(10.0, Tag::decimals));
    std::string_view unit_symbol = Tag::symbol;

    Currency() = default;
    Currency(const double& x) : value(x == 0.0 ? 0.0 : x) {}  // negative zero is stored as +0
    Currency(const int& n) : value(static_cast<double>(n)) {}
    explicit Currency(const Currency* other) : Currency(*other) {}
    Currency(const Currency&) = default;

    Currency& operator=(const Currency& other) {
        value = other.value;
        return *this;
    }
    Currency& operator=(const double& x) {
        value = x;
        return *this;
    }

    operator double() const { return value; }
    std::uint8_t precision() const { return decimals; }

    bool isZero() const { return std::isfinite(value) && std::round(value * scale) == 0.0; }
    bool isNotZero() const { return !isZero(); }
    bool isValidNumber() const { return std::isfinite(value); }
    bool isInfinity() const { return std::isinf(value); }

    // Adds to this value and returns a separate copy of the result.
    Currency operator+=(const Currency& other) {
        value += other.value;
        return Currency(this);
    }

    bool operator==(const double& x) const {
        if (std::isnan(value) || std::isnan(x)) return std::isnan(value) && std::isnan(x);
        if (std::isinf(value) || std::isinf(x)) return value == x;
        // Truncated toward zero, compared as doubles: the same as a 64-bit integer comparison
        // wherever that is defined, and still defined for values beyond its range.
        return std::trunc(value * scale) == std::trunc(x * scale);
    }
    bool operator==(const Currency& other) const { return *this == other.value; }

    operator std::string() const {
        std::ostringstream out;
        out << std::fixed << std::setprecision(decimals) << value;
        return out.str();
    }
    std::string as_string(const bool& with_unit) const {
        std::string text = static_cast<std::string>(*this);
        if (with_unit) text += " " + std::string(unit_symbol);
        return text;
    }
};

// The two text forms of a money value. Every field written as text names the form it uses.
//   own    the currency's own text: fixed point with the unit's decimals    0.5 CONT   -> "0.50000000"
//          NaN "nan" ("-nan" with the sign bit), infinities "inf", "-inf"   -inf ASSET -> "-inf"
//   fixed  fixed point with the given decimals, untrimmed                   0.5, 8     -> "0.50000000"
//          NaN "nan" ("-nan"), either infinity "Infinity"                   -inf, 8    -> "Infinity"
struct MoneyText {
    template <typename Tag>
    static std::string own(const Currency<Tag>& value) {
        return static_cast<std::string>(value);
    }
    template <typename Tag>
    static std::string fixed(const Currency<Tag>& value, int decimals) {
        if (std::isinf(value.value)) return "Infinity";
        return commons::to_string_with_precision(value.value, decimals, false);
    }
};

template <typename Tag>
void to_json(nlohmann::json& j, const Currency<Tag>& c) {
    j = static_cast<std::string>(c);
}

}  // namespace zelto::currency

namespace zelto::commons {

// The value's fixed text with `precision` decimals, or its own when `precision` is negative;
// infinities of either sign give "Infinity".
template <typename Tag>
std::string to_string_with_precision(const currency::Currency<Tag>& v, const int& precision, const bool& trim) {
    if (std::isinf(v.value)) return "Infinity";
    return to_string_with_precision(v.value, precision < 0 ? v.precision() : precision, trim);
}

}  // namespace zelto::commons
