/*
 * Connects a trading client to one adapter process over an IPN link, mirrors the adapter's
 * reported state into value holders, and forwards commands, orders and blockchain tasks to it.
 * Construction builds the link and registers its hooks and topic handlers; `run` starts the link
 * and the pipeline worker, and `stop` or the destructor end them. Link callbacks, inbound handlers
 * and worker passes each mark their thread as the client's own, so `run`, `stop` and
 * `wait_until_stopped` on such a thread neither block on the lifecycle lock nor wait for
 * themselves. Losing the link sets `operative` false, whose callback returns the mirrored values
 * to their initial state. Orders and tasks go to the pipelines, which reach the link back through
 * the nested `Link`.
 */
#include "adapters/adapter_client.hpp"

#include <limits>
#include <string>

#include "adapters/adapter_client_inbound.hpp"
#include "adapters/catalogue/outbound_messages.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/ipn/ipn_client.hpp"
#include "framework/ipn/link_lines.hpp"
#include "framework/journal/journal.hpp"

namespace zelto::adapters {

namespace {

// Initial value of every numeric holder and the answer for an absent asset in
// get_asset_equity_mark; every comparison with it is false, which get_tick_precision relies on.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using ASSET = zelto::currency::ASSET;
using USD = zelto::currency::USD;
using PERCENT = zelto::currency::PERCENT;
using CONT = zelto::currency::CONT;

// Kinds of the client's starting and stopping lines, throttled over every link like the link's own
// (link_lines.hpp): an adapter record may be started and unregistered at anyone's request.
const std::string RUN_IGNORED = "adapter client run ignored";
const std::string STOP_IGNORED = "adapter client stop ignored";
const std::string STOPPING = "adapter client stopping";
const std::string STOPPED = "adapter client stopped";
const std::string AWAITING_WORKER = "adapter client awaiting worker";

}  // namespace

// Every holder is built with this client as owner; only `operative` gets a callback.
Client::Client(const zelto::application& application_type_, const std::string& host_, const int& port_,
               std::shared_ptr<zelto::InstanceConfiguration> configuration_, const zelto::Letter& letter_,
               const double& unit_id_, const std::string& user_, const std::string& password_)
    : application_type(application_type_),
      configuration(std::move(configuration_)),
      unit_id(unit_id_),
      host(host_),
      port(port_),
      user(user_),
      password(password_),
      adapter_unit_id(NaN, this, nullptr),
      operative(false, this,
                [this](const ClientField<bool>* field) {
                    // Runs with the field itself; a false value clears the mirrored state through
                    // set_to_default, while a true one leaves it alone.
                    if (!field->get()) set_to_default();
                }),
      exchange(zelto::Exchange::UNDEFINED, this, nullptr),
      account("", this, nullptr),
      ticker("", this, nullptr),
      instruments({}, this, nullptr),
      moving_enabled(false, this, nullptr),
      moving_method(zelto::MovingMethod::UNDEFINED, this, nullptr),
      orderbook_channel("", this, nullptr),
      orderbook_channels({}, this, nullptr),
      emergency_mode(false, this, nullptr),
      orderbook(zelto::Orderbook{}, this, nullptr),
      position(NaN, this, nullptr),
      position_token_id(0, this, nullptr),
      position_amount0(NaN, this, nullptr),
      position_amount1(NaN, this, nullptr),
      position_fee0(NaN, this, nullptr),
      position_fee1(NaN, this, nullptr),
      cv(NaN, this, nullptr),
      cs(NaN, this, nullptr),
      withdrawable_margin(NaN, this, nullptr),
      wallet(NaN, this, nullptr),
      upl_best(NaN, this, nullptr),
      upl_mark(NaN, this, nullptr),
      equity_mark(NaN, this, nullptr),
      avl(NaN, this, nullptr),
      entry_price(NaN, this, nullptr),
      liquidation_price(NaN, this, nullptr),
      tick_size(NaN, this, nullptr),
      lot_size(NaN, this, nullptr),
      leverage(NaN, this, nullptr),
      max_leverage(NaN, this, nullptr),
      max_price(NaN, this, nullptr),
      min_price(NaN, this, nullptr),
      index_price(NaN, this, nullptr),
      last_price(NaN, this, nullptr),
      mark_price(NaN, this, nullptr),
      max_buy_order_quantity(NaN, this, nullptr),
      max_sell_order_quantity(NaN, this, nullptr),
      first_funding_rate(NaN, this, nullptr),
      second_funding_rate(NaN, this, nullptr),
      opened_positions_quantity(NaN, this, nullptr),
      available_margin(NaN, this, nullptr),
      margin_balance(NaN, this, nullptr),
      locked_margin(NaN, this, nullptr),
      bxbt(NaN, this, nullptr),
      maintenance_margin_ratio(NaN, this, nullptr),
      frozen_margin(NaN, this, nullptr),
      adjusted_equity(NaN, this, nullptr),
      margin_ratio(NaN, this, nullptr),
      base_fee_per_gas(NaN, this, nullptr) {
    // Stored before init, because init gives the link the letter's text.
    letter.store(letter_);
    // Called in the body, so the link, the pipelines and the worker it relies on are already built
    // when its hooks are registered.
    init();
}

Client::Client(const zelto::application& application_type_, const std::string& host_, const int& port_,
               std::shared_ptr<zelto::InstanceConfiguration> configuration_, const std::string& user_,
               const std::string& password_)
    : Client(application_type_, host_, port_, std::move(configuration_), zelto::Letter::NONE, -1.0, user_, password_) {}

Client::~Client() {
    // The link's threads and the worker run our hooks, handlers and callbacks: they end before any
    // member goes, also after a stop that did not wait. The connection ends while `ipn_client` still
    // points at the link, since a disconnected hook may query it.
    if (running) stop(false);
    // Also needed after a stop that did not wait (no_wait, or a stop called on one of our own
    // threads), since that stop only asked the worker to end.
    worker.request_stop();
    worker.wait();
    ipn_client->transport().shutdown("Client is stopping");
    ipn_client.reset();
}

void Client::init() {
    // A client without a configuration presents an empty identity to the link.
    const std::string identity = configuration ? configuration->identity : std::string();
    ipn_client =
        std::make_shared<zelto::ipn::Client>(application_type, letter_text(), host, port, identity, user, password);
    // Hooks and handlers are registered before the link can run, so none of its threads sees a
    // half-wired client.
    ipn_client->hook_on_operative_callback([this](zelto::ipn::Client*) { on_link_operative(); });
    ipn_client->hook_on_disconnected_callback([this](zelto::ipn::Client*) { on_link_disconnected(); });
    // Each topic gets the same handler, which dispatches through handle_message so the In Queue
    // thread is marked as our own.
    for (const auto topic : subscribed_topics())
        ipn_client->subscribe(topic, [this](zelto::ipn::Client*, std::shared_ptr<zelto::ipn::RawEvent> message) {
            handle_message(message);
        });
}

// ---- Own threads ----

namespace {

// The client whose hook or handler the current thread is running, if any.
thread_local const Client* running_for = nullptr;

class OwnThread {
public:
    // Saves the client the thread was marked for and marks it for `client`; the destructor
    // restores the saved one, so a nested hook of another client leaves the outer mark intact.
    explicit OwnThread(const Client* client) : previous(running_for) { running_for = client; }
    ~OwnThread() { running_for = previous; }
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

private:
    const Client* previous;
};

}  // namespace

// Compares the thread's mark with this client, so one client's hook does not count as another
// client's thread.
bool Client::on_own_thread() const { return running_for == this; }

// ---- Link hooks ----

void Client::on_link_operative() {
    const OwnThread own(this);
    // Only a core-type client greets the adapter; other types go straight to the connected hooks.
    if (application_type == zelto::application::CORE) {
        namespace out = zelto::ipn::adapters;
        send(out::Set_Letter(letter.load()));
        send(out::Set_UnitID(unit_id));
        send(out::Set_CoreAddress(configuration ? configuration->address : std::string()));
        send(out::Set_CoreID(configuration ? configuration->identity : std::string()));
        const auto interval = get_fundings_request_interval();
        // The interval starts at -1 seconds, so it is sent only after
        // set_fundings_request_interval gave a value of 0 or more, e.g. 60 seconds is sent, -1 is
        // not.
        if (interval >= std::chrono::seconds(0)) send(out::Set_FundingsRequestInterval(interval));
    }
    // The greeting messages are handed to the link before the connected hooks run, so a hook's own
    // commands follow them.
    call_hooks(connected_hooks, "connected_hook");
}

void Client::on_link_disconnected() {
    const OwnThread own(this);
    // Through the field's callback this resets the mirrored values before the disconnected hooks
    // run, so they already see the initial values.
    operative.set(false);
    call_hooks(disconnected_hooks, "disconnected_hook");
}

void Client::set_to_default() {
    {
        std::lock_guard lock(state_mutex);
        // The selected instrument sits under `state_mutex`, unlike the holders, which guard
        // themselves.
        selected_instrument.reset();
    }
    exchange.reset();
    account.reset();
    ticker.reset();
    instruments.reset();
    moving_enabled.reset();
    moving_method.reset();
    orderbook.reset();
    orderbook_channel.reset();
    orderbook_channels.reset();
    position.reset();
    available_margin.reset();
    locked_margin.reset();
    margin_balance.reset();
    bxbt.reset();
    maintenance_margin_ratio.reset();
    withdrawable_margin.reset();
    frozen_margin.reset();
    adjusted_equity.reset();
    wallet.reset();
    equity_mark.reset();
    upl_best.reset();
    upl_mark.reset();
    avl.reset();
    lot_size.reset();
    tick_size.reset();
    max_buy_order_quantity.reset();
    max_sell_order_quantity.reset();
    cv.reset();
    cs.reset();
    index_price.reset();
    last_price.reset();
    mark_price.reset();
    leverage.reset();
    max_leverage.reset();
    max_price.reset();
    min_price.reset();
    entry_price.reset();
    liquidation_price.reset();
    opened_positions_quantity.reset();
    first_funding_rate.reset();
    second_funding_rate.reset();
    // adapter_unit_id, operative, emergency_mode, margin_ratio, base_fee_per_gas and the texts
    // under `state_mutex` are not reset here.
    for (GuardedAmounts* amounts : {&wallets, &equity_marks, &upl_marks, &avls}) {
        // The view holds the map's mutex until the end of the loop body, so clearing the map and
        // dropping `consistent` are seen together.
        const auto held = view(*amounts);
        held.object->clear();
        amounts->consistent = false;
    }
    position_token_id.reset();
    position_amount0.reset();
    position_amount1.reset();
    position_fee0.reset();
    position_fee1.reset();
}

// ---- Starting and stopping ----

void Client::run() {
    // On one of our own threads, waiting for the lock or for the worker could wait for ourselves.
    const bool own = on_own_thread();
    std::unique_lock lifecycle(lifecycle_mutex, std::defer_lock);
    if (own) {
        // try_lock rather than lock: the lifecycle lock may be held by a thread that is waiting
        // for this one.
        if (!lifecycle.try_lock()) {
            zelto::ipn::log_link_line(RUN_IGNORED, where_run() +
                                                       "Ignoring run command because the client is being started or "
                                                       "stopped");
            return;
        }
    } else {
        lifecycle.lock();
    }
    // A second run while running returns without a log line.
    if (running) return;
    // A worker still ending after an earlier stop refuses to start; the client then stays stopped.
    if (!worker.start()) {
        zelto::ipn::log_link_line(RUN_IGNORED,
                                  where_run() + "Ignoring run command because the worker thread is still stopping");
        return;
    }
    // Set before the link starts, so a stop from a link thread right after start sees the client
    // running.
    running = true;
    // Started while the lifecycle lock is held, so a concurrent stop waits until the link is fully
    // started.
    ipn_client->run();
}

void Client::stop(const bool& no_wait) {
    // A stop from one of our own threads must not wait for a caller that is waiting for that thread.
    const bool own = on_own_thread();
    std::unique_lock lifecycle(lifecycle_mutex, std::defer_lock);
    if (own) {
        if (!lifecycle.try_lock()) {
            zelto::ipn::log_link_line(STOP_IGNORED, where_stop() + "Ignoring stop command because we're not running");
            return;
        }
    } else {
        lifecycle.lock();
    }
    if (!running) {
        zelto::ipn::log_link_line(STOP_IGNORED, where_stop() + "Ignoring stop command because we're not running");
        return;
    }
    zelto::ipn::log_link_line(STOPPING, where_stop() + "Stopping adapter client...");
    // Cleared under the lock, so a run racing with this stop either happened before it or sees the
    // client stopped.
    running = false;
    // The link's threads may be waiting for a stop from our own thread's caller: never wait here
    // while holding the lock, and never wait for the thread we run on.
    ipn_client->stop(true);
    worker.request_stop();
    // Released before waiting, so a hook that calls run or stop meanwhile does not block on a
    // stopping client.
    lifecycle.unlock();
    // With no_wait, or on one of our own threads, this returns with the link and worker possibly
    // still ending; the destructor waits for them.
    if (!no_wait && !own) wait_until_stopped();
    zelto::ipn::log_link_line(STOPPED, where_stop() + "Adapter client stopped...");
}

void Client::begin_stop() { ipn_client->begin_stop(); }

bool Client::has_valid_address() const { return ipn_client->has_valid_address(); }

std::function<void()> Client::invalid_address_report() const { return ipn_client->invalid_address_report(); }

void Client::wait_until_stopped() {
    // Waiting here would wait for the thread we run on.
    if (on_own_thread()) return;
    // The link is waited for first, so no handler can queue work for the worker while it is
    // ending.
    ipn_client->wait_until_stopped();
    zelto::ipn::log_link_line(AWAITING_WORKER, where_stop() + "Awaiting Worker Thread to finish...");
    worker.wait();
}

PassDue Client::worker_pass() {
    // Marks the worker thread so order and task callbacks of this pass count as our own thread.
    const OwnThread own(this);
    return pipelines.pass();
}

std::uint64_t Client::worker_passes() const { return worker.passes(); }

// ---- Queries ----

bool Client::is_connected() const { return ipn_client->is_connected(); }
bool Client::is_operative() const { return operative.get(); }
std::string Client::get_server_comment() const { return ipn_client->get_server_comment(); }
std::string Client::get_server_os_name() const { return ipn_client->get_server_os_name(); }
std::string Client::get_server_device_name() const { return ipn_client->get_server_device_name(); }

#define ZELTO_ADAPTER_CLIENT_TEXT_GETTER(NAME) \
    std::string Client::get_##NAME() const {   \
        std::lock_guard lock(state_mutex);     \
        return NAME;                           \
    }
