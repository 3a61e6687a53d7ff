#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "adapters/model/blockchain_task.hpp"
#include "adapters/model/order.hpp"
#include "adapters/model/order_id.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/uid.hpp"
#include "framework/ipn/catalogue_message.hpp"

namespace zelto::ipn::adapters {

// A message from the client to an adapter: a typed base with a fixed topic, built from values only.
// Nobody on this side subscribes to it, so it has no `topic` constant; get_topic() names it.
template <std::uint16_t Topic, typename Base>
class OutboundMessage : public Base {
public:
    using Base::Base;
    OutboundMessage() = default;
    // Never read back on this side.
    explicit OutboundMessage(std::shared_ptr<RawEvent>) = delete;

    std::uint16_t get_topic() const override { return Topic; }
};

// The item text of an item list that the adapter splits: a text holding the item separator or
// any of the message separators (0x1C to 0x1F) is refused with a zelto::exception naming `what`
// and the message's `location`.
const std::string& checked_item(const std::string& text, const char* what, const char* location);

}  // namespace zelto::ipn::adapters

// The messages the client sends to an adapter.
//
// Table: topic, class, base, kind. PLAIN rows are made whole by the table (their constructors are
// the base's: a text, a double, a bool or nothing); OWN rows get their topic and base from the table
// (as table::<class>) and add their constructors below.
#define ZELTO_ADAPTER_OUTBOUND_MESSAGES(X)                   \
    X(47544, Set_Letter, IntegerEvent, OWN)                  \
    X(39263, Set_UnitID, DoubleEvent, PLAIN)                 \
    X(43517, Set_CoreAddress, StringEvent, PLAIN)            \
    X(18185, Set_CoreID, StringEvent, PLAIN)                 \
    X(23888, Set_FundingsRequestInterval, IntegerEvent, OWN) \
    X(58254, Set_Instrument, StringEvent, PLAIN)             \
    X(31735, Set_OrderbookChannel, StringEvent, PLAIN)       \
    X(16375, Set_Leverage, DoubleEvent, PLAIN)               \
    X(40880, Set_MovingEnabled, BooleanEvent, PLAIN)         \
    X(40888, Set_MovingMethod, IntegerEvent, OWN)            \
    X(18349, PlaceOrder, StringEvent, OWN)                   \
    X(52964, CancelOrder, StringVectorEvent, OWN)            \
    X(10064, CancelAllOrders, VoidEvent, PLAIN)              \
    X(10490, CloseAllPositions, VoidEvent, PLAIN)            \
    X(61692, BlockchainSwapTask, StringVectorEvent, OWN)     \
    X(60287, BlockchainMintTask, StringVectorEvent, OWN)     \
    X(60289, BlockchainRemoveTask, StringVectorEvent, OWN)   \
    X(37501, RequestFundingHistory, StringVectorEvent, OWN)

#define ZELTO_ADAPTER_OUTBOUND_DECLARE(TOPIC, NAME, BASE, KIND) ZELTO_ADAPTER_OUTBOUND_DECLARE_##KIND(TOPIC, NAME, BASE)
#define ZELTO_ADAPTER_OUTBOUND_DECLARE_PLAIN(TOPIC, NAME, BASE)                              \
    class NAME : public ::zelto::ipn::adapters::OutboundMessage<TOPIC, ::zelto::ipn::BASE> { \
    public:                                                                                  \
        using OutboundMessage::OutboundMessage;                                              \
    };
#define ZELTO_ADAPTER_OUTBOUND_DECLARE_OWN(TOPIC, NAME, BASE)                        \
    namespace table {                                                                \
    using NAME = ::zelto::ipn::adapters::OutboundMessage<TOPIC, ::zelto::ipn::BASE>; \
    }
#define ZELTO_ADAPTER_OUTBOUND_ENTRY(TOPIC, NAME, BASE, KIND) ZELTO_IPN_CATALOGUE_ENTRY(TOPIC, NAME, BASE)

namespace zelto::ipn::adapters {

ZELTO_ADAPTER_OUTBOUND_MESSAGES(ZELTO_ADAPTER_OUTBOUND_DECLARE)

// The 18 rows, in the table's order.
inline constexpr std::array outbound_catalogue{ZELTO_ADAPTER_OUTBOUND_MESSAGES(ZELTO_ADAPTER_OUTBOUND_ENTRY)};

// The instance letter as its integer code.
class Set_Letter : public table::Set_Letter {
public:
    explicit Set_Letter(zelto::Letter letter);
};

// The interval in whole seconds, held to the 32-bit range (a longer one is sent as the longest).
class Set_FundingsRequestInterval : public table::Set_FundingsRequestInterval {
public:
    explicit Set_FundingsRequestInterval(std::chrono::seconds interval);
};

// The moving method as its integer code.
class Set_MovingMethod : public table::Set_MovingMethod {
public:
    explicit Set_MovingMethod(zelto::MovingMethod method);
};

// The order JSON array of the order. An empty pointer is refused with a zelto::exception; a text
// that is not UTF-8 makes the JSON library throw.
class PlaceOrder : public table::PlaceOrder {
public:
    explicit PlaceOrder(const std::shared_ptr<zelto::Order>& order);
};

// Items: internal order id, external order id (either may be empty), cancellation request id. An
// id holding a separator is refused (checked_item).
class CancelOrder : public table::CancelOrder {
public:
    CancelOrder(const zelto::InternalOrderID& internal_id, const zelto::ExternalOrderID& external_id,
                const zelto::uid& request_id);
};

// Items: task id, symbols of the token given and received, amount of the token given (the
// currency's own text). An empty task or token pointer is refused with a zelto::exception.
class BlockchainSwapTask : public table::BlockchainSwapTask {
public:
    explicit BlockchainSwapTask(const std::shared_ptr<zelto::blockchain::SwapTaskOnClient>& task);
};

// Items: task id, symbols of the two tokens, their amounts (the currency's own text), bandwidth.
// An empty task or token pointer is refused with a zelto::exception.
class BlockchainMintTask : public table::BlockchainMintTask {
public:
    explicit BlockchainMintTask(const std::shared_ptr<zelto::blockchain::MintTask>& task);
};

// Items: task id, position id. An empty task pointer is refused with a zelto::exception.
class BlockchainRemoveTask : public table::BlockchainRemoveTask {
public:
    explicit BlockchainRemoveTask(const std::shared_ptr<zelto::blockchain::RemoveTask>& task);
};

// Items: request id, start and end of the range as whole milliseconds since the epoch (truncated).
class RequestFundingHistory : public table::RequestFundingHistory {
public:
    RequestFundingHistory(const zelto::uid& request_id, std::chrono::system_clock::time_point from,
                          std::chrono::system_clock::time_point to);
};

}  // namespace zelto::ipn::adapters
