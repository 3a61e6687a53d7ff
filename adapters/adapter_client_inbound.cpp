/*
 * Routes each raw adapter event to the handler for its topic and applies it to a Client. A static
 * table pairs every topic with a plain function pointer, and dispatch looks the event's topic up
 * in it, runs the handler and catches whatever it throws, reporting through a per-peer throttle.
 * Each handler builds the catalogue message from the raw event and reads every field it needs
 * before it changes anything: a holder, a string mirrored under state_mutex, a marks map, an order
 * or task pipeline, or a hook list. failure_report builds the exception that is shown when a
 * handler fails, and topics lists the table's topics in table order.
 */
#include "adapters/adapter_client_inbound.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "adapters/adapter_client.hpp"
#include "adapters/catalogue/broadcast_orderbook.hpp"
#include "adapters/catalogue/inbound_messages.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/journal/journal.hpp"

namespace zelto::adapters {

namespace in = zelto::ipn::adapters;
using RawMessage = std::shared_ptr<zelto::ipn::RawEvent>;
using ASSET = zelto::currency::ASSET;
using USD = zelto::currency::USD;

namespace {

// Kinds of throttled reports of what the adapter sent, each per adapter (commons::peer_kind).
const std::string FAILED_MESSAGE = "failed adapter message";
const std::string ORDERBOOK_ERROR = "order book error";

// ---- Readers of the payloads that the catalogue leaves to its users ----

// A wallets JSON array of [asset, amount text] pairs.
AssetAmounts read_wallets(const std::string& text) {
    // Whatever this parse, the checks below or std::stod throws leaves the handler and is caught
    // by dispatch, because read_wallets is reached only through wallet_list.
    const auto parsed = zelto::parse_peer_json(text);
    if (!parsed.is_array())
        throw std::invalid_argument("Wallets must be a JSON array, not " + std::string(parsed.type_name()));
    // Keyed by the asset text, so a repeated asset keeps its last amount:
    // [["BTC","1.5"],["BTC","2"]] gives BTC = 2.
    AssetAmounts wallets;
    for (const auto& element : parsed) {
        // Elements after the second are ignored, and an element of size 0 or 1 rejects the whole
        // list.
        if (!element.is_array() || element.size() < 2)
            throw std::invalid_argument("A wallet must be a JSON array of asset and amount: " + element.dump());
        // The amount arrives as JSON text and std::stod converts it. Non-numeric text throws
        // std::invalid_argument and a value too large throws std::out_of_range. "1.5" gives 1.5,
        // and a numeric prefix such as "12abc" gives 12.
        const std::string amount = zelto::json_text(element[1], "Wallet amount");
        wallets[zelto::json_text(element[0], "Wallet asset")] = std::stod(amount);
    }
    // The map is returned only when every element was read, so a caller never sees part of a list.
    return wallets;
}

// An instruments JSON array, keyed by "id"; a later equal id replaces an earlier one.
InstrumentMap read_instruments(const std::string& text) {
    const auto parsed = zelto::parse_peer_json(text);
    if (!parsed.is_array())
        throw std::invalid_argument("Instruments must be a JSON array, not " + std::string(parsed.type_name()));
    InstrumentMap instruments;
    for (const auto& element : parsed) {
        // Each element becomes its own Instrument, and its id is the map key.
        auto instrument = std::make_shared<zelto::Instrument>(element);
        instruments[instrument->id] = std::move(instrument);
    }
    return instruments;
}

}  // namespace

// ---- The handlers ----

// One handler: its topic, its message's name for reports and its work.
struct InboundHandler {
    // Compared with RawEvent::topic in dispatch.
    std::uint16_t topic;
    // A plain function pointer, so each template instantiation below becomes a separate entry with
    // no captured state.
    void (*handle)(Client&, const RawMessage&);
};

struct InboundHandlers {
    // "Set a holder": builds the message, reads its value (its base's value, or the catalogue's accessor
    // Read) and sets the holder.
    template <typename Message, auto Holder, auto Read = &Message::value>
    static void set(Client& client, const RawMessage& raw) {
        // If the message constructor or Read throws, the holder keeps its earlier value.
        const Message message(raw);
        (client.*Holder).set(std::invoke(Read, message));
    }