// Each getter copies its text under `state_mutex` and returns it by value, so the caller never
// holds a string the inbound handlers may be rewriting.
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(core_id)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(core_address)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(rest_api_address)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(ws_api_public_address)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(ws_api_private_address)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(api_key)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(api_secret)
ZELTO_ADAPTER_CLIENT_TEXT_GETTER(api_passphrase)
#undef ZELTO_ADAPTER_CLIENT_TEXT_GETTER

std::shared_ptr<zelto::Instrument> Client::current_instrument() const {
    // Returns a copy of the shared pointer: the instrument stays alive for the caller even after a
    // reset or another selection.
    std::lock_guard lock(state_mutex);
    return selected_instrument;
}

int Client::get_contract_type() const {
    // Read once, so the null check and the field read use the same instrument.
    const auto instrument = current_instrument();
    return instrument ? instrument->contract_type : 0;
}

std::uint8_t Client::get_tick_precision() const {
    // Counts the multiplications by ten until the value reaches 1: 0.005 becomes 0.05, 0.5 and 5,
    // giving 3.
    double x = tick_size.get();
    std::uint8_t n = 0;
    // Not a positive number: the loop below would never end.
    if (!(x > 0.0)) return 0;
    while (1.0 > x) {
        ++n;
        x *= 10;
    }
    return n;
}

