#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/client_field.hpp"
#include "adapters/model/blockchain_task.hpp"
#include "adapters/model/instrument.hpp"
#include "adapters/model/order.hpp"
#include "adapters/model/order_id.hpp"
#include "adapters/model/orderbook.hpp"
#include "adapters/model/trade.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "adapters/order_pipeline.hpp"
#include "adapters/pipeline_link.hpp"
#include "adapters/pipeline_worker.hpp"
#include "adapters/pipelines.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/currency.hpp"
#include "framework/common/instance_configuration.hpp"
#include "framework/common/thread_safe_object.hpp"
#include "framework/common/uid.hpp"
#include "framework/ipn/raw_event.hpp"

namespace zelto::ipn {
class Client;
class Event;
}  // namespace zelto::ipn

namespace zelto::adapters {

// Amounts by asset name, as the adapter reports its marks, wallets and available balances.
using AssetAmounts = std::map<std::string, zelto::currency::Currency<zelto::currency::ASSET>>;
// The adapter's instruments by their "id".
using InstrumentMap = std::map<std::string, std::shared_ptr<zelto::Instrument>>;

// A per-asset map with its recursive mutex; `consistent` is true once a whole list has arrived.
// Only touched while `mutex` is held (through a locked view or get_asset_equity_mark).
struct GuardedAmounts {
    std::recursive_mutex mutex;
    AssetAmounts map;
    bool consistent = false;
};

// The client of one adapter instance: one IPN link to the adapter, the adapter's trading state
// mirrored into value holders from the messages it publishes, commands to the adapter and hooks on
// its events, and the order and blockchain-task pipelines (see OrderPipeline and TaskPipeline),
// which its worker thread drives.
//
// Threads. The creating thread constructs the client, registers hooks and holder callbacks, then
// calls `run`. The link's connection thread runs the operative hook (a core-type client's greeting,
// then the connected hooks) and the disconnected hook (`operative` false, which resets the mirrored
// state, then the disconnected hooks). The link's In Queue thread runs the inbound handlers one
// message at a time. The worker thread makes a pass over the pipelines when one is due: at once for
// a new order or task and for a report that changes one, at the first time-out among the orders and
// tasks held, and otherwise never, however long the client runs (a link's state is read only when a
// new order or task is checked, in the pass its request asks for, so a change of it asks for none).
// The thread itself is made with the first order, task or report to act on (a client that is never
// given any, as the dashboard's usually are, has none). The order callbacks and hooks, and the task
// callbacks of a pass, run on it. Any thread may query, place orders, request tasks, send commands,
// take locked views and call `stop`.
// Every member written by the client's threads and read by callers is guarded: the holders by
// their own mutex, the four per-asset maps by their recursive mutexes, the mirrored texts, the
// selected instrument and the fundings interval by `state_mutex`, the funding-history callbacks by
// `funding_history_mutex`, `letter` and `running` atomically.
//
// Lifetime. `stop(false)` and the destructor stop the link and the worker and wait for every thread
// the client started; a stop called on one of the client's own threads (a hook, a handler or a
// callback of the worker) does not wait for the thread it runs on. A `run` on one of those threads
// while the client is being started or stopped elsewhere, or on the worker thread before it has
// ended after a stop, is ignored with a log line rather than waiting. The destructor stops the link
// before anything else goes, so no hook runs on a half-destroyed client; it must not run on one of
// the client's own threads.
class Client {
public:
    using hook = std::function<void(Client*)>;
    using order_update_hook = OrderPipeline::order_update_hook;
    using amend_succeed_hook = std::function<void(Client*, const std::string&, const std::string&, const std::string&)>;
    using amend_failed_hook =
        std::function<void(Client*, const std::string&, const std::string&, const std::string&, const std::string&)>;
    using trade_hook = std::function<void(Client*, zelto::statistics::Trade)>;
    using cancellation_sent_hook = std::function<void(Client*, const zelto::uid&)>;
    using cancellation_accepted_hook =
        std::function<void(Client*, const zelto::uid&, const zelto::InternalOrderID&, const zelto::ExternalOrderID&)>;
    using cancellation_rejected_hook = std::function<void(Client*, const zelto::uid&, const std::string&)>;
    using funding_hook = std::function<void(Client*, const std::chrono::system_clock::time_point&,
                                            const zelto::currency::Currency<zelto::currency::PERCENT>&,
                                            const zelto::currency::Currency<zelto::currency::ASSET>&)>;
    using funding_history_callback = std::function<void(Client*, const std::string*)>;
    using price = zelto::currency::Currency<zelto::currency::ASSET>;
    using moving_initiated_hook =
        std::function<void(Client*, const zelto::InternalOrderID&, const price&, const price&, zelto::MovingMethod)>;
    using moving_succeed_hook = std::function<void(Client*, const zelto::InternalOrderID&, const price&, const price&)>;
    using moving_failed_hook =
        std::function<void(Client*, const zelto::InternalOrderID&, const price&, const price&, const std::string&)>;
    using mam_conversion_hook = std::function<void(Client*, const std::string&, const std::string&, const price&)>;

