/*
 * Holds the out-of-line parts of the inbound catalogue: the lookup of a topic's class name, the
 * credential check, the log form that hides a credential's payload, the marks reader shared by
 * three reports, and the item accessors of the OWN rows. Each accessor reads its item on every
 * call, so a missing or bad item throws when that accessor runs, not when the message is built.
 * The marks are the exception: they are read once, in the constructor. Casts to the trading
 * enumerations take the sent integer code as it is.
 */
#include "adapters/catalogue/inbound_messages.hpp"

#include <algorithm>
#include <stdexcept>

#include "framework/common/json_readers.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::ipn::adapters {

std::string_view inbound_message_name(std::uint16_t topic) {
    // A linear scan of the catalogue in table order; the first row with the topic wins.
    const auto at = std::find_if(inbound_catalogue.begin(), inbound_catalogue.end(),
                                 [topic](const CatalogueEntry& entry) { return entry.topic == topic; });
    return at == inbound_catalogue.end() ? std::string_view{} : at->name;
}

bool is_secret_topic(std::uint16_t topic) {
    return std::find(secret_topics.begin(), secret_topics.end(), topic) != secret_topics.end();
}

std::string log_dump(const RawEvent& message) {
    if (!is_secret_topic(message.topic)) return zelto::commons::printable(message.dump());
    // A new RawEvent with the same topic is dumped in place of the message, so the dump keeps the
    // layout of any other message and only its payload is replaced.
    return zelto::commons::printable(RawEvent(message.topic, message.payload.empty() ? "" : "********").dump());
}

template <typename Table>
typename MarksReport<Table>::marks_map MarksReport<Table>::read_marks(const std::string& text) {
    // A text that is not JSON leaves through parse_peer_json's own error; only the shape checks
    // below raise std::invalid_argument.
    const auto object = zelto::parse_peer_json(text);
    if (!object.is_object()) {
        // Names the JSON type that was found instead of quoting the text.
        throw std::invalid_argument(std::string("marks must be a JSON object, not ") + object.type_name());
    }
    marks_map read;
    // For {"BTC": 0.5, "ETH": "1"} BTC is stored, then ETH throws; the local map is dropped with
    // the exception, so `marks` is never half-filled.
    for (const auto& [asset, amount] : object.items()) {
        const auto number = zelto::json_number(amount);
        if (!number) throw std::invalid_argument("the mark of " + asset + " is not a number");
        read[asset] = *number;  // assigned, so a negative zero stays one
    }
    return read;
}

// read_marks is defined here, not in the header, so each MarksReport row is instantiated
// explicitly; a new marks row in the table needs its own line here or it fails to link.
template class MarksReport<table::Broadcast_EquityMarks>;
template class MarksReport<table::Broadcast_UPL_Marks>;
template class MarksReport<table::Broadcast_AVLS>;

// The integer payload is cast as sent; a code outside Exchange's values passes through.
zelto::Exchange Broadcast_ExchangeCode::get_value() const { return static_cast<zelto::Exchange>(value); }

std::map<std::string, std::string> Broadcast_OrderbookChannelsList::get_list() const {
    std::map<std::string, std::string> list;
    for (const auto& entry : items) {
        // Only the first TAB splits: "A\tb\tc" maps A to "b\tc", and {"BTC\tx", "ETH"} gives BTC→x
        // and ETH→ETH.
        const auto tab = entry.find('\t');
        if (tab == std::string::npos) {
            // operator[] assigns, so a later item with the same key replaces the earlier one.
            list[entry] = entry;
        } else {
            list[entry.substr(0, tab)] = entry.substr(tab + 1);
        }
    }
    return list;
}

zelto::currency::Currency<zelto::currency::CONT> Broadcast_Position::get_value() const {
    // The double payload is wrapped as contracts with no conversion.
    return zelto::currency::Currency<zelto::currency::CONT>(value);
}