    // A mirrored text of the client, written under its lock.
    template <typename Message, std::string Client::*Member>
    static void text(Client& client, const RawMessage& raw) {
        // The message is parsed before the lock is taken, so a malformed payload never holds
        // state_mutex.
        const Message message(raw);
        std::lock_guard lock(client.state_mutex);
        // The value is copied into the member while the lock is held, and the lock covers only
        // this assignment.
        client.*Member = message.value;
    }

    // The whole list is read before the holder is touched.
    static void instruments_list(Client& client, const RawMessage& raw) {
        // If the list is malformed, read_instruments throws before set is called, and the previous
        // list stays held.
        const in::Broadcast_InstrumentsList message(raw);
        // The whole new map replaces the held one in a single set.
        client.instruments.set(read_instruments(message.value));
    }

    // The ticker, then the instrument of that id (none when the list has no such id), looked up in
    // the held list without copying it.
    static void instrument(Client& client, const RawMessage& raw) {
        const in::Broadcast_Instrument message(raw);
        // The ticker is set first and then read back from the holder, so the lookup below uses the
        // held value.
        client.ticker.set(message.value);
        const std::string ticker = client.ticker.get();
        // The lambda runs on the held map and copies out only the shared pointer it finds, so the
        // selected instrument outlives the read.
        auto selected = client.instruments.read([&](const InstrumentMap& instruments) {
            const auto at = instruments.find(ticker);
            // A ticker missing from the list yields null, which clears any earlier selection
            // instead of keeping it.
            return at == instruments.end() ? nullptr : at->second;
        });
        // The lock guards only this assignment. The lookup above is done through the instruments
        // holder, not under state_mutex.
        std::lock_guard lock(client.state_mutex);
        client.selected_instrument = std::move(selected);
    }

    // Unlike the other handlers, this one handles zelto::exception itself. Such failures are
    // reported under the order book error kind and never reach dispatch, while other exception
    // types still do.
    static void orderbook(Client& client, const RawMessage& raw) {
        try {
            // A message that fails to parse leaves the held order book unchanged.
            const in::Broadcast_Orderbook message(raw);
            client.orderbook.set(message.orderbook);
        } catch (const zelto::exception& e) {
            // The throttle key combines the kind with the peer, so order book errors from one
            // adapter do not silence those from another, nor failed message reports.
            if (zelto::commons::report_throttle::instance().allow(
                    zelto::commons::peer_kind(ORDERBOOK_ERROR, client.peer())))
                zelto::console::error("Failed to parse orderbook: " + zelto::commons::bounded_quote_lines(e.what()),
                                      "ERROR");
        }
    }

    // The message reads its marks whole, before the map is locked and replaced.
    template <typename Message, GuardedAmounts Client::*Amounts>
    static void marks(Client& client, const RawMessage& raw) {
        // Not const, because its marks are moved out below.
        Message message(raw);
        auto& amounts = client.*Amounts;
        // The view stays in scope until the function returns, so the replacement and the
        // consistent flag are written within its lifetime.
        const auto view = Client::view(amounts);
        *view.object = std::move(message.marks);
        // Marks that arrive whole are always treated as consistent.
        amounts.consistent = true;
    }

    // An empty text: no consistent list. Otherwise the whole list, read before the map is touched.
    static void wallet_list(Client& client, const RawMessage& raw) {
        const in::Broadcast_Wallets message(raw);
        AssetAmounts list;
        // "" gives an empty map with consistent false, while "[]" is parsed into an empty map with
        // consistent true.
        const bool consistent = !message.value.empty();
        // A malformed list throws here, before the view is taken, so the map and its flag keep
        // their earlier values.
        if (consistent) list = read_wallets(message.value);
        const auto view = Client::view(client.wallets);
        *view.object = std::move(list);
        // Written while the view is still in scope, together with the map it describes.
        client.wallets.consistent = consistent;
    }

