#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "adapters/catalogue/broadcast_orderbook.hpp"
#include "adapters/catalogue/inbound_message.hpp"
#include "adapters/model/blockchain_task.hpp"
#include "adapters/model/order.hpp"
#include "adapters/model/order_id.hpp"
#include "adapters/model/trade.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/currency.hpp"
#include "framework/common/uid.hpp"
#include "framework/ipn/raw_event.hpp"

// The messages an adapter sends to its client, in the order in which the client subscribes to them.
//
// Table: topic, class, base, kind. PLAIN rows are made whole by the table; OWN rows get their topic
// and base from the table (as table::<class>) and add their accessors below; MODEL rows are classes
// of the trading model that the table only lists (Broadcast_Orderbook, which reads its own payload).
#define ZELTO_ADAPTER_INBOUND_MESSAGES(X)                                               \
    X(30595, Broadcast_ExchangeOperative, BooleanEvent, PLAIN)                          \
    X(47141, Broadcast_ExchangeCode, IntegerEvent, OWN)                                 \
    X(30654, Broadcast_ExchangeAccount, StringEvent, PLAIN)                             \
    X(15818, Broadcast_OrderbookChannelsList, StringVectorEvent, OWN)                   \
    X(61757, Broadcast_OrderbookChannel, StringEvent, PLAIN)                            \
    X(60351, Broadcast_InstrumentsList, StringEvent, PLAIN)                             \
    X(17106, Broadcast_Instrument, StringEvent, PLAIN)                                  \
    X(54417, Broadcast_Orderbook, Event, MODEL)                                         \
    X(61802, Broadcast_Leverage, DoubleEvent, PLAIN)                                    \
    X(15983, Broadcast_MaxLeverage, DoubleEvent, PLAIN)                                 \
    X(35273, Broadcast_CV, DoubleEvent, PLAIN)                                          \
    X(60656, Broadcast_CS, CurrencyEvent<currency::ASSET>, PLAIN)                       \
    X(13472, Broadcast_EquityMarks, StringEvent, OWN)                                   \
    X(11194, Broadcast_Equity_Mark, CurrencyEvent<currency::ASSET>, PLAIN)              \
    X(31990, Broadcast_MaxPrice, DoubleEvent, PLAIN)                                    \
    X(59089, Broadcast_MinPrice, DoubleEvent, PLAIN)                                    \
    X(58011, Broadcast_IndexPrice, DoubleEvent, PLAIN)                                  \
    X(17157, Broadcast_LastPrice, DoubleEvent, PLAIN)                                   \
    X(32726, Broadcast_MarkPrice, DoubleEvent, PLAIN)                                   \
    X(50763, Broadcast_OpenedPositionsQuantity, DoubleEvent, PLAIN)                     \
    X(12862, Broadcast_Position, DoubleEvent, OWN)                                      \
    X(36155, Broadcast_PositionTokens, StringVectorEvent, OWN)                          \
    X(35660, Broadcast_Wallet, CurrencyEvent<currency::ASSET>, PLAIN)                   \
    X(43386, Broadcast_Wallets, StringEvent, PLAIN)                                     \
    X(16576, Broadcast_UPL_Mark, CurrencyEvent<currency::ASSET>, PLAIN)                 \
    X(48828, Broadcast_UPL_Marks, StringEvent, OWN)                                     \
    X(61865, Broadcast_UPL_Best, CurrencyEvent<currency::ASSET>, PLAIN)                 \
    X(26945, Broadcast_AVL, CurrencyEvent<currency::ASSET>, PLAIN)                      \
    X(41718, Broadcast_AVLS, StringEvent, OWN)                                          \
    X(24906, Broadcast_EntryPrice, CurrencyEvent<currency::USD>, PLAIN)                 \
    X(14390, Broadcast_LiquidationPrice, CurrencyEvent<currency::USD>, PLAIN)           \
    X(60798, Broadcast_MarginRatio, DoubleEvent, PLAIN)                                 \
    X(23629, Broadcast_WithdrawableMargin, CurrencyEvent<currency::ASSET>, PLAIN)       \
    X(15086, Broadcast_AvailableMargin, CurrencyEvent<currency::USD>, PLAIN)            \
    X(42596, Broadcast_LockedMargin, CurrencyEvent<currency::USD>, PLAIN)               \
    X(42595, Broadcast_MarginBalance, CurrencyEvent<currency::USD>, PLAIN)              \
    X(11761, Broadcast_FrozenMargin, CurrencyEvent<currency::USD>, PLAIN)               \
    X(64542, Broadcast_AdjustedEquity, CurrencyEvent<currency::USD>, PLAIN)             \
    X(59132, Broadcast_BXBT, CurrencyEvent<currency::USD>, PLAIN)                       \
    X(12948, Broadcast_FirstFundingRate, CurrencyEvent<currency::PERCENT>, PLAIN)       \
    X(36006, Broadcast_MaintenanceMarginRatio, CurrencyEvent<currency::PERCENT>, PLAIN) \
    X(21059, Broadcast_SecondFundingRate, CurrencyEvent<currency::PERCENT>, PLAIN)      \
    X(62909, Broadcast_OrderAccepted, StringVectorEvent, OWN)                           \
    X(59922, Broadcast_OrderRejected, StringVectorEvent, OWN)                           \
    X(54490, Broadcast_MAM_Autoconversion, StringVectorEvent, OWN)                      \
    X(22307, Broadcast_AmendOrderSucceed, StringVectorEvent, OWN)                       \
    X(18460, Broadcast_Trade, StringEvent, OWN)                                         \
    X(11066, Broadcast_AmendOrderFailed, StringVectorEvent, OWN)                        \
    X(58154, Broadcast_OrderCancellationRequestSent, StringEvent, PLAIN)                \
    X(46503, Broadcast_OrderCancellationRequestAccepted, StringVectorEvent, OWN)        \
    X(33723, Broadcast_OrderCancellationRequestRejected, StringVectorEvent, OWN)        \
    X(55708, Broadcast_OrderInfo, StringEvent, OWN)                                     \
    X(18135, Broadcast_OrderGone, StringEvent, OWN)                                     \
    X(62840, Broadcast_OrderCancelled, StringVectorEvent, OWN)                          \
    X(41601, Broadcast_TickSize, DoubleEvent, PLAIN)                                    \
    X(20480, Broadcast_LotSize, DoubleEvent, PLAIN)                                     \
    X(45999, Broadcast_UnitID, DoubleEvent, PLAIN)                                      \
    X(62098, Broadcast_Letter, IntegerEvent, OWN)                                       \
    X(29653, Broadcast_CoreID, StringEvent, PLAIN)                                      \
    X(45024, Broadcast_CoreAddress, StringEvent, PLAIN)                                 \
    X(51293, Broadcast_SymbolApiKey, StringEvent, PLAIN)                                \
    X(64108, Broadcast_SymbolApiSecret, StringEvent, PLAIN)                             \
    X(26866, Broadcast_SymbolApiPassphrase, StringEvent, PLAIN)                         \
    X(24654, Broadcast_EG_RestApiAddress, StringEvent, PLAIN)                           \
    X(36103, Broadcast_EG_WSApiPrivateAddress, StringEvent, PLAIN)                      \
    X(29102, Broadcast_EG_WSApiPublicAddress, StringEvent, PLAIN)                       \
    X(59575, Broadcast_Funding, StringVectorEvent, OWN)                                 \
    X(33854, Broadcast_MaxBuyOrderQuantity, CurrencyEvent<currency::ASSET>, PLAIN)      \
    X(51682, Broadcast_MaxSellOrderQuantity, CurrencyEvent<currency::ASSET>, PLAIN)     \
    X(44659, Broadcast_FundingHistory, StringEvent, PLAIN)                              \
    X(36425, Broadcast_JournalRecord, StringVectorEvent, OWN)                           \
    X(19088, Broadcast_OrderMovingInitiated, StringVectorEvent, OWN)                    \
    X(19089, Broadcast_OrderMovingSucceed, StringVectorEvent, OWN)                      \
    X(19090, Broadcast_OrderMovingFailed, StringVectorEvent, OWN)                       \
    X(40881, Broadcast_MovingEnabled, BooleanEvent, PLAIN)                              \
    X(40887, Broadcast_MovingMethod, IntegerEvent, OWN)                                 \
    X(61690, BlockchainSwapTaskUpdate, StringEvent, OWN)                                \
    X(60288, BlockchainMintTaskUpdate, StringEvent, OWN)                                \
    X(60290, BlockchainRemoveTaskUpdate, StringEvent, OWN)                              \
    X(43395, Broadcast_BaseFeePerGas, CurrencyEvent<currency::ASSET>, PLAIN)