    Client(const zelto::application& application_type, const std::string& host, const int& port,
           std::shared_ptr<zelto::InstanceConfiguration> configuration, const zelto::Letter& letter,
           const double& unit_id, const std::string& user, const std::string& password);
    // Letter none, unit id -1.
    Client(const zelto::application& application_type, const std::string& host, const int& port,
           std::shared_ptr<zelto::InstanceConfiguration> configuration, const std::string& user,
           const std::string& password);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ---- Starting and stopping ----
    // Starts the link (it connects, greets and reconnects by itself); does nothing while running.
    void run();
    // Stops the link; unless `no_wait`, returns once its threads have ended.
    void stop(const bool& no_wait);
    void wait_until_stopped();
    // The start of the end, for a client that is to be released: its link connects no more and closes
    // its connection within the close grace (ipn::Client::begin_stop). Waits for nothing and prints
    // nothing, so it may run under its owner's lock; stop or the destructor do the rest.
    void begin_stop();
    // Whether run can start the link, and what the link prints when it cannot (ipn::Client).
    bool has_valid_address() const;
    std::function<void()> invalid_address_report() const;

    // ---- Queries ----
    // "<host>:<port>" of the adapter: names it in the reports its input causes.
    std::string peer() const;
    bool is_connected() const;
    bool is_operative() const;
    std::string get_server_comment() const;
    std::string get_server_os_name() const;
    std::string get_server_device_name() const;
    std::string get_core_id() const;
    std::string get_core_address() const;
    std::string get_rest_api_address() const;
    std::string get_ws_api_public_address() const;
    std::string get_ws_api_private_address() const;
    // The exchange credentials: for the caller's own use, never to be printed or relayed.
    std::string get_api_key() const;
    std::string get_api_secret() const;
    std::string get_api_passphrase() const;
    std::shared_ptr<zelto::Instrument> current_instrument() const;
    // The selected instrument's contract type, 0 when none is selected.
    int get_contract_type() const;
    // The decimal places of `tick_size`: 0.01 gives 2, 1 and above give 0; 0 for a tick size that is
    // not a positive number (zero, negative, NaN).
    std::uint8_t get_tick_precision() const;
    // The equity mark of `asset`, NaN when the adapter reported none.
    zelto::currency::Currency<zelto::currency::ASSET> get_asset_equity_mark(const std::string& asset) const;
    std::chrono::seconds get_fundings_request_interval() const;

    // ---- Locked views: each holds its map's mutex while it lives ----
    zelto::ThreadSafeObject<AssetAmounts> consistent_equity_marks();
    zelto::ThreadSafeObject<AssetAmounts> consistent_upl_marks();
    zelto::ThreadSafeObject<AssetAmounts> consistent_wallets();
    zelto::ThreadSafeObject<AssetAmounts> consistent_avls();
    // Whether a whole list of the map has arrived since the last reset (read under the map's mutex).
    bool is_consistent_equity_marks();
    bool is_consistent_upl_marks();
    bool is_consistent_wallets();
    bool is_consistent_avls();