zelto::currency::Currency<ASSET> Client::get_asset_equity_mark(const std::string& asset) const {
    // The map's mutex is not mutable, so the const method casts away const to lock it.
    auto& marks = const_cast<GuardedAmounts&>(equity_marks);
    std::lock_guard lock(marks.mutex);
    const auto at = marks.map.find(asset);
    return at == marks.map.end() ? zelto::currency::Currency<ASSET>(NaN) : at->second;
}

std::chrono::seconds Client::get_fundings_request_interval() const {
    std::lock_guard lock(state_mutex);
    return fundings_request_interval;
}

// ---- Locked views ----

zelto::ThreadSafeObject<AssetAmounts> Client::view(GuardedAmounts& amounts) {
    // The view locks the map's recursive mutex, so the thread holding a view may still call
    // is_consistent_* or get_asset_equity_mark on the same map without blocking itself.
    return zelto::ThreadSafeObject<AssetAmounts>(&amounts.mutex, &amounts.map, {});
}

// These hand out the map whether or not it is consistent; callers check is_consistent_* for that.
zelto::ThreadSafeObject<AssetAmounts> Client::consistent_equity_marks() { return view(equity_marks); }
zelto::ThreadSafeObject<AssetAmounts> Client::consistent_upl_marks() { return view(upl_marks); }
zelto::ThreadSafeObject<AssetAmounts> Client::consistent_wallets() { return view(wallets); }
zelto::ThreadSafeObject<AssetAmounts> Client::consistent_avls() { return view(avls); }