#define ZELTO_ADAPTER_INBOUND_DECLARE(TOPIC, NAME, BASE, KIND) ZELTO_ADAPTER_INBOUND_DECLARE_##KIND(TOPIC, NAME, BASE)
#define ZELTO_ADAPTER_INBOUND_DECLARE_PLAIN(TOPIC, NAME, BASE)                              \
    class NAME : public ::zelto::ipn::adapters::InboundMessage<TOPIC, ::zelto::ipn::BASE> { \
    public:                                                                                 \
        using InboundMessage::InboundMessage;                                               \
    };
#define ZELTO_ADAPTER_INBOUND_DECLARE_OWN(TOPIC, NAME, BASE)                        \
    namespace table {                                                               \
    using NAME = ::zelto::ipn::adapters::InboundMessage<TOPIC, ::zelto::ipn::BASE>; \
    }
#define ZELTO_ADAPTER_INBOUND_DECLARE_MODEL(TOPIC, NAME, BASE)
#define ZELTO_ADAPTER_INBOUND_ENTRY(TOPIC, NAME, BASE, KIND) ZELTO_IPN_CATALOGUE_ENTRY(TOPIC, NAME, BASE)

namespace zelto::ipn::adapters {

ZELTO_ADAPTER_INBOUND_MESSAGES(ZELTO_ADAPTER_INBOUND_DECLARE)

// The 80 rows, in the table's order.
inline constexpr std::array inbound_catalogue{ZELTO_ADAPTER_INBOUND_MESSAGES(ZELTO_ADAPTER_INBOUND_ENTRY)};

// The class name of an inbound topic, or "" for a topic outside the table.
std::string_view inbound_message_name(std::uint16_t topic);

// The reports that share a reading, each written once and given to its rows below.

// A marks JSON object of asset names and ASSET amounts, read whole by the constructor into `marks`
// (the payload stays in `value` too). Anything but an object whose members are all numbers is
// refused: the JSON library's parse error for a text that is not JSON, std::invalid_argument else.
template <typename Table>
class MarksReport : public Table {
public:
    using marks_map = std::map<std::string, zelto::currency::Currency<zelto::currency::ASSET>>;