    // Every item is read before the first holder is set.
    static void position_tokens(Client& client, const RawMessage& raw) {
        const in::Broadcast_PositionTokens message(raw);
        // If any of these five getters throws, none of the five holders below has been changed
        // yet.
        const auto id = message.id();
        const auto amount0 = message.amount0();
        const auto amount1 = message.amount1();
        const auto fee0 = message.fee0();
        const auto fee1 = message.fee1();
        // The five holders are set one at a time, so a reader between two of these calls can see
        // the new id beside old amounts.
        client.position_token_id.set(id);
        client.position_amount0.set(amount0);
        client.position_amount1.set(amount1);
        client.position_fee0.set(fee0);
        client.position_fee1.set(fee1);
    }

    static void mam_conversion(Client& client, const RawMessage& raw) {
        const in::Broadcast_MAM_Autoconversion message(raw);
        const auto from = message.asset_from();
        const auto to = message.asset_to();
        const auto price = message.price();
        // The hooks receive the asset pair and the price. The message name is passed along with
        // the hook list, so a hook's failure can be attributed to this message.
        client.call_hooks(client.mam_conversion_hooks, "Broadcast_MAM_Autoconversion", from, to, price);
    }

    static void amend_succeed(Client& client, const RawMessage& raw) {
        const in::Broadcast_AmendOrderSucceed message(raw);
        const auto order = message.get_order_id();
        const auto external = message.get_order_external_id();
        const auto request = message.get_request_id();
        client.call_hooks(client.amend_succeed_hooks, "Broadcast_AmendOrderSucceed", order, external, request);
    }

    static void amend_failed(Client& client, const RawMessage& raw) {
        const in::Broadcast_AmendOrderFailed message(raw);
        const auto order = message.get_order_id();
        const auto external = message.get_order_external_id();
        const auto request = message.get_request_id();
        const auto reason = message.get_reason();
        client.call_hooks(client.amend_failed_hooks, "Broadcast_AmendOrderFailed", order, external, request, reason);
    }

    // A trade without a letter belongs to this client's adapter.
    static void trade(Client& client, const RawMessage& raw) {
        const in::Broadcast_Trade message(raw);
        auto trade = message.get();
        // The client's letter is loaded once and written into the trade only when the trade
        // carries NONE. A trade that names another letter keeps it.
        if (trade.letter() == zelto::Letter::NONE) trade.setLetter(client.letter.load());
        client.call_hooks(client.trade_hooks, "Broadcast_Trade", trade);
    }

    static void cancellation_sent(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderCancellationRequestSent message(raw);
        // The message value is converted to a uid before it is passed to the hooks.
        const zelto::uid request(message.value);
        client.call_hooks(client.cancellation_request_sent_hooks, "Broadcast_OrderCancellationRequestSent", request);
    }

    static void cancellation_accepted(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderCancellationRequestAccepted message(raw);
        const auto request = message.get_req_id();
        const auto internal = message.get_int_id();
        const auto external = message.get_ext_id();
        client.call_hooks(client.cancellation_request_accepted_hooks, "Broadcast_OrderCancellationRequestAccepted",
                          request, internal, external);
    }

    static void cancellation_rejected(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderCancellationRequestRejected message(raw);
        const auto request = message.get_req_id();
        const auto reason = message.get_reason();
        client.call_hooks(client.cancellation_request_rejected_hooks, "Broadcast_OrderCancellationRequestRejected",
                          request, reason);
    }

    // A letter of 0 never replaces a known letter.
    static void letter(Client& client, const RawMessage& raw) {
        const in::Broadcast_Letter message(raw);
        const auto value = message.get();
        // With a known letter B, a message carrying NONE is ignored. With no known letter, NONE is
        // stored again with no effect, and any other value always replaces the letter.
        if (value == zelto::Letter::NONE && client.letter.load() != zelto::Letter::NONE) return;
        client.letter.store(value);
    }

