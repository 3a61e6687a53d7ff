/*
 * Implements the Order record's setters, its mark operations and its 18-element JSON array form.
 * dump writes the fields in the wire order of the header table. parse reads them back by position
 * into a copy, through local helpers that turn each element's failure into a std::invalid_argument
 * naming its position, then wraps every failure in one zelto::exception. The mark operations stamp
 * updated_at and set modified, which the pipeline reads and clears.
 */
#include "adapters/model/order.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "framework/common/clock.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/utf8.hpp"

namespace zelto {

namespace {

using currency::MoneyText;

// The least length parse accepts; elements after the eighteenth are ignored.
constexpr std::size_t array_size = 18;
constexpr int money_decimals = 8;

// Names an element in error texts, e.g. "position 4".
std::string position(std::size_t i) { return "position " + std::to_string(i); }

// A money text: the standard text-to-double conversion (leading blanks skipped, "nan" and "inf"
// taken, characters after the number ignored), kept as read, negative zero included.
double money(const nlohmann::json& array, std::size_t i) {
    const auto text = json_text(array[i], position(i));
    try {
        return std::stod(text);
    } catch (const std::invalid_argument&) {
        // Rewords std::stod's own exceptions so the caller sees which element failed: "x" at
        // position 4 gives "position 4 does not start with a number".
        throw std::invalid_argument(position(i) + " does not start with a number");
    } catch (const std::out_of_range&) {
        throw std::invalid_argument(position(i) + " is out of range for a double");
    }
}

template <typename Code>
Code code(const nlohmann::json& array, std::size_t i) {
    // Any integer json_int accepts becomes the enumeration code unchanged.
    return static_cast<Code>(json_int(array[i], position(i)));
}

}  // namespace

Order::Order() {
    const time_point now = clock::now();
    sent_at = now;
    created_at = now;
    updated_at = now;
}

void Order::set_price(const asset& value) {
    price = value;
    modified = true;
}

void Order::set_moving_price(const asset& value) {
    moving_price = value;
    modified = true;
}

void Order::set_result(OrderResult value) {
    result = value;
    modified = true;
}

void Order::mark_accepted(const ExternalOrderID& ext) {
    external_id = ext;
    // Only SENT moves forward, so an acceptance that arrives after the order was rejected,
    // cancelled or done leaves that state in place.
    if (state == OrderState::SENT) state = OrderState::ACCEPTED;
    updated_at = clock::now();
    modified = true;
}

void Order::mark_rejected(const OrderRejectionReason& reason, const std::string& text) {
    set_result(OrderResult::REJECTED);
    rejection_reason = reason;
    state = OrderState::REJECTED;
    if (!text.empty()) note = text;
    set_moving_price(not_a_number);
    updated_at = clock::now();
    modified = true;
}

void Order::mark_cancelled(const contracts& filled, const asset& average_price, const MarketRole& role,
                           const asset& paid_fee, const asset& realised, const OrderCancellationReason& reason,
                           const std::string& text) {
    filled_amount = filled;
    avg_price = average_price;
    market_role = role;
    fee = paid_fee;
    rpl = realised;
    set_result(OrderResult::CANCELLED);
    cancellation_reason = reason;
    state = OrderState::CANCELLED;
    if (!text.empty()) note = text;
    set_moving_price(not_a_number);
    updated_at = clock::now();
    modified = true;
}

void Order::mark_done() {
    state = OrderState::DONE;
    set_moving_price(not_a_number);
    updated_at = clock::now();
    modified = true;
}

void Order::update_exec_data(const Order& other) {
    // Every call ends with modified set, since set_price and set_moving_price set it whether or
    // not the values differ.
    filled_amount = other.filled_amount;
    set_price(other.price);
    avg_price = other.avg_price;
    set_moving_price(other.moving_price);
    fee = other.fee;
    rpl = other.rpl;
    market_role = other.market_role;
}

std::string Order::dump() const {
    // The element order here is the wire layout. Quantities and the moving price use the own money
    // form; prices, fee and profit use eight fixed decimals; created_at is whole milliseconds.
    const auto array = nlohmann::json::array({
        static_cast<const std::string&>(id),
        static_cast<const std::string&>(external_id),
        aux_text,
        MoneyText::own(amount),
        MoneyText::fixed(price, money_decimals),
        MoneyText::own(filled_amount),
        MoneyText::fixed(avg_price, money_decimals),
        MoneyText::fixed(fee, money_decimals),
        static_cast<std::int32_t>(result),
        static_cast<std::int32_t>(market_role),
        reduce_only,
        static_cast<std::int32_t>(side),
        static_cast<std::int32_t>(type),
        commons::milliseconds_since_epoch(created_at),
        MoneyText::fixed(rpl, money_decimals),
        placed_by_client,
        MoneyText::own(moving_price),
        aux_flag,
    });
    return array.dump();
}

void Order::parse(const std::string& text) {
    try {
        const auto array = parse_peer_json(text);
        if (!array.is_array()) {
            throw std::invalid_argument(std::string("an order must be a JSON array, not ") + array.type_name());
        }
        if (array.size() < array_size) {
            throw std::invalid_argument("an order array holds " + std::to_string(array_size) + " elements, not " +
                                        std::to_string(array.size()));
        }
        // Working on a copy keeps this record unchanged if any element fails. Fields outside the
        // array (state, sent_at, updated_at, note, reasons, callback, modified) come through from
        // this record.
        Order read = *this;
        read.id = InternalOrderID(json_text(array[0], position(0)));
        read.external_id = ExternalOrderID(json_text(array[1], position(1)));
        read.aux_text = json_text(array[2], position(2));
        read.amount = money(array, 3);
        read.price = money(array, 4);
        read.filled_amount = money(array, 5);
        read.avg_price = money(array, 6);
        read.fee = money(array, 7);
        read.result = code<OrderResult>(array, 8);
        read.market_role = code<MarketRole>(array, 9);
        // Only JSON true or the text "1" give true; any other value, such as false or "0", gives
        // false with no error.
        read.reduce_only = array[10] == true || array[10] == "1";
        read.side = code<OrderSide>(array, 11);
        read.type = code<OrderType>(array, 12);
        read.created_at = json_milliseconds(array[13], position(13));
        read.rpl = money(array, 14);
        read.placed_by_client = json_bool(array[15], position(15));
        read.moving_price = money(array, 16);
        read.aux_flag = json_bool(array[17], position(17));
        *this = std::move(read);
    } catch (const std::exception& e) {
        // Catches the readers' std::invalid_argument as well as the JSON library's errors, so
        // callers handle a single exception type; the message is made printable before it is
        // stored.
        throw zelto::exception(commons::printable(e.what()), "zelto::Order::parse()");
    }
}

}  // namespace zelto