    marks_map marks;

    explicit MarksReport(std::shared_ptr<RawEvent> raw) : Table(raw) { marks = read_marks(this->value); }

    marks_map get() const { return marks; }

private:
    static marks_map read_marks(const std::string& text);
};

// An order JSON array, read by the constructor into `order`; an array it cannot read throws the
// zelto::exception of Order::parse as it is.
template <typename Table>
class OrderReport : public Table {
public:
    zelto::Order order;

    explicit OrderReport(std::shared_ptr<RawEvent> raw) : Table(raw) { order.parse(this->value); }
};

// A task report, read into the task kind on every call of get(); a bad report throws the task
// reader's zelto::exception as it is.
template <typename Table, typename Task>
class TaskReport : public Table {
public:
    using Table::Table;

    Task get() const { return Task::parse(this->value); }
};

// The first three items of the amendment reports: internal order id, external order id, request id.
template <typename Table>
class AmendmentReport : public Table {
public:
    using Table::Table;

    std::string get_order_id() const { return this->text_item(0); }
    std::string get_order_external_id() const { return this->text_item(1); }
    std::string get_request_id() const { return this->text_item(2); }
};

// Items 0 to 2 of the order-moving reports: internal order id, price before and after the move.
template <typename Table>
class OrderMovingReport : public Table {
public:
    using Table::Table;

    zelto::InternalOrderID get_order_id() const { return zelto::InternalOrderID(this->text_item(0)); }
    zelto::currency::Currency<zelto::currency::ASSET> get_old_price() const {
        return this->template number_item<zelto::currency::ASSET>(1);
    }
    zelto::currency::Currency<zelto::currency::ASSET> get_new_price() const {
        return this->template number_item<zelto::currency::ASSET>(2);
    }
};

// The adapter's exchange code.
class Broadcast_ExchangeCode : public table::Broadcast_ExchangeCode {
public:
    using table::Broadcast_ExchangeCode::Broadcast_ExchangeCode;

    zelto::Exchange get_value() const;
};

// Items: key, TAB, value per channel.
class Broadcast_OrderbookChannelsList : public table::Broadcast_OrderbookChannelsList {
public:
    using table::Broadcast_OrderbookChannelsList::Broadcast_OrderbookChannelsList;

    // Key before the first TAB, value after it; an item without TAB is both key and value; a later
    // item replaces an earlier one with the same key.
    std::map<std::string, std::string> get_list() const;
};

class Broadcast_EquityMarks : public MarksReport<table::Broadcast_EquityMarks> {
public:
    using MarksReport::MarksReport;
};

// The position size in contracts.
class Broadcast_Position : public table::Broadcast_Position {
public:
    using table::Broadcast_Position::Broadcast_Position;

    zelto::currency::Currency<zelto::currency::CONT> get_value() const;
};

// Items: position id, amounts of the two tokens, fees earned in each.
class Broadcast_PositionTokens : public table::Broadcast_PositionTokens {
public:
    using table::Broadcast_PositionTokens::Broadcast_PositionTokens;

