#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "adapters/model/trading_enumerations.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/currency.hpp"
#include "framework/common/uid.hpp"

namespace zelto::statistics {

// One execution as an adapter reports it; the adapter client hands it to its trade hooks by value.
class Trade {
public:
    using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    bool modified = false;
    std::string id;
    time_point timestamp{};             // the epoch until read
    Letter letter_code = Letter::NONE;  // the instance letter the trade belongs to
    std::string symbol;
    Exchange exchange = Exchange::UNDEFINED;
    OrderSide side = OrderSide::UNDEFINED;
    MarketRole market_role = MarketRole::UNDEFINED;
    currency::Currency<currency::USD> amount;
    currency::Currency<currency::PTS> price;
    currency::Currency<currency::ASSET> fee;
    std::string external_order_id;
    std::string internal_order_id;
    uid routine_id{0UL};  // the routine that caused the trade

    Trade() = default;
    // Reads "id", "timestamp" (milliseconds since the epoch), "letter" and "exchange" (texts,
    // unknown ones give 0), "symbol", "side", "market_role", "amount", "price", "fee",
    // "external_order_id", "internal_order_id" and "routine_id" (a uid text) from a JSON object.
    // Throws std::invalid_argument for a value that is not an object, an absent key, a value of the
    // wrong type or out of range, and a "routine_id" with a character outside the uid alphabet.
    explicit Trade(const nlohmann::json& object);

    Letter letter() const { return letter_code; }
    // Takes a different letter and marks the trade modified; an equal letter changes nothing.
    void setLetter(const Letter& value);
    void setModifiedFlag() { modified = true; }
};

}  // namespace zelto::statistics
