/*
 * Builds a Trade from one JSON object of an adapter's report, key by key through the shared JSON
 * readers. Each error names the key in quotes and the object as "the trade". A throw part-way
 * abandons the object under construction, so no half-read Trade reaches the caller.
 */
#include "adapters/model/trade.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "framework/common/json_readers.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::statistics {

Trade::Trade(const nlohmann::json& object) {
    const std::string where = "the trade";
    auto member = [&](const char* key) -> const nlohmann::json& { return json_member(object, key, where); };
    auto what = [](const char* key) { return std::string("\"") + key + "\""; };
    id = json_text(member("id"), what("id"));
    timestamp = json_milliseconds(member("timestamp"), what("timestamp"));
    letter_code = LetterHelper::str_to_code(json_text(member("letter"), what("letter")));
    symbol = json_text(member("symbol"), what("symbol"));
    exchange = ExchangeHelper::str_to_code(json_text(member("exchange"), what("exchange")));
    // The integer read becomes the side or role code unchanged.
    side = static_cast<OrderSide>(json_int(member("side"), what("side")));
    market_role = static_cast<MarketRole>(json_int(member("market_role"), what("market_role")));
    amount = json_double(member("amount"), what("amount"));
    price = json_double(member("price"), what("price"));
    fee = json_double(member("fee"), what("fee"));
    external_order_id = json_text(member("external_order_id"), what("external_order_id"));
    internal_order_id = json_text(member("internal_order_id"), what("internal_order_id"));
    const auto routine = json_text(member("routine_id"), what("routine_id"));
    try {
        // A bad routine text makes uid throw std::invalid_argument; it is rethrown with the same
        // message made printable.
        routine_id = uid(routine);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(commons::printable(e.what()));  // the message quotes the peer's text
    }
}

void Trade::setLetter(const Letter& value) {
    if (value == letter_code) return;
    letter_code = value;
    modified = true;
}

}  // namespace zelto::statistics