    // ---- Commands: queued on the link while it is connected, dropped otherwise ----
    // The interval is kept too: a core-type client sends it in every greeting.
    void set_fundings_request_interval(const std::chrono::seconds& interval);
    void set_moving_enabled(const bool& enabled);
    void set_moving_method(const zelto::MovingMethod& method);
    void set_ticker(const std::string& ticker) const;
    void set_orderbook_channel(const std::string& channel) const;
    void set_leverage(const double& leverage) const;
    // Asks for the funding payments from `from` to `to`. `callback` replaces the one stored by an
    // earlier request and receives every later funding-history reply.
    void request_funding_history(const std::chrono::system_clock::time_point& from,
                                 const std::chrono::system_clock::time_point& to, funding_history_callback callback);

    // ---- Hooks: register before `run`; each runs with this client, in registration order ----
    void hook_on_connected(hook h);
    void hook_on_disconnected(hook h);
    void on_order_amend_succeed(amend_succeed_hook h);
    void on_order_amend_failed(amend_failed_hook h);
    void hook_on_trade(trade_hook h);
    void hook_on_order_cancellation_request_sent(cancellation_sent_hook h);
    void hook_on_order_cancellation_request_accepted(cancellation_accepted_hook h);
    void hook_on_order_cancellation_request_rejected(cancellation_rejected_hook h);
    void hook_on_funding(funding_hook h);
    void hook_on_order_moving_initiated(moving_initiated_hook h);
    void hook_on_order_moving_succeed(moving_succeed_hook h);
    void hook_on_order_moving_failed(moving_failed_hook h);
    void hook_on_mam_conversion(mam_conversion_hook h);

    // ---- Orders: queued here, validated and sent by the worker (see OrderPipeline) ----
    static constexpr auto ADAPTER_ORDER_RECEIVE_CONFIRMATION_TIMEOUT =
        OrderPipeline::ADAPTER_ORDER_RECEIVE_CONFIRMATION_TIMEOUT;
    static constexpr auto COMPLETED_ORDER_ARCHIVING_TIMEOUT = OrderPipeline::COMPLETED_ORDER_ARCHIVING_TIMEOUT;
    static constexpr auto COMPLETED_ORDER_ERASING_TIMEOUT = OrderPipeline::COMPLETED_ORDER_ERASING_TIMEOUT;
    // Each queues a NEW order; an id already in the orders list throws a zelto::exception.
    void place_market_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                            zelto::currency::Currency<zelto::currency::CONT> amount, bool reduce_only);
    void place_limit_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                           zelto::currency::Currency<zelto::currency::CONT> amount, price limit, bool reduce_only);
    void place_post_only_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                               zelto::currency::Currency<zelto::currency::CONT> amount, price limit, bool reduce_only);
    void place_immediate_or_cancel_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                         zelto::currency::Currency<zelto::currency::CONT> amount, price limit,
                                         bool reduce_only);
    void place_fill_or_kill_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                  zelto::currency::Currency<zelto::currency::CONT> amount, price limit,
                                  bool reduce_only);
    std::shared_ptr<zelto::Order> get_order(const zelto::InternalOrderID& id) const;
    bool has_order(const zelto::InternalOrderID& id) const;
    // An order in whatever state it has; an empty pointer or a known id throws a zelto::exception.
    void add_order(std::shared_ptr<zelto::Order>& order);
    zelto::ThreadSafeObject<OrderPipeline::order_list> active_orders();
    // Before `run`: called on the worker thread for every order a pass changed.
    void hook_on_order_update(order_update_hook h);
    // Sent at once (dropped while the link is down); they leave the orders list alone. An id that
    // holds a message separator throws.
    void cancel_order(const zelto::ExternalOrderID& external_id, const zelto::uid& request_id);
    void cancel_order(const zelto::InternalOrderID& id, const zelto::uid& request_id);
    void cancel_all_orders();
    // Sends nothing while `emergency_mode` is true.
    void close_all_positions();

    // ---- Blockchain tasks: queued here, validated and sent by the worker (see TaskPipeline) ----
    static constexpr auto ADAPTER_SWAP_TASK_RECEIVE_CONFIRMATION_TIMEOUT =
        TaskPipeline<zelto::blockchain::SwapTaskOnClient>::RECEIVE_CONFIRMATION_TIMEOUT;
    static constexpr auto ADAPTER_MINT_TASK_RECEIVE_CONFIRMATION_TIMEOUT =
        TaskPipeline<zelto::blockchain::MintTask>::RECEIVE_CONFIRMATION_TIMEOUT;
    static constexpr auto ADAPTER_REMOVE_TASK_RECEIVE_CONFIRMATION_TIMEOUT =
        TaskPipeline<zelto::blockchain::RemoveTask>::RECEIVE_CONFIRMATION_TIMEOUT;
    std::shared_ptr<zelto::blockchain::SwapTaskOnClient> swap(const Pipelines::token& token_in,
                                                              const Pipelines::token& token_out, const price& amount,
                                                              Pipelines::swap_callback on_update);
    std::shared_ptr<zelto::blockchain::MintTask> mint(const Pipelines::token& token0, const Pipelines::token& token1,
                                                      const price& amount0, const price& amount1, const int& bandwidth,
                                                      Pipelines::mint_callback on_update);
    std::shared_ptr<zelto::blockchain::RemoveTask> remove(const int& position_id, Pipelines::remove_callback on_update);

    // Runs the inbound handler of the message's topic, as the link does on its In Queue thread. A
    // message that does not read is reported once on the console and changes nothing; a topic without
    // a handler is ignored. Also for a client that is not run (tests, fuzzing).
    void handle_message(const std::shared_ptr<zelto::ipn::RawEvent>& message);
    // The topics the client subscribes to, in subscription order.
    static std::vector<std::uint16_t> subscribed_topics();
    // The passes its worker has begun since the client was made: none while nothing is due.
    std::uint64_t worker_passes() const;

