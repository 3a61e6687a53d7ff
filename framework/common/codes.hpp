#pragma once

#include <cstdint>
#include <string>

namespace zelto {

// Instance letters held by adapter clients, trades and funding records: a 32-bit code, so a code
// outside 0..4 is kept as it is and has no letter.
enum class Letter : std::int32_t { NONE = 0, A = 1, B = 2, C = 3, D = 4 };

struct LetterHelper {
    static std::string code_to_str(Letter letter);
    static Letter str_to_code(const std::string& text);
};

// A core's operating mode.
enum class OperatingMode : int { AUTO = 1, MANUAL = 2 };

// The bundle's program types; the JSON form is the integer.
enum class application : int { NONE = 0, CONFIGURATOR = 1, CORE = 2, ADAPTER = 3, DASHBOARD = 4, UI = 5, KELVO = 6 };

namespace application_helper {
std::string code_to_str(const application& app, const bool& short_form);
}

}  // namespace zelto