namespace {
// Reads the flag under the map's mutex, because the inbound handlers and set_to_default write it
// under that mutex.
bool consistent_of(GuardedAmounts& amounts) {
    std::lock_guard lock(amounts.mutex);
    return amounts.consistent;
}
}  // namespace

bool Client::is_consistent_equity_marks() { return consistent_of(equity_marks); }
bool Client::is_consistent_upl_marks() { return consistent_of(upl_marks); }
bool Client::is_consistent_wallets() { return consistent_of(wallets); }
bool Client::is_consistent_avls() { return consistent_of(avls); }

// ---- Commands ----

void Client::send(const zelto::ipn::Event& message) const { ipn_client->notify(message.raw_event()); }

void Client::set_fundings_request_interval(const std::chrono::seconds& interval) {
    {
        std::lock_guard lock(state_mutex);
        // Stored before sending, and outside the lock, so a greeting after a reconnection repeats
        // the value without send running under `state_mutex`.
        fundings_request_interval = interval;
    }
    send(zelto::ipn::adapters::Set_FundingsRequestInterval(interval));
}

void Client::set_moving_enabled(const bool& enabled) { send(zelto::ipn::adapters::Set_MovingEnabled(enabled)); }

void Client::set_moving_method(const zelto::MovingMethod& method) {
    send(zelto::ipn::adapters::Set_MovingMethod(method));
}

