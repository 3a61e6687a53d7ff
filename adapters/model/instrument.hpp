#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace zelto {

// One tradable instrument of an adapter's exchange, as the adapter lists them.
class Instrument {
public:
    std::string id;
    std::string ticker;
    double tick_size = 0;  // price step
    double lot_size = 0;   // quantity step
    std::int32_t contract_type = 0;
    double multiplier = 0;
    std::int32_t aux_int1 = 0;  // the aux members are never filled
    bool is_futures = false;
    bool favorite = false;
    std::string currency;
    std::string aux_text;
    double aux_double = 0;
    std::int32_t aux_int2 = 0;

    Instrument() = default;
    // Reads "id", "ticker", "tick_size", "lot_size", "contract_type", "multiplier", "is_futures",
    // "favorite" (optional, false when absent) and "currency" from a JSON object. A value that is not
    // an object, an absent key or a value of the wrong type throws std::invalid_argument.
    // "contract_type" follows the integer rule of the JSON readers: 2.7 is 2.
    explicit Instrument(const nlohmann::json& object);
};

}  // namespace zelto
