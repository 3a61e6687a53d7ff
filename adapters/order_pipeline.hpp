#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/model/order.hpp"
#include "adapters/model/order_id.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "adapters/pass_due.hpp"
#include "adapters/pipeline_link.hpp"
#include "framework/common/currency.hpp"
#include "framework/common/thread_safe_object.hpp"

namespace zelto::adapters {

class Client;

// The adapter client's order pipeline. A place operation queues a NEW order and sends nothing; each
// pass of the worker validates new orders, sends them to the adapter as PlaceOrder, rejects those
// the adapter does not acknowledge within 60 s, turns the adapter's reports into final states,
// archives finished orders after 60 s and forgets them 24 h after they ended. After each pass the
// orders that changed get their own callback and the order-update hooks, once each.
//
// The adapter's reports (accepted, rejected, order info, gone, cancelled) come from the link's In
// Queue thread and change the orders directly; the next pass sees the change. Reports for ids that
// are not in the list are ignored, except an order info, which adopts the order it carries. A report
// that would end an order that has ended already changes nothing and gives one warning; so does,
// besides its usual effect, a report that comes after the order was rejected for want of an
// acknowledgement.
//
// Passes are made when there is something to do: each new order (placed, added or adopted) and each
// report that changes an order wakes the worker (the link's `wake_worker`), and each pass says when
// the next is due for the time-outs of the orders it leaves behind. A report that changes nothing
// (an unknown id, one ignored with a warning, an order gone) wakes nobody.
//
// Orders are found by id through `index`, beside the list, so a lookup, a report and an adoption
// cost the same whatever the number of orders held; the list keeps the order of insertion for the
// pass. An order's id must not change while the order is in the list. The client adopts orders only
// while it holds fewer than `max_orders`; beyond, an order info for an unknown id is refused with a
// warning, which the process-wide report throttle holds to a few a second per adapter. The client's
// own orders (placed or added) count towards the bound but are never refused, and nothing held is
// dropped for the bound.
//
// Threads and locks. `orders_mutex` (recursive) guards `orders`, `index`, `max_orders` and every
// order in the list: the place operations and queries, the report handlers and the transitions of a
// pass hold it; the callbacks run after it is released, so they may place orders or query.
// `active_orders_mutex` guards `active_order_list`, held by each `active_orders()` view. Hooks are
// registered before the worker starts.
class OrderPipeline {
public:
    using order_ptr = std::shared_ptr<zelto::Order>;
    using order_list = std::vector<order_ptr>;
    using order_update_hook = std::function<void(Client*, const order_ptr&)>;
    using contracts = zelto::currency::Currency<zelto::currency::CONT>;
    using asset = zelto::currency::Currency<zelto::currency::ASSET>;

    // A limit has passed when now >= its base time + the limit.
    static constexpr std::chrono::nanoseconds ADAPTER_ORDER_RECEIVE_CONFIRMATION_TIMEOUT{60'000'000'000};
    static constexpr std::chrono::nanoseconds COMPLETED_ORDER_ARCHIVING_TIMEOUT{60'000'000'000};
    static constexpr std::chrono::nanoseconds COMPLETED_ORDER_ERASING_TIMEOUT{86'400'000'000'000};
    // How many orders the client may hold before it refuses to adopt the adapter's.
    static constexpr std::size_t DEFAULT_MAX_ORDERS = 10'000;

    // `client` is what the order-update hooks receive (none in tests).
    OrderPipeline(PipelineLink& link, Client* client);
    OrderPipeline(const OrderPipeline&) = delete;
    OrderPipeline& operator=(const OrderPipeline&) = delete;

    // ---- Placing: each queues a NEW order placed by the client; an id already in the list (in any
    // state, until it is erased) is refused with a zelto::exception and nothing is queued ----
    void place_market_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side, contracts amount,
                            bool reduce_only);
    void place_limit_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side, contracts amount,
                           asset price, bool reduce_only);
    void place_post_only_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side, contracts amount,
                               asset price, bool reduce_only);
    void place_immediate_or_cancel_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                         contracts amount, asset price, bool reduce_only);
    void place_fill_or_kill_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side, contracts amount,
                                  asset price, bool reduce_only);

    // ---- Queries ----
    // The order with this id, or none.
    order_ptr get_order(const zelto::InternalOrderID& id) const;
    bool has_order(const zelto::InternalOrderID& id) const;
    // Appends an order in whatever state it has. An empty pointer or an id already in the list is
    // refused with a zelto::exception.
    void add_order(order_ptr& order);
    // A locked view of the second order list, which only the order-gone report prunes.
    zelto::ThreadSafeObject<order_list> active_orders();
    // The number of orders in the list.
    std::size_t size() const;
    // The bound on adoption (DEFAULT_MAX_ORDERS until set); lowering it drops nothing already held.
    void set_max_orders(std::size_t bound);

    // Registers a hook that every pass calls for each order it changed. Before the worker starts.
    void hook_on_order_update(order_update_hook hook);

    // ---- The adapter's reports (In Queue thread) ----
    void on_order_accepted(const zelto::InternalOrderID& id, const zelto::ExternalOrderID& external_id);
    void on_order_rejected(const zelto::InternalOrderID& id, zelto::OrderRejectionReason reason,
                           const std::string& note);
    void on_order_info(const zelto::Order& info);
    void on_order_gone(const zelto::Order& info);
    void on_order_cancelled(const zelto::InternalOrderID& id, contracts filled, asset fill_price,
                            zelto::MarketRole role, asset fee, asset rpl, zelto::OrderCancellationReason reason,
                            const std::string& note);

    // ---- The worker ----
    // The orders section of one pass, "now" read once from zelto::clock: the transitions under the
    // lock, then the erasing, then the callbacks. An exception in one order or one callback is
    // reported and the rest go on. Returns when a pass is next due for the orders left: the first
    // time-out among them (acknowledgement, archiving, erasing), that pass's "now" for an order that
    // a failure held back, none while every order waits for a report.
    PassDue pass();

private:
    // The orders a pass changed, each once, in the order of their addresses.
    using changed_set = std::set<order_ptr>;

    void place(const zelto::InternalOrderID& id, zelto::OrderType type, const zelto::OrderSide& side, contracts amount,
               const asset* price, bool reduce_only);
    // Under `orders_mutex`.
    order_ptr find(const zelto::InternalOrderID& id) const;
    // Appends to the list and the index and wakes the worker; the id must not be in the list. Under
    // `orders_mutex`.
    void insert(order_ptr order);
    // Takes the erasable orders out of the list and the index. Under `orders_mutex`.
    void erase_expired(std::chrono::system_clock::time_point now);
    // The throttled warning about an order info that was not adopted. Under `orders_mutex`.
    void refuse_adoption(const zelto::Order& info) const;
    void step(const order_ptr& order, std::chrono::system_clock::time_point now, const std::string& letter,
              changed_set& changed);
    void validate(zelto::Order& order);
    void send(const order_ptr& order, std::chrono::system_clock::time_point now);
    void call_back(const order_ptr& order);
    // The warning about a report for an order that has ended.
    void warn(const zelto::Order& order, const std::string& report, const std::string& outcome) const;

    PipelineLink& link;
    Client* const client;
    mutable std::recursive_mutex orders_mutex;
    order_list orders;
    std::unordered_map<zelto::InternalOrderID, order_ptr> index;  // every order of `orders` by its id
    std::size_t max_orders = DEFAULT_MAX_ORDERS;
    std::recursive_mutex active_orders_mutex;
    order_list active_order_list;
    std::vector<order_update_hook> order_update_hooks;
};

}  // namespace zelto::adapters