void Client::set_ticker(const std::string& ticker_) const { send(zelto::ipn::adapters::Set_Instrument(ticker_)); }

void Client::set_orderbook_channel(const std::string& channel) const {
    send(zelto::ipn::adapters::Set_OrderbookChannel(channel));
}

void Client::set_leverage(const double& leverage_) const {
    // std::to_string prints six decimals: a leverage of 5 is logged as "5.000000"; the message
    // itself carries the double.
    const std::string text = std::to_string(leverage_);
    console::log("[zelto::adapters::Client::set_leverage()] Setting leverage on adapter \"" + letter_text() +
                 "\" to \"" + text + "\"");
    zelto::journal::verbose("[zelto::adapters::Client::set_leverage()] Setting " +
                                zelto::journal::decorate_entity("Leverage", text) + " on adapter " +
                                zelto::journal::decorate_symbol(letter_text()),
                            zelto::JournalRecordTopic::GENERAL, zelto::uid(0UL), "");
    send(zelto::ipn::adapters::Set_Leverage(leverage_));
}

void Client::request_funding_history(const std::chrono::system_clock::time_point& from,
                                     const std::chrono::system_clock::time_point& to,
                                     funding_history_callback callback) {
    const zelto::uid request_id;
    {
        // One callback at a time: it receives every later reply.
        std::lock_guard lock(funding_history_mutex);
        // Stored before the request is sent, so a reply cannot arrive ahead of its callback; slot
        // 0 is overwritten by each request.
        funding_history_callbacks[0] = std::move(callback);
    }
    send(zelto::ipn::adapters::RequestFundingHistory(request_id, from, to));
}