private:
    std::atomic<bool> running{false};
    const zelto::application application_type;
    const std::shared_ptr<zelto::InstanceConfiguration> configuration;
    std::shared_ptr<zelto::ipn::Client> ipn_client;
    const double unit_id;
    const std::string host;
    const int port;
    const std::string user;
    const std::string password;

    mutable std::mutex state_mutex;  // guards the members down to `selected_instrument`
    std::string core_id;
    std::string core_address;
    std::string api_key;
    std::string api_secret;
    std::string api_passphrase;
    std::string rest_api_address;
    std::string ws_api_public_address;
    std::string ws_api_private_address;
    std::chrono::seconds fundings_request_interval{-1};  // below 0: not set
    std::shared_ptr<zelto::Instrument> selected_instrument;

    std::mutex lifecycle_mutex;  // serialises run and stop

    GuardedAmounts equity_marks;
    GuardedAmounts upl_marks;
    GuardedAmounts wallets;
    GuardedAmounts avls;

    std::vector<hook> connected_hooks;
    std::vector<hook> disconnected_hooks;
    std::vector<amend_succeed_hook> amend_succeed_hooks;
    std::vector<amend_failed_hook> amend_failed_hooks;
    std::vector<trade_hook> trade_hooks;
    std::vector<cancellation_sent_hook> cancellation_request_sent_hooks;
    std::vector<cancellation_accepted_hook> cancellation_request_accepted_hooks;
    std::vector<cancellation_rejected_hook> cancellation_request_rejected_hooks;
    std::vector<funding_hook> funding_hooks;
    mutable std::mutex funding_history_mutex;  // guards funding_history_callbacks
    std::map<std::uint64_t, funding_history_callback> funding_history_callbacks;
    std::vector<moving_initiated_hook> moving_initiated_hooks;
    std::vector<moving_succeed_hook> moving_succeed_hooks;
    std::vector<moving_failed_hook> moving_failed_hooks;
    std::vector<mam_conversion_hook> mam_conversion_hooks;

