/*
 * Converts instance letters and program types between their codes and their texts. Letter parsing
 * trims and upper-cases its input, so " b " reads as B, while any other text gives NONE.
 */
#include "framework/common/codes.hpp"

#include <array>
#include <cctype>

#include "framework/common/commons.hpp"

namespace zelto {

std::string LetterHelper::code_to_str(Letter letter) {
    switch (letter) {
        case Letter::A: return "A";
        case Letter::B: return "B";
        case Letter::C: return "C";
        case Letter::D: return "D";
        // NONE and any code kept from a peer outside A to D give an empty text.
        default: return "";
    }
}

Letter LetterHelper::str_to_code(const std::string& text) {
    std::string s = text;
    commons::trim(s);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s == "A") return Letter::A;
    if (s == "B") return Letter::B;
    if (s == "C") return Letter::C;
    if (s == "D") return Letter::D;
    return Letter::NONE;
}

namespace application_helper {

std::string code_to_str(const application& app, const bool& short_form) {
    struct names {
        const char* full;
        const char* brief;
    };
    // Row 0 is blank so that each program's integer code indexes its own row: CORE (2) gives
    // "zt-core" or "zt-cor".
    static const std::array<names, 7> table{{{"", ""},
                                             {"zt-configurator", "zt-cfr"},
                                             {"zt-core", "zt-cor"},
                                             {"zt-adapter", "zt-ada"},
                                             {"zt-dashboard", "zt-dbd"},
                                             {"zt-ui", "zt-ui"},
                                             {"zt-kelvo", "zt-kelvo"}}};
    const auto code = static_cast<int>(app);
    // The range check precedes indexing, so NONE and out-of-range integers give an empty text.
    if (code < 1 || code > 6) return "";
    return short_form ? table[code].brief : table[code].full;
}

}  // namespace application_helper

}  // namespace zelto