// Item 0 follows int_item's rule, so "42abc" gives 42.
std::int32_t Broadcast_PositionTokens::id() const { return int_item(0); }
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::amount0() const {
    return number_item<zelto::currency::ASSET>(1);
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::amount1() const {
    return number_item<zelto::currency::ASSET>(2);
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::fee0() const {
    return number_item<zelto::currency::ASSET>(3);
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::fee1() const {
    return number_item<zelto::currency::ASSET>(4);
}

// The ids are kept as text; nothing checks their form.
zelto::InternalOrderID Broadcast_OrderAccepted::get_order_id() const { return zelto::InternalOrderID(text_item(0)); }
zelto::ExternalOrderID Broadcast_OrderAccepted::get_order_ext_id() const {
    return zelto::ExternalOrderID(text_item(1));
}

zelto::InternalOrderID Broadcast_OrderRejected::get_order_id() const { return zelto::InternalOrderID(text_item(0)); }
zelto::OrderRejectionReason Broadcast_OrderRejected::get_reason() const {
    // The reason code is cast as sent, with no range check.
    return static_cast<zelto::OrderRejectionReason>(int_item(1));
}
std::string Broadcast_OrderRejected::get_note() const { return text_item(2); }

std::string Broadcast_MAM_Autoconversion::asset_from() const { return text_item(0); }
std::string Broadcast_MAM_Autoconversion::asset_to() const { return text_item(1); }
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_MAM_Autoconversion::price() const {
    return number_item<zelto::currency::ASSET>(2);
}

// Items 0 to 2 are AmendmentReport's ids; the reason follows them.
std::string Broadcast_AmendOrderFailed::get_reason() const { return text_item(3); }

zelto::statistics::Trade Broadcast_Trade::get() const {
    // The JSON is parsed anew on every call; the trade reader's error reaches the caller
    // unwrapped.
    return zelto::statistics::Trade(zelto::parse_peer_json(value));
}

// uid_item throws the uid error when item 0 is not a readable identifier.
zelto::uid Broadcast_OrderCancellationRequestAccepted::get_req_id() const { return uid_item(0); }
zelto::InternalOrderID Broadcast_OrderCancellationRequestAccepted::get_int_id() const {
    return zelto::InternalOrderID(text_item(1));
}
zelto::ExternalOrderID Broadcast_OrderCancellationRequestAccepted::get_ext_id() const {
    return zelto::ExternalOrderID(text_item(2));
}

zelto::uid Broadcast_OrderCancellationRequestRejected::get_req_id() const { return uid_item(0); }
std::string Broadcast_OrderCancellationRequestRejected::get_reason() const { return text_item(1); }

zelto::InternalOrderID Broadcast_OrderCancelled::get_order_id() const { return zelto::InternalOrderID(text_item(0)); }
zelto::currency::Currency<zelto::currency::CONT> Broadcast_OrderCancelled::get_filled() const {
    return number_item<zelto::currency::CONT>(1);
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_OrderCancelled::get_fill_price() const {
    return number_item<zelto::currency::ASSET>(2);
}
zelto::MarketRole Broadcast_OrderCancelled::get_market_role() const {
    // The role code, like the reason code below, is cast as sent.
    return static_cast<zelto::MarketRole>(int_item(3));
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_OrderCancelled::get_fee() const {
    return number_item<zelto::currency::ASSET>(4);
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_OrderCancelled::get_rpl() const {
    return number_item<zelto::currency::ASSET>(5);
}
zelto::OrderCancellationReason Broadcast_OrderCancelled::get_reason() const {
    return static_cast<zelto::OrderCancellationReason>(int_item(6));
}
std::string Broadcast_OrderCancelled::get_note() const { return text_item(7); }

zelto::Letter Broadcast_Letter::get() const { return static_cast<zelto::Letter>(value); }

// Item 0 counts milliseconds: "1500" gives 1.5 s after the epoch.
std::chrono::system_clock::time_point Broadcast_Funding::get_timestamp() const { return ms_item(0); }
zelto::currency::Currency<zelto::currency::PERCENT> Broadcast_Funding::get_rate() const {
    return number_item<zelto::currency::PERCENT>(1);
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_Funding::get_cost() const {
    return number_item<zelto::currency::ASSET>(2);
}

std::string Broadcast_JournalRecord::message() const { return text_item(0); }
std::int32_t Broadcast_JournalRecord::type() const { return int_item(1); }

zelto::MovingMethod Broadcast_OrderMovingInitiated::get_method() const {
    // Exactly four items carry the method. Three items (the id and the two prices) give UNDEFINED
    // without reading item 3, and so do five.
    if (items.size() != 4) return zelto::MovingMethod::UNDEFINED;
    return static_cast<zelto::MovingMethod>(int_item(3));
}

// The reason follows OrderMovingReport's items 0 to 2.
std::string Broadcast_OrderMovingFailed::get_reason() const { return text_item(3); }

// The integer payload is cast to MovingMethod as sent.
zelto::MovingMethod Broadcast_MovingMethod::get() const { return static_cast<zelto::MovingMethod>(value); }

}  // namespace zelto::ipn::adapters