    std::int32_t id() const;
    zelto::currency::Currency<zelto::currency::ASSET> amount0() const;
    zelto::currency::Currency<zelto::currency::ASSET> amount1() const;
    zelto::currency::Currency<zelto::currency::ASSET> fee0() const;
    zelto::currency::Currency<zelto::currency::ASSET> fee1() const;
};

class Broadcast_UPL_Marks : public MarksReport<table::Broadcast_UPL_Marks> {
public:
    using MarksReport::MarksReport;
};

class Broadcast_AVLS : public MarksReport<table::Broadcast_AVLS> {
public:
    using MarksReport::MarksReport;
};

// Items: internal order id, external order id.
class Broadcast_OrderAccepted : public table::Broadcast_OrderAccepted {
public:
    using table::Broadcast_OrderAccepted::Broadcast_OrderAccepted;

    zelto::InternalOrderID get_order_id() const;
    zelto::ExternalOrderID get_order_ext_id() const;
};

// Items: internal order id, rejection reason code, note.
class Broadcast_OrderRejected : public table::Broadcast_OrderRejected {
public:
    using table::Broadcast_OrderRejected::Broadcast_OrderRejected;

    zelto::InternalOrderID get_order_id() const;
    zelto::OrderRejectionReason get_reason() const;
    std::string get_note() const;
};

// Items: asset converted from, asset converted to, conversion price.
class Broadcast_MAM_Autoconversion : public table::Broadcast_MAM_Autoconversion {
public:
    using table::Broadcast_MAM_Autoconversion::Broadcast_MAM_Autoconversion;

    std::string asset_from() const;
    std::string asset_to() const;
    zelto::currency::Currency<zelto::currency::ASSET> price() const;
};

class Broadcast_AmendOrderSucceed : public AmendmentReport<table::Broadcast_AmendOrderSucceed> {
public:
    using AmendmentReport::AmendmentReport;
};

// One execution as a trade JSON object, read on every call of get().
class Broadcast_Trade : public table::Broadcast_Trade {
public:
    using table::Broadcast_Trade::Broadcast_Trade;

    zelto::statistics::Trade get() const;
};

// Item 3: the reason.
class Broadcast_AmendOrderFailed : public AmendmentReport<table::Broadcast_AmendOrderFailed> {
public:
    using AmendmentReport::AmendmentReport;

    std::string get_reason() const;
};

// Items: request id, internal order id, external order id.
class Broadcast_OrderCancellationRequestAccepted : public table::Broadcast_OrderCancellationRequestAccepted {
public:
    using table::Broadcast_OrderCancellationRequestAccepted::Broadcast_OrderCancellationRequestAccepted;

    zelto::uid get_req_id() const;
    zelto::InternalOrderID get_int_id() const;
    zelto::ExternalOrderID get_ext_id() const;
};

// Items: request id, reason.
class Broadcast_OrderCancellationRequestRejected : public table::Broadcast_OrderCancellationRequestRejected {
public:
    using table::Broadcast_OrderCancellationRequestRejected::Broadcast_OrderCancellationRequestRejected;

    zelto::uid get_req_id() const;
    std::string get_reason() const;
};

class Broadcast_OrderInfo : public OrderReport<table::Broadcast_OrderInfo> {
public:
    using OrderReport::OrderReport;
};

class Broadcast_OrderGone : public OrderReport<table::Broadcast_OrderGone> {
public:
    using OrderReport::OrderReport;
};

// Items: internal order id, filled amount, average fill price, market role code, fee, realised
// profit and loss, cancellation reason code, note. `order` and `aux_text` are not read from it.
class Broadcast_OrderCancelled : public table::Broadcast_OrderCancelled {
public:
    using table::Broadcast_OrderCancelled::Broadcast_OrderCancelled;

    zelto::Order order;
    std::string aux_text;

    zelto::InternalOrderID get_order_id() const;
    zelto::currency::Currency<zelto::currency::CONT> get_filled() const;
    zelto::currency::Currency<zelto::currency::ASSET> get_fill_price() const;
    zelto::MarketRole get_market_role() const;
    zelto::currency::Currency<zelto::currency::ASSET> get_fee() const;
    zelto::currency::Currency<zelto::currency::ASSET> get_rpl() const;
    zelto::OrderCancellationReason get_reason() const;
    std::string get_note() const;
};

// The adapter's instance letter.
class Broadcast_Letter : public table::Broadcast_Letter {
public:
    using table::Broadcast_Letter::Broadcast_Letter;

