#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "adapters/model/order_id.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "framework/common/currency.hpp"

namespace zelto {

// One order as the adapter client's order pipeline drives it. The record has no lock: the pipeline
// says which threads touch it and under which lock. Shared through a shared pointer; copying copies
// all fields, the callback included.
//
// Its wire form is the order JSON array of 18 elements (dump and parse), the payload of the order
// messages to and from the adapter:
//   0 id                string      6 avg_price     string, fixed   12 type         number
//   1 external_id       string      7 fee           string, fixed   13 created_at   number, milliseconds
//   2 aux_text          string      8 result        number          14 rpl          string, fixed
//   3 amount            string, own 9 market_role   number          15 placed_by_client  boolean
//   4 price             string, fixed  10 reduce_only  boolean      16 moving_price string, own
//   5 filled_amount     string, own 11 side         number          17 aux_flag     boolean
// where "own" and "fixed" are the money text forms of currency::MoneyText, fixed with 8 decimals.
class Order {
public:
    using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    using asset = currency::Currency<currency::ASSET>;
    using contracts = currency::Currency<currency::CONT>;
    using update_callback = std::function<void(const std::shared_ptr<Order>&)>;

    static constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

    bool modified = true;              // something changed since the pipeline last looked
    asset price{not_a_number};         // limit price
    asset moving_price{not_a_number};  // where the adapter is moving a resting order; NaN once finished
    OrderResult result = OrderResult::NONE;
    bool aux_flag = false;  // carried in the array only
    InternalOrderID id;
    std::string aux_text;  // carried in the array only
    OrderType type = OrderType::UNDEFINED;
    contracts amount{not_a_number};  // ordered quantity in contracts
    OrderSide side = OrderSide::UNDEFINED;
    bool reduce_only = false;
    update_callback on_update;  // the owner's callback, run by the pipeline after a change
    OrderState state = OrderState::NONE;
    time_point sent_at;  // when the pipeline sent it: base of the acknowledgement time-out
    bool placed_by_client = false;
    time_point created_at;  // travels with the order
    time_point updated_at;  // last mark operation or report: base of archiving and erasing
    ExternalOrderID external_id;
    contracts filled_amount{not_a_number};
    asset avg_price{not_a_number};
    asset fee{not_a_number};
    asset rpl{not_a_number};  // realised profit and loss
    MarketRole market_role = MarketRole::UNDEFINED;
    OrderRejectionReason rejection_reason = OrderRejectionReason::NONE;
    OrderCancellationReason cancellation_reason = OrderCancellationReason::NONE;
    std::string note;  // last non-empty note of a rejection or cancellation

    // The three time points take one reading of zelto::clock::now().
    Order();

    asset get_price() const { return price; }
    void set_price(const asset& value);  // sets `modified` even when the value is unchanged
    void set_moving_price(const asset& value);
    OrderResult get_result() const { return result; }
    void set_result(OrderResult value);
    bool is_modified() const { return modified; }
    void clear_modified_flag() { modified = false; }

    // Each mark operation ends with `updated_at` = now and `modified` set.
    // Stores the exchange's id; an order in SENT becomes ACCEPTED, any other state stays.
    void mark_accepted(const ExternalOrderID& ext);
    // Result and state REJECTED, moving price NaN; a non-empty note replaces the last one.
    void mark_rejected(const OrderRejectionReason& reason, const std::string& text);
    // Takes the execution data; result and state CANCELLED, moving price NaN; a non-empty note
    // replaces the last one.
    void mark_cancelled(const contracts& filled, const asset& average_price, const MarketRole& role,
                        const asset& paid_fee, const asset& realised, const OrderCancellationReason& reason,
                        const std::string& text);
    // State DONE, moving price NaN; the result stays.
    void mark_done();

    // Copies the execution data of `other` (filled amount, price, average price, moving price, fee,
    // realised profit, market role); `updated_at` stays.
    void update_exec_data(const Order& other);

    // The order JSON array, compact. Throws the JSON library's error on a text that is not UTF-8.
    std::string dump() const;
    // Reads an order JSON array into this record: all of it, or nothing. Any failure is a
    // zelto::exception with the location "zelto::Order::parse()".
    void parse(const std::string& text);
};

}  // namespace zelto