public:
    std::atomic<zelto::Letter> letter{zelto::Letter::NONE};

    // ---- The mirrored values, with their initial values ----
    ClientField<double> adapter_unit_id;
    ClientField<bool> operative;
    ClientField<zelto::Exchange> exchange;
    ClientField<std::string> account;
    ClientField<std::string> ticker;
    ClientField<InstrumentMap> instruments;
    ClientField<bool> moving_enabled;
    ClientField<zelto::MovingMethod> moving_method;
    ClientField<std::string> orderbook_channel;
    ClientField<std::map<std::string, std::string>> orderbook_channels;
    ClientField<bool> emergency_mode;
    ClientField<zelto::Orderbook> orderbook;
    ClientField<zelto::currency::Currency<zelto::currency::CONT>> position;
    ClientField<int> position_token_id;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> position_amount0;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> position_amount1;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> position_fee0;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> position_fee1;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> cv;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> cs;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> withdrawable_margin;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> wallet;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> upl_best;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> upl_mark;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> equity_mark;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> avl;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> entry_price;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> liquidation_price;
    ClientField<double> tick_size;
    ClientField<double> lot_size;
    ClientField<double> leverage;
    ClientField<double> max_leverage;
    ClientField<double> max_price;
    ClientField<double> min_price;
    ClientField<double> index_price;
    ClientField<double> last_price;
    ClientField<double> mark_price;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> max_buy_order_quantity;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> max_sell_order_quantity;
    ClientField<zelto::currency::Currency<zelto::currency::PERCENT>> first_funding_rate;
    ClientField<zelto::currency::Currency<zelto::currency::PERCENT>> second_funding_rate;
    ClientField<double> opened_positions_quantity;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> available_margin;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> margin_balance;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> locked_margin;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> bxbt;
    ClientField<zelto::currency::Currency<zelto::currency::PERCENT>> maintenance_margin_ratio;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> frozen_margin;
    ClientField<zelto::currency::Currency<zelto::currency::USD>> adjusted_equity;
    ClientField<double> margin_ratio;
    ClientField<zelto::currency::Currency<zelto::currency::ASSET>> base_fee_per_gas;

private:
    // What the pipelines see of this client: its link and the holders their validation reads.
    class Link : public PipelineLink {
    public:
        explicit Link(Client& owner) : client(owner) {}
        bool is_connected() const override;
        bool is_operative() const override;
        bool is_emergency_mode() const override;
        std::string letter_text() const override;
        std::string peer() const override;
        void notify(const std::shared_ptr<zelto::ipn::RawEvent>& message) override;
        void wake_worker() override;

    private:
        Client& client;
    };

    Link link{*this};
    Pipelines pipelines{link, this};
    // Declared last: it runs passes over everything above until the client is stopped.
    PipelineWorker worker{[this] { return worker_pass(); }};

    PassDue worker_pass();
    friend struct Inbound;
    friend struct InboundHandlers;

    void init();
    // Run by the link when the adapter has completed the handshake, and when the link has closed.
    void on_link_operative();
    void on_link_disconnected();
    // Back to the initial values, except the values that outlive an inoperative adapter.
    void set_to_default();
    void send(const zelto::ipn::Event& message) const;
    std::string letter_text() const;
    // "[zelto::adapters::Client[" + letter + "]::stop()] "
    std::string where_stop() const;
    // "[zelto::adapters::Client[" + letter + "]::run()] "
    std::string where_run() const;
    // Whether the calling thread is running one of this client's hooks or handlers.
    bool on_own_thread() const;

    // Runs each function of `hooks` with this client and `args`; one that throws is reported and
    // the next one runs.
    template <typename List, typename... Args>
    void call_hooks(const List& hooks, const char* where, const Args&... args) {
        for (const auto& function : hooks) {
            try {
                function(this, args...);
            } catch (...) {
                report_failure(where);
            }
        }
    }
    // Reports the exception being handled with the console's exception block, located at `where`,
    // its texts quoted bounded and printable; throttled per adapter.
    void report_failure(const std::string& where) const;

    static zelto::ThreadSafeObject<AssetAmounts> view(GuardedAmounts& amounts);
};

}  // namespace zelto::adapters