// ---- Orders ----

void Client::place_market_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                zelto::currency::Currency<CONT> amount, bool reduce_only) {
    // The order is queued in the pipeline; the worker validates it and sends it during a pass.
    pipelines.orders.place_market_order(id, side, amount, reduce_only);
}

void Client::place_limit_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                               zelto::currency::Currency<CONT> amount, price limit, bool reduce_only) {
    pipelines.orders.place_limit_order(id, side, amount, limit, reduce_only);
}

void Client::place_post_only_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                   zelto::currency::Currency<CONT> amount, price limit, bool reduce_only) {
    pipelines.orders.place_post_only_order(id, side, amount, limit, reduce_only);
}

void Client::place_immediate_or_cancel_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                             zelto::currency::Currency<CONT> amount, price limit, bool reduce_only) {
    pipelines.orders.place_immediate_or_cancel_order(id, side, amount, limit, reduce_only);
}

void Client::place_fill_or_kill_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                      zelto::currency::Currency<CONT> amount, price limit, bool reduce_only) {
    pipelines.orders.place_fill_or_kill_order(id, side, amount, limit, reduce_only);
}

std::shared_ptr<zelto::Order> Client::get_order(const zelto::InternalOrderID& id) const {
    return pipelines.orders.get_order(id);
}

bool Client::has_order(const zelto::InternalOrderID& id) const { return pipelines.orders.has_order(id); }

void Client::add_order(std::shared_ptr<zelto::Order>& order) { pipelines.orders.add_order(order); }

zelto::ThreadSafeObject<OrderPipeline::order_list> Client::active_orders() { return pipelines.orders.active_orders(); }

void Client::hook_on_order_update(order_update_hook h) { pipelines.orders.hook_on_order_update(std::move(h)); }

void Client::cancel_order(const zelto::ExternalOrderID& external_id, const zelto::uid& request_id) {
    // Only one of the two ids is set; the other is left default-constructed for the adapter to
    // ignore.
    send(zelto::ipn::adapters::CancelOrder(zelto::InternalOrderID(), external_id, request_id));
}

void Client::cancel_order(const zelto::InternalOrderID& id, const zelto::uid& request_id) {
    send(zelto::ipn::adapters::CancelOrder(id, zelto::ExternalOrderID(), request_id));
}

void Client::cancel_all_orders() { send(zelto::ipn::adapters::CancelAllOrders()); }

void Client::close_all_positions() {
    // Read from the mirrored holder, so it reflects what the adapter last reported.
    if (emergency_mode.get()) return;
    send(zelto::ipn::adapters::CloseAllPositions());
}

// ---- Blockchain tasks ----

std::shared_ptr<zelto::blockchain::SwapTaskOnClient> Client::swap(const Pipelines::token& token_in,
                                                                  const Pipelines::token& token_out,
                                                                  const price& amount,
                                                                  Pipelines::swap_callback on_update) {
    return pipelines.swap(token_in, token_out, amount, std::move(on_update));
}

std::shared_ptr<zelto::blockchain::MintTask> Client::mint(const Pipelines::token& token0,
                                                          const Pipelines::token& token1, const price& amount0,
                                                          const price& amount1, const int& bandwidth,
                                                          Pipelines::mint_callback on_update) {
    return pipelines.mint(token0, token1, amount0, amount1, bandwidth, std::move(on_update));
}

