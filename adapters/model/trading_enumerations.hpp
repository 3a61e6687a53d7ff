#pragma once

#include <cstdint>
#include <string>

// The trading enumerations and their texts. Every enumeration is 32 bits wide, so a code from an
// adapter outside its table is kept as received; only its text falls back.
namespace zelto {

enum class OrderSide : std::int32_t { UNDEFINED = 0, BUY = 1, SELL = 2 };

enum class OrderType : std::int32_t {
    UNDEFINED = 0,
    MARKET = 1,
    LIMIT = 2,
    POST_ONLY = 3,
    IOC = 4,
    FOK = 5,
    STOP = 6,
    IMITATED = 7,
};

// The final outcome of an order.
enum class OrderResult : std::int32_t { NONE = 0, FILLED = 1, CANCELLED = 2, REJECTED = 3 };

// Where an order is in its life; the adapter client's order pipeline drives it.
enum class OrderState : std::int32_t {
    NONE = 0,  // constructed
    NEW = 1,   // queued by a place operation
    VALIDATED = 2,
    SENT = 3,  // acknowledgement awaited
    REJECTED = 4,
    ACCEPTED = 5,
    OPEN = 6,
    FILLED = 7,
    CANCELLED = 8,
    DONE = 9,
    ARCHIVED = 10,
};

enum class MarketRole : std::int32_t { UNDEFINED = 0, MAKER = 1, TAKER = 2, MAKER_TAKER = 3, TAKER_MAKER = 4 };

enum class MovingMethod : std::int32_t { UNDEFINED = 0, MAKER = 1, MAKER_TICK = 2 };

enum class OrderRejectionReason : std::int32_t {
    NONE = 0,
    UNSPECIFIED = 1,
    TRANSPORT_ERROR = 2,
    EMERGENCY_MODE = 3,
    ORDER_TYPE_UNSUPPORTED = 4,
    PARTICIPATE_DO_NOT_INITIATE = 5,
    TIMEOUT = 6,
    MALFORMED = 7,
};

enum class OrderCancellationReason : std::int32_t {
    NONE = 0,
    UNSPECIFIED = 1,
    USER_REQUEST = 2,
    PARTICIPATE_DO_NOT_INITIATE = 3,
};

// The exchange an adapter trades on; read from its text only.
enum class Exchange : std::int32_t { UNDEFINED = 0, OKX = 1, BITMEX = 2, BYBIT = 3, UNISWAP = 4 };

// "undefined" for a code outside the table.
struct OrderSideHelper {
    static std::string code_to_str(OrderSide side);
};

// The empty text for UNDEFINED and for a code outside the table.
struct OrderTypeHelper {
    static std::string code_to_str(OrderType type);
};

// "undefined" for a code outside the table.
struct MarketRoleHelper {
    static std::string to_string(MarketRole role);
};

// "undefined" for a code outside the table.
struct MovingMethodHelper {
    static std::string code_to_str(MovingMethod method);
};

// The empty text for a code outside the table.
struct OrderRejectionReasonHelper {
    static std::string code_to_str(const OrderRejectionReason& reason);
};

// The empty text for a code outside the table.
struct OrderCancellationReasonHelper {
    static std::string code_to_str(const OrderCancellationReason& reason);
};

struct ExchangeHelper {
    // The exchange named by `text`, blanks around it and letter case ignored; UNDEFINED for any
    // other text.
    static Exchange str_to_code(const std::string& text);
};

}  // namespace zelto