    static void funding(Client& client, const RawMessage& raw) {
        const in::Broadcast_Funding message(raw);
        const auto time = message.get_timestamp();
        const auto rate = message.get_rate();
        const auto cost = message.get_cost();
        client.call_hooks(client.funding_hooks, "Broadcast_Funding", time, rate, cost);
    }

    // Every stored callback gets the reply; the callbacks are walked as a copy, so one may request again.
    static void funding_history(Client& client, const RawMessage& raw) {
        const in::Broadcast_FundingHistory message(raw);
        // A local copy, so the callbacks run without funding_history_mutex held.
        std::map<std::uint64_t, Client::funding_history_callback> callbacks;
        {
            std::lock_guard lock(client.funding_history_mutex);
            // Copied under the lock, so a callback that registers or removes callbacks while
            // running changes only the client's map, never this copy.
            callbacks = client.funding_history_callbacks;
        }
        // A std::map, so the callbacks run in ascending key order.
        for (const auto& [key, callback] : callbacks) {
            try {
                // The client and message value are passed by pointer, and the message is a local,
                // so that pointer is valid only during this call.
                callback(&client, &message.value);
            } catch (...) {
                // A failing callback is reported by the message name, and the remaining callbacks
                // still run.
                client.report_failure("Broadcast_FundingHistory");
            }
        }
    }

    // Into this instance's journal, when it has one; otherwise the message is not even read.
    static void journal_record(Client& client, const RawMessage& raw) {
        // Without a journal the payload is never parsed, so a malformed record raises no failure
        // report either.
        if (!zelto::journal::is_initialized()) return;
        const in::Broadcast_JournalRecord message(raw);
        const auto text = message.message();
        const auto type = message.type();
        // Records are attributed to this adapter through its letter text.
        const auto instance = client.letter_text();
        const auto topic = zelto::JournalRecordTopic::GENERAL;
        // Types 0, 1 and 2 go to message, warning and error. Any other type is parsed but dropped.
        switch (type) {
            case 0: zelto::journal::message(text, topic, zelto::uid(0UL), instance); break;
            case 1: zelto::journal::warning(text, topic, zelto::uid(0UL), instance); break;
            case 2: zelto::journal::error(text, topic, zelto::uid(0UL), instance); break;
            default: break;
        }
    }

    static void moving_initiated(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderMovingInitiated message(raw);
        const auto order = message.get_order_id();
        const auto old_price = message.get_old_price();
        const auto new_price = message.get_new_price();
        const auto method = message.get_method();
        using zelto::journal;
        // A verbose record of the move is written before the hooks run, with both prices formatted
        // by as_string(true) and the method shown by its name.
        journal::verbose("[zelto::adapters::Client::Broadcast_OrderMovingInitiated] Order moving initiated " +
                             journal::decorate_entity("Adapter", client.letter_text()) +
                             journal::decorate_entity("Order", order) +
                             journal::decorate_entity("Old Price", old_price.as_string(true)) +
                             journal::decorate_entity("New Price", new_price.as_string(true)) +
                             journal::decorate_entity("Method", zelto::MovingMethodHelper::code_to_str(method)),
                         zelto::JournalRecordTopic::GENERAL, zelto::uid(0UL), "");
        // The hooks get the same order id, prices and method that were journaled.
        client.call_hooks(client.moving_initiated_hooks, "Broadcast_OrderMovingInitiated", order, old_price, new_price,
                          method);
    }

    static void moving_succeed(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderMovingSucceed message(raw);
        const auto order = message.get_order_id();
        const auto old_price = message.get_old_price();
        const auto new_price = message.get_new_price();
        client.call_hooks(client.moving_succeed_hooks, "Broadcast_OrderMovingSucceed", order, old_price, new_price);
    }