    zelto::Letter get() const;
};

// Items: time of the funding (milliseconds since the epoch), funding rate, funding cost.
class Broadcast_Funding : public table::Broadcast_Funding {
public:
    using table::Broadcast_Funding::Broadcast_Funding;

    std::chrono::system_clock::time_point get_timestamp() const;
    zelto::currency::Currency<zelto::currency::PERCENT> get_rate() const;
    zelto::currency::Currency<zelto::currency::ASSET> get_cost() const;
};

// Items: message text, record kind (0 message, 1 warning, 2 error, other codes as sent).
class Broadcast_JournalRecord : public table::Broadcast_JournalRecord {
public:
    using table::Broadcast_JournalRecord::Broadcast_JournalRecord;

    std::string message() const;
    std::int32_t type() const;
};

// Item 3, optional: the moving method code.
class Broadcast_OrderMovingInitiated : public OrderMovingReport<table::Broadcast_OrderMovingInitiated> {
public:
    using OrderMovingReport::OrderMovingReport;

    // Item 3 when the message has exactly four items, else MovingMethod::UNDEFINED.
    zelto::MovingMethod get_method() const;
};

class Broadcast_OrderMovingSucceed : public OrderMovingReport<table::Broadcast_OrderMovingSucceed> {
public:
    using OrderMovingReport::OrderMovingReport;
};

// Item 3: the reason.
class Broadcast_OrderMovingFailed : public OrderMovingReport<table::Broadcast_OrderMovingFailed> {
public:
    using OrderMovingReport::OrderMovingReport;

    std::string get_reason() const;
};

// The order moving method.
class Broadcast_MovingMethod : public table::Broadcast_MovingMethod {
public:
    using table::Broadcast_MovingMethod::Broadcast_MovingMethod;

    zelto::MovingMethod get() const;
};

class BlockchainSwapTaskUpdate : public TaskReport<table::BlockchainSwapTaskUpdate, zelto::blockchain::SwapTask> {
public:
    using TaskReport::TaskReport;
};

class BlockchainMintTaskUpdate : public TaskReport<table::BlockchainMintTaskUpdate, zelto::blockchain::MintTask> {
public:
    using TaskReport::TaskReport;
};

class BlockchainRemoveTaskUpdate : public TaskReport<table::BlockchainRemoveTaskUpdate, zelto::blockchain::RemoveTask> {
public:
    using TaskReport::TaskReport;
};

// The exchange credentials. Their payloads are never printed, put into an exception or logged:
// their messages are plain texts whose reading cannot fail, and a report of a failure names the
// message only.
inline constexpr std::array<std::uint16_t, 3> secret_topics{Broadcast_SymbolApiKey::topic,
                                                            Broadcast_SymbolApiSecret::topic,
                                                            Broadcast_SymbolApiPassphrase::topic};

bool is_secret_topic(std::uint16_t topic);

// The text form of a message for logs: RawEvent::dump() made printable, with a credential's payload
// shown as "********" ("" when empty), so nothing of it, not even its length, shows.
std::string log_dump(const RawEvent& message);

// Calls visit(std::type_identity<M>{}) with the class M of `topic` and returns true, or returns false
// for a topic outside the table.
template <typename Visit>
bool visit_inbound(std::uint16_t topic, Visit&& visit) {
    switch (topic) {
#define ZELTO_ADAPTER_INBOUND_VISIT(TOPIC, NAME, BASE, KIND) ZELTO_ADAPTER_INBOUND_VISIT_##KIND(TOPIC, NAME)
#define ZELTO_ADAPTER_INBOUND_VISIT_PLAIN(TOPIC, NAME) \
    case TOPIC:                                        \
        visit(std::type_identity<NAME>{});             \
        return true;
#define ZELTO_ADAPTER_INBOUND_VISIT_OWN(TOPIC, NAME) ZELTO_ADAPTER_INBOUND_VISIT_PLAIN(TOPIC, NAME)
#define ZELTO_ADAPTER_INBOUND_VISIT_MODEL(TOPIC, NAME) ZELTO_ADAPTER_INBOUND_VISIT_PLAIN(TOPIC, NAME)
        ZELTO_ADAPTER_INBOUND_MESSAGES(ZELTO_ADAPTER_INBOUND_VISIT)
#undef ZELTO_ADAPTER_INBOUND_VISIT
#undef ZELTO_ADAPTER_INBOUND_VISIT_PLAIN
#undef ZELTO_ADAPTER_INBOUND_VISIT_OWN
#undef ZELTO_ADAPTER_INBOUND_VISIT_MODEL
        default: return false;
    }
}

}  // namespace zelto::ipn::adapters
