/*
 * Turns trading enumeration codes into display texts and exchange names into codes. Each
 * code_to_str and to_string looks its code up by number in a fixed table through text_of, so a
 * table's order must match the numbering of its enumeration. Numbers outside a table give that
 * helper's fallback.
 */
#include "adapters/model/trading_enumerations.hpp"

#include <array>
#include <cctype>
#include <cstddef>

#include "framework/common/commons.hpp"

namespace zelto {

namespace {

// The text of `code` in `table`, indexed from 0, or `fallback` outside it.
template <typename Code, std::size_t N>
std::string text_of(Code code, const std::array<const char*, N>& table, const char* fallback) {
    const auto n = static_cast<std::int32_t>(code);
    // The sign test comes first so that a negative number never reaches the unsigned index. For
    // example, an OrderSide of 2 gives "sell", and one of 3 or -1 gives "undefined".
    if (n < 0 || static_cast<std::size_t>(n) >= N) return fallback;
    return table[static_cast<std::size_t>(n)];
}

}  // namespace

std::string OrderSideHelper::code_to_str(OrderSide side) {
    static constexpr std::array<const char*, 3> texts{"undefined", "buy", "sell"};
    return text_of(side, texts, "undefined");
}

std::string OrderTypeHelper::code_to_str(OrderType type) {
    static constexpr std::array<const char*, 8> texts{"",    "market", "limit", "post only",
                                                      "IOC", "FOK",    "STOP",  "imitated"};
    // Outside the table the fallback is the empty string, the same text as code 0.
    return text_of(type, texts, "");
}

std::string MarketRoleHelper::to_string(MarketRole role) {
    static constexpr std::array<const char*, 5> texts{"undefined", "maker", "taker", "maker_taker", "taker_maker"};
    return text_of(role, texts, "undefined");
}

std::string MovingMethodHelper::code_to_str(MovingMethod method) {
    static constexpr std::array<const char*, 3> texts{"undefined", "maker", "maker tick"};
    return text_of(method, texts, "undefined");
}

std::string OrderRejectionReasonHelper::code_to_str(const OrderRejectionReason& reason) {
    static constexpr std::array<const char*, 8> texts{"none",
                                                      "unspecified",
                                                      "transport error",
                                                      "emergency mode",
                                                      "order type unsupported",
                                                      "participate do not initiate",
                                                      "timeout",
                                                      "malformed"};
    // Here the fallback is empty, not "none", so a number past "malformed" reads as no text.
    return text_of(reason, texts, "");
}

std::string OrderCancellationReasonHelper::code_to_str(const OrderCancellationReason& reason) {
    static constexpr std::array<const char*, 4> texts{"none", "unspecified", "user request",
                                                      "participate do not initiate"};
    return text_of(reason, texts, "");
}

Exchange ExchangeHelper::str_to_code(const std::string& text) {
    std::string name = text;
    commons::trim(name);
    // Trimmed and lowered first, so "Bybit" and "BITMEX" match. Any other name, an empty one
    // included, gives UNDEFINED.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "okx") return Exchange::OKX;
    if (name == "bitmex") return Exchange::BITMEX;
    if (name == "bybit") return Exchange::BYBIT;
    if (name == "uniswap") return Exchange::UNISWAP;
    return Exchange::UNDEFINED;
}

}  // namespace zelto