    static void moving_failed(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderMovingFailed message(raw);
        const auto order = message.get_order_id();
        const auto old_price = message.get_old_price();
        const auto new_price = message.get_new_price();
        const auto reason = message.get_reason();
        client.call_hooks(client.moving_failed_hooks, "Broadcast_OrderMovingFailed", order, old_price, new_price,
                          reason);
    }

    // ---- The order pipeline's reports: every item is read before the orders are touched ----

    static void order_accepted(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderAccepted message(raw);
        // Both ids are read before the pipeline is called, so a malformed message never reaches
        // it.
        const auto id = message.get_order_id();
        const auto external = message.get_order_ext_id();
        client.pipelines.orders.on_order_accepted(id, external);
    }

    static void order_rejected(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderRejected message(raw);
        const auto id = message.get_order_id();
        // Reason and note are read with the id so that on_order_rejected gets either all three or
        // nothing.
        const auto reason = message.get_reason();
        const auto note = message.get_note();
        client.pipelines.orders.on_order_rejected(id, reason, note);
    }

    static void order_info(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderInfo message(raw);
        // The message's order is handed to the pipeline as parsed.
        client.pipelines.orders.on_order_info(message.order);
    }

    static void order_gone(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderGone message(raw);
        // The pipeline receives the order this message carries.
        client.pipelines.orders.on_order_gone(message.order);
    }

    static void order_cancelled(Client& client, const RawMessage& raw) {
        const in::Broadcast_OrderCancelled message(raw);
        // All eight fields are read first. A failure in any getter leaves the order pipeline
        // untouched.
        const auto id = message.get_order_id();
        const auto filled = message.get_filled();
        const auto fill_price = message.get_fill_price();
        const auto role = message.get_market_role();
        const auto fee = message.get_fee();
        const auto rpl = message.get_rpl();
        const auto reason = message.get_reason();
        const auto note = message.get_note();
        client.pipelines.orders.on_order_cancelled(id, filled, fill_price, role, fee, rpl, reason, note);
    }

    // A task pipeline's update: the carried task is read whole first.
    template <typename Message, auto Pipeline>
    static void task_update(Client& client, const RawMessage& raw) {
        // Pipeline is a pointer to a member of client.pipelines, and it selects the swap, mint or
        // remove pipeline in the table.
        const Message message(raw);
        // get returns the carried task, taken whole before on_update is called.
        const auto carried = message.get();
        (client.pipelines.*Pipeline).on_update(carried);
    }