std::shared_ptr<zelto::blockchain::RemoveTask> Client::remove(const int& position_id,
                                                              Pipelines::remove_callback on_update) {
    return pipelines.remove(position_id, std::move(on_update));
}

// ---- The pipelines' view of the client ----

bool Client::Link::is_connected() const { return client.is_connected(); }
bool Client::Link::is_operative() const { return client.is_operative(); }
bool Client::Link::is_emergency_mode() const { return client.emergency_mode.get(); }
std::string Client::Link::letter_text() const { return client.letter_text(); }
std::string Client::Link::peer() const { return client.peer(); }
// Takes a raw event directly, unlike send, which first converts an Event.
void Client::Link::notify(const std::shared_ptr<zelto::ipn::RawEvent>& message) { client.ipn_client->notify(message); }
// Lets the pipelines request a pass as soon as a new order, task or report needs one.
void Client::Link::wake_worker() { client.worker.wake(); }

// ---- Hooks ----

void Client::hook_on_connected(hook h) { connected_hooks.push_back(std::move(h)); }
void Client::hook_on_disconnected(hook h) { disconnected_hooks.push_back(std::move(h)); }
void Client::on_order_amend_succeed(amend_succeed_hook h) { amend_succeed_hooks.push_back(std::move(h)); }
void Client::on_order_amend_failed(amend_failed_hook h) { amend_failed_hooks.push_back(std::move(h)); }
void Client::hook_on_trade(trade_hook h) { trade_hooks.push_back(std::move(h)); }
void Client::hook_on_order_cancellation_request_sent(cancellation_sent_hook h) {
    cancellation_request_sent_hooks.push_back(std::move(h));
}
void Client::hook_on_order_cancellation_request_accepted(cancellation_accepted_hook h) {
    cancellation_request_accepted_hooks.push_back(std::move(h));
}
void Client::hook_on_order_cancellation_request_rejected(cancellation_rejected_hook h) {
    cancellation_request_rejected_hooks.push_back(std::move(h));
}
void Client::hook_on_funding(funding_hook h) { funding_hooks.push_back(std::move(h)); }
void Client::hook_on_order_moving_initiated(moving_initiated_hook h) { moving_initiated_hooks.push_back(std::move(h)); }
void Client::hook_on_order_moving_succeed(moving_succeed_hook h) { moving_succeed_hooks.push_back(std::move(h)); }
void Client::hook_on_order_moving_failed(moving_failed_hook h) { moving_failed_hooks.push_back(std::move(h)); }
void Client::hook_on_mam_conversion(mam_conversion_hook h) { mam_conversion_hooks.push_back(std::move(h)); }

// ---- Inbound messages ----

void Client::handle_message(const std::shared_ptr<zelto::ipn::RawEvent>& message) {
    // Marks the thread so a hook run by the dispatched handler may call stop or run without
    // waiting on itself.
    const OwnThread own(this);
    Inbound::dispatch(*this, message);
}

std::vector<std::uint16_t> Client::subscribed_topics() { return Inbound::topics(); }

void Client::report_failure(const std::string& where) const {
    // A hook fails on what the adapter sent: throttled per adapter, its texts quoted bounded.
    if (!commons::report_throttle::instance().allow(commons::peer_kind("failed adapter hook", peer()))) return;
    // Meant to be called from a catch block, since it reports the exception being handled.
    console::exception(commons::bounded_failure("zelto::adapters::Client[" + letter_text() + "]::" + where + "()"), "");
}

// A host "h" and port 9000 give "h:9000"; it keys the failure throttle per adapter.
std::string Client::peer() const { return host + ":" + std::to_string(port); }

// ---- Texts ----

std::string Client::letter_text() const { return zelto::LetterHelper::code_to_str(letter.load()); }

std::string Client::where_stop() const { return "[zelto::adapters::Client[" + letter_text() + "]::stop()] "; }

std::string Client::where_run() const { return "[zelto::adapters::Client[" + letter_text() + "]::run()] "; }

}  // namespace zelto::adapters