    // Defined below. It is built once and shared by dispatch and topics.
    static const std::vector<InboundHandler>& table();
};

// Every handler, in the catalogue's order.
const std::vector<InboundHandler>& InboundHandlers::table() {
    using H = InboundHandlers;
    // A function-local static, so it is built on the first call, and C++ makes that first
    // initialization thread-safe. Because dispatch uses the first entry whose topic matches, the
    // order of entries decides which handler runs for a topic.
    static const std::vector<InboundHandler> handlers{
        {in::Broadcast_ExchangeOperative::topic, &H::set<in::Broadcast_ExchangeOperative, &Client::operative>},
        {in::Broadcast_ExchangeCode::topic,
         &H::set<in::Broadcast_ExchangeCode, &Client::exchange, &in::Broadcast_ExchangeCode::get_value>},
        {in::Broadcast_ExchangeAccount::topic, &H::set<in::Broadcast_ExchangeAccount, &Client::account>},
        {in::Broadcast_OrderbookChannelsList::topic,
         &H::set<in::Broadcast_OrderbookChannelsList, &Client::orderbook_channels,
                 &in::Broadcast_OrderbookChannelsList::get_list>},
        {in::Broadcast_OrderbookChannel::topic, &H::set<in::Broadcast_OrderbookChannel, &Client::orderbook_channel>},
        {in::Broadcast_InstrumentsList::topic, &H::instruments_list},
        {in::Broadcast_Instrument::topic, &H::instrument},
        {in::Broadcast_Orderbook::topic, &H::orderbook},
        {in::Broadcast_Leverage::topic, &H::set<in::Broadcast_Leverage, &Client::leverage>},
        {in::Broadcast_MaxLeverage::topic, &H::set<in::Broadcast_MaxLeverage, &Client::max_leverage>},
        {in::Broadcast_CV::topic, &H::set<in::Broadcast_CV, &Client::cv>},
        {in::Broadcast_CS::topic, &H::set<in::Broadcast_CS, &Client::cs>},
        {in::Broadcast_EquityMarks::topic, &H::marks<in::Broadcast_EquityMarks, &Client::equity_marks>},
        {in::Broadcast_Equity_Mark::topic, &H::set<in::Broadcast_Equity_Mark, &Client::equity_mark>},
        {in::Broadcast_MaxPrice::topic, &H::set<in::Broadcast_MaxPrice, &Client::max_price>},
        {in::Broadcast_MinPrice::topic, &H::set<in::Broadcast_MinPrice, &Client::min_price>},
        {in::Broadcast_IndexPrice::topic, &H::set<in::Broadcast_IndexPrice, &Client::index_price>},
        {in::Broadcast_LastPrice::topic, &H::set<in::Broadcast_LastPrice, &Client::last_price>},
        {in::Broadcast_MarkPrice::topic, &H::set<in::Broadcast_MarkPrice, &Client::mark_price>},
        {in::Broadcast_OpenedPositionsQuantity::topic,
         &H::set<in::Broadcast_OpenedPositionsQuantity, &Client::opened_positions_quantity>},
        {in::Broadcast_Position::topic,
         &H::set<in::Broadcast_Position, &Client::position, &in::Broadcast_Position::get_value>},
        {in::Broadcast_PositionTokens::topic, &H::position_tokens},
        {in::Broadcast_Wallet::topic, &H::set<in::Broadcast_Wallet, &Client::wallet>},
        {in::Broadcast_Wallets::topic, &H::wallet_list},
        {in::Broadcast_UPL_Mark::topic, &H::set<in::Broadcast_UPL_Mark, &Client::upl_mark>},
        {in::Broadcast_UPL_Marks::topic, &H::marks<in::Broadcast_UPL_Marks, &Client::upl_marks>},
        {in::Broadcast_UPL_Best::topic, &H::set<in::Broadcast_UPL_Best, &Client::upl_best>},
        {in::Broadcast_AVL::topic, &H::set<in::Broadcast_AVL, &Client::avl>},
        {in::Broadcast_AVLS::topic, &H::marks<in::Broadcast_AVLS, &Client::avls>},
        {in::Broadcast_EntryPrice::topic, &H::set<in::Broadcast_EntryPrice, &Client::entry_price>},
        {in::Broadcast_LiquidationPrice::topic, &H::set<in::Broadcast_LiquidationPrice, &Client::liquidation_price>},
        {in::Broadcast_MarginRatio::topic, &H::set<in::Broadcast_MarginRatio, &Client::margin_ratio>},
        {in::Broadcast_WithdrawableMargin::topic,
         &H::set<in::Broadcast_WithdrawableMargin, &Client::withdrawable_margin>},
        {in::Broadcast_AvailableMargin::topic, &H::set<in::Broadcast_AvailableMargin, &Client::available_margin>},
        {in::Broadcast_LockedMargin::topic, &H::set<in::Broadcast_LockedMargin, &Client::locked_margin>},
        {in::Broadcast_MarginBalance::topic, &H::set<in::Broadcast_MarginBalance, &Client::margin_balance>},
        {in::Broadcast_FrozenMargin::topic, &H::set<in::Broadcast_FrozenMargin, &Client::frozen_margin>},
        {in::Broadcast_AdjustedEquity::topic, &H::set<in::Broadcast_AdjustedEquity, &Client::adjusted_equity>},
        {in::Broadcast_BXBT::topic, &H::set<in::Broadcast_BXBT, &Client::bxbt>},
        {in::Broadcast_FirstFundingRate::topic, &H::set<in::Broadcast_FirstFundingRate, &Client::first_funding_rate>},
        {in::Broadcast_MaintenanceMarginRatio::topic,
         &H::set<in::Broadcast_MaintenanceMarginRatio, &Client::maintenance_margin_ratio>},
        {in::Broadcast_SecondFundingRate::topic,
         &H::set<in::Broadcast_SecondFundingRate, &Client::second_funding_rate>},
        {in::Broadcast_OrderAccepted::topic, &H::order_accepted},
        {in::Broadcast_OrderRejected::topic, &H::order_rejected},
        {in::Broadcast_MAM_Autoconversion::topic, &H::mam_conversion},
        {in::Broadcast_AmendOrderSucceed::topic, &H::amend_succeed},
        {in::Broadcast_Trade::topic, &H::trade},
        {in::Broadcast_AmendOrderFailed::topic, &H::amend_failed},
        {in::Broadcast_OrderCancellationRequestSent::topic, &H::cancellation_sent},
        {in::Broadcast_OrderCancellationRequestAccepted::topic, &H::cancellation_accepted},
        {in::Broadcast_OrderCancellationRequestRejected::topic, &H::cancellation_rejected},
        {in::Broadcast_OrderInfo::topic, &H::order_info},
        {in::Broadcast_OrderGone::topic, &H::order_gone},
        {in::Broadcast_OrderCancelled::topic, &H::order_cancelled},
        {in::Broadcast_TickSize::topic, &H::set<in::Broadcast_TickSize, &Client::tick_size>},
        {in::Broadcast_LotSize::topic, &H::set<in::Broadcast_LotSize, &Client::lot_size>},
        {in::Broadcast_UnitID::topic, &H::set<in::Broadcast_UnitID, &Client::adapter_unit_id>},
        {in::Broadcast_Letter::topic, &H::letter},
        {in::Broadcast_CoreID::topic, &H::text<in::Broadcast_CoreID, &Client::core_id>},
        {in::Broadcast_CoreAddress::topic, &H::text<in::Broadcast_CoreAddress, &Client::core_address>},
        {in::Broadcast_SymbolApiKey::topic, &H::text<in::Broadcast_SymbolApiKey, &Client::api_key>},
        {in::Broadcast_SymbolApiSecret::topic, &H::text<in::Broadcast_SymbolApiSecret, &Client::api_secret>},
        {in::Broadcast_SymbolApiPassphrase::topic,
         &H::text<in::Broadcast_SymbolApiPassphrase, &Client::api_passphrase>},
        {in::Broadcast_EG_RestApiAddress::topic, &H::text<in::Broadcast_EG_RestApiAddress, &Client::rest_api_address>},
        {in::Broadcast_EG_WSApiPrivateAddress::topic,
         &H::text<in::Broadcast_EG_WSApiPrivateAddress, &Client::ws_api_private_address>},
        {in::Broadcast_EG_WSApiPublicAddress::topic,
         &H::text<in::Broadcast_EG_WSApiPublicAddress, &Client::ws_api_public_address>},
        {in::Broadcast_Funding::topic, &H::funding},
        {in::Broadcast_MaxBuyOrderQuantity::topic,
         &H::set<in::Broadcast_MaxBuyOrderQuantity, &Client::max_buy_order_quantity>},
        {in::Broadcast_MaxSellOrderQuantity::topic,
         &H::set<in::Broadcast_MaxSellOrderQuantity, &Client::max_sell_order_quantity>},
        {in::Broadcast_FundingHistory::topic, &H::funding_history},
        {in::Broadcast_JournalRecord::topic, &H::journal_record},
        {in::Broadcast_OrderMovingInitiated::topic, &H::moving_initiated},
        {in::Broadcast_OrderMovingSucceed::topic, &H::moving_succeed},
        {in::Broadcast_OrderMovingFailed::topic, &H::moving_failed},
        {in::Broadcast_MovingEnabled::topic, &H::set<in::Broadcast_MovingEnabled, &Client::moving_enabled>},
        {in::Broadcast_MovingMethod::topic,
         &H::set<in::Broadcast_MovingMethod, &Client::moving_method, &in::Broadcast_MovingMethod::get>},
        {in::BlockchainSwapTaskUpdate::topic, &H::task_update<in::BlockchainSwapTaskUpdate, &Pipelines::swaps>},
        {in::BlockchainMintTaskUpdate::topic, &H::task_update<in::BlockchainMintTaskUpdate, &Pipelines::mints>},
        {in::BlockchainRemoveTaskUpdate::topic, &H::task_update<in::BlockchainRemoveTaskUpdate, &Pipelines::removes>},
        {in::Broadcast_BaseFeePerGas::topic, &H::set<in::Broadcast_BaseFeePerGas, &Client::base_fee_per_gas>},
    };
    // The same vector is returned on every call. It is never modified after it is built.
    return handlers;
}

void Inbound::dispatch(Client& client, const RawMessage& message) {
    // A null event is dropped without a report.
    if (!message) return;
    const auto& handlers = InboundHandlers::table();
    // A linear search over the table on each message, stopping at the first entry with an equal
    // topic.
    const auto at = std::find_if(handlers.begin(), handlers.end(),
                                 [&](const InboundHandler& h) { return h.topic == message->topic; });
    // Topics with no handler are ignored silently, with no report.
    if (at == handlers.end()) return;
    // Any exception from a handler ends here, so one bad message does not stop later messages from
    // being dispatched.
    try {
        at->handle(client, message);
    } catch (...) {
        // The report is built only when the throttle allows it for this peer's failed-message
        // kind. failure_report runs inside the catch block, while the caught exception is still
        // the one being handled.
        if (zelto::commons::report_throttle::instance().allow(zelto::commons::peer_kind(FAILED_MESSAGE, client.peer())))
            zelto::console::exception(failure_report(client, *message), "");
    }
}

zelto::exception Inbound::failure_report(const Client& client, const zelto::ipn::RawEvent& message) {
    // The readable message name comes from the catalogue by topic and is used in both the location
    // and the headline.
    const std::string name(in::inbound_message_name(message.topic));
    // For an adapter whose letter text is A and a trade message, this gives
    // zelto::adapters::Client[A]::Broadcast_Trade().
    const std::string location = "zelto::adapters::Client[" + client.letter_text() + "]::" + name + "()";
    // For example, "Adapter message Broadcast_Trade (topic N) from" followed by the peer and
    // "could not be handled".
    const std::string head = "Adapter message " + name + " (topic " + std::to_string(message.topic) + ") from " +
                             client.peer() + " could not be handled";
    // The cause's message may quote the payload, and its input text is the payload or a part of it:
    // of a credential message neither is shown, only where it failed.
    auto cause = zelto::commons::bounded_failure(location);
    // For credential topics, the report keeps only the headline and the cause's trace. Neither the
    // cause's message nor the payload appears.
    if (in::is_secret_topic(message.topic)) {
        zelto::exception report(head, "");
        report.trace = std::move(cause.trace);
        return report;
    }
    // For other topics, the headline and the cause's message are joined by a carriage return, and
    // a bounded quote of the payload is attached as the input text.
    zelto::exception report(head + "\r" + cause.what(), zelto::commons::bounded_quote(message.payload), "");
    // The trace is moved out of the cause, so the report carries where the failure happened.
    report.trace = std::move(cause.trace);
    return report;
}

// Topics are listed in table order, one per entry, so a topic that appears in two entries is
// listed twice.
std::vector<std::uint16_t> Inbound::topics() {
    std::vector<std::uint16_t> topics;
    for (const auto& handler : InboundHandlers::table()) topics.push_back(handler.topic);
    return topics;
}

}  // namespace zelto::adapters
