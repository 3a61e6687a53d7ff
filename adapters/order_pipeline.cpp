/*
 * Implements the order pipeline around one list of orders and an id index, both guarded by
 * `orders_mutex`. Place operations, `add_order` and adopting order infos insert into both and wake
 * the worker, while report handlers change the orders in place. `pass` runs `step` on each order
 * to validate, send, time out, finish and archive it, collecting the changed orders in a set. It
 * then erases expired orders and, only after the lock is released, runs each changed order's own
 * callback and the registered hooks. `due_of` gives each order's next due time, and `pass` returns
 * the earliest of them.
 */
#include "adapters/order_pipeline.hpp"

#include <exception>

#include "adapters/catalogue/outbound_messages.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/exception.hpp"
#include "framework/journal/journal.hpp"

namespace zelto::adapters {

namespace {

using zelto::OrderRejectionReason;
using zelto::OrderState;
using J = zelto::journal;

// Where the orders section reports from, and the prefix of its texts.
const std::string LOCATION = "zelto::adapters::Client::run()::orders_automaton";
const std::string P = "[" + LOCATION + "] ";

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Names each OrderResult. A code outside the enumeration, which is kept as received because the
// type is 32 bits wide, falls out of the switch and is printed as its number: 7 gives "7".
std::string result_text(zelto::OrderResult result) {
    switch (result) {
        case zelto::OrderResult::NONE: return "NONE";
        case zelto::OrderResult::FILLED: return "FILLED";
        case zelto::OrderResult::CANCELLED: return "CANCELLED";
        case zelto::OrderResult::REJECTED: return "REJECTED";
    }
    return std::to_string(static_cast<int>(result));
}

// When a pass next acts on `o` of its own accord, seen at the end of a pass at `now`: at the end of
// the order's time-out; at `now` when a failure held back a step the pass would have made; none
// while it waits for a report, or when this pass erases it.
PassDue due_of(const zelto::Order& o, std::chrono::system_clock::time_point now) {
    using Limits = OrderPipeline;
    // `step` moves orders on from these states within the same pass, and report handlers cannot
    // run while the pass holds the lock. So meeting one here means `step` threw before advancing
    // the order, and the next pass is due at once.
    switch (o.state) {
        case OrderState::NEW:
        case OrderState::VALIDATED:
        case OrderState::REJECTED:
        case OrderState::ACCEPTED:
        case OrderState::FILLED:
        case OrderState::CANCELLED: return now;
        default: break;
    }
    // `step` clears the modified flag at its end, so a flag still set means `step` threw before
    // reaching that point.
    if (o.is_modified()) return now;
    // An order sent at t is due at t + 60 s, when `step` rejects it for want of an
    // acknowledgement.
    if (o.state == OrderState::SENT) return limit_end(o.sent_at, Limits::ADAPTER_ORDER_RECEIVE_CONFIRMATION_TIMEOUT);
    // An order finished at t is archived by the first pass at or after t + 60 s.
    if (o.state == OrderState::DONE) return limit_end(o.updated_at, Limits::COMPLETED_ORDER_ARCHIVING_TIMEOUT);
    if (o.state == OrderState::ARCHIVED) {
        // When the erasing time is not later than `now`, `erase_expired` removes the order later
        // in this same pass with the same `now`, so it needs no due time.
        const auto erased = limit_end(o.updated_at, Limits::COMPLETED_ORDER_ERASING_TIMEOUT);
        if (erased > now) return erased;
    }
    // OPEN, NONE and unknown states only wait for a report.
    return std::nullopt;
}

// Rejected by this pipeline because the adapter never acknowledged it.
bool timed_out(const zelto::Order& order) {
    // The report handlers call this before applying a report, so they can warn when the adapter
    // answers after the pipeline gave up on the order.
    return order.result == zelto::OrderResult::REJECTED && order.rejection_reason == OrderRejectionReason::TIMEOUT;
}

// The note part of the rejected and cancelled texts.
std::string console_note(const std::string& note) { return note.empty() ? "" : " and note " + in_quotes(note); }
// The note is left out entirely when it is empty, so the texts never show an empty Note entity.
std::string journal_note(const std::string& note) {
    return note.empty() ? "" : " and " + J::decorate_entity("Note", note);
}

// Runs before validation, so an order that validation rejects still gets its type, side, amount
// and price logged.
void new_order_texts(const zelto::Order& o, const std::string& letter) {
    const std::string type = zelto::OrderTypeHelper::code_to_str(o.type);
    const std::string side = zelto::OrderSideHelper::code_to_str(o.side);
    const std::string amount = o.amount.as_string(true);
    const std::string price = o.price.as_string(true);
    const std::string reduce_only = o.reduce_only ? "YES" : "NO";
    pipeline_log(P + "A new order " + in_quotes(o.id) + " is processing on adapter " + letter + ":" + " Type: " + type +
                 " Side: " + side + " Amount: " + amount + " Price: " + price + " Reduce Only: " + reduce_only);
    pipeline_journal(P + "A new order " + J::decorate_entity("Int.ID", o.id) + " is processing on adapter " +
                     J::decorate_symbol(letter) + J::decorate_entity("Type", type) + J::decorate_entity("Side", side) +
                     J::decorate_entity("Amount", amount) + J::decorate_entity("Price", price) +
                     J::decorate_entity("Reduce Only", reduce_only));
}

void sending_texts(const zelto::Order& o) {
    pipeline_log(P + "Sending order " + in_quotes(o.id) + " to adapter");
    pipeline_journal(P + "Sending order " + J::decorate_entity("Int.ID", o.id) + " to adapter");
}

void rejected_texts(const zelto::Order& o, const std::string& letter) {
    const std::string reason = zelto::OrderRejectionReasonHelper::code_to_str(o.rejection_reason);
    pipeline_log(P + "Order " + in_quotes(o.id) + " is REJECTED with reason " + in_quotes(reason) +
                 console_note(o.note));
    pipeline_journal(P + "Order " + J::decorate_entity("Int.ID", o.id) + " on adapter " + J::decorate_symbol(letter) +
                     " is " + J::decorate_negative("REJECTED") + " with " + J::decorate_entity("Reason", reason) +
                     journal_note(o.note));
}

void accepted_texts(const zelto::Order& o, const std::string& letter) {
    pipeline_log(P + "Order " + in_quotes(o.id) + " on adapter " + letter + " is ACCEPTED");
    pipeline_journal(P + "Order " + J::decorate_entity("Int.ID", o.id) + " on adapter " + J::decorate_symbol(letter) +
                     " is " + J::decorate_positive("ACCEPTED"));
}

// Called only after `mark_done`, so the order is already DONE if writing the texts throws.
void filled_texts(const zelto::Order& o, const std::string& letter) {
    const std::string filled = o.filled_amount.as_string(true);
    const std::string average = o.avg_price.as_string(true);
    const std::string fee = o.fee.as_string(true);
    const std::string rpl = o.rpl.as_string(true);
    const std::string role = zelto::MarketRoleHelper::to_string(o.market_role);
    pipeline_journal(P + "Order " + J::decorate_entity("Int.ID", o.id) + " on adapter " + J::decorate_symbol(letter) +
                     " is " + J::decorate_positive("FILLED") + J::decorate_entity("Filled Amount", filled) +
                     J::decorate_entity("AVG Price", average) + J::decorate_entity("Fee", fee) +
                     J::decorate_entity("RPL", rpl) + J::decorate_entity("Market Role", role));
    pipeline_log(P + "Order " + in_quotes(o.id) + " on adapter " + letter + " is FILLED:" + " Filled Amount: " +
                 filled + " AVG Price: " + average + " Fee: " + fee + " RPL: " + rpl + " Market Role: " + role);
}

void cancelled_texts(const zelto::Order& o, const std::string& letter) {
    const std::string reason = zelto::OrderCancellationReasonHelper::code_to_str(o.cancellation_reason);
    pipeline_log(P + "Order " + in_quotes(o.id) + " is CANCELLED with reason " + in_quotes(reason) +
                 console_note(o.note));
    pipeline_journal(P + "Order " + J::decorate_entity("Int.ID", o.id) + " on adapter " + J::decorate_symbol(letter) +
                     " is " + J::decorate_negative("CANCELLED") + " with " + J::decorate_entity("Reason", reason) +
                     journal_note(o.note));
}

}  // namespace

// `link` is held by reference and must outlive the pipeline.
OrderPipeline::OrderPipeline(PipelineLink& link_, Client* client_) : link(link_), client(client_) {}

// ---- Placing ----

void OrderPipeline::place(const zelto::InternalOrderID& id, zelto::OrderType type, const zelto::OrderSide& side,
                          contracts amount, const asset* price, bool reduce_only) {
    // The lock covers both the duplicate check and the insert, so two threads placing the same id
    // cannot both succeed. The mutex is recursive because `has_order` locks it again.
    std::lock_guard lock(orders_mutex);
    if (has_order(id))
        throw zelto::exception("Order with Int.ID " + in_quotes(id) + " is already exists in orders list", "");
    auto order = std::make_shared<zelto::Order>();
    order->id = id;
    order->type = type;
    order->amount = amount.value;
    // Market orders pass no price, and their price is left as the order was constructed.
    if (price) order->set_price(*price);
    order->side = side;
    order->reduce_only = reduce_only;
    order->state = OrderState::NEW;
    order->placed_by_client = true;
    // Nothing is sent here; the worker woken by `insert` validates and sends the order on its next
    // pass.
    insert(std::move(order));
}

void OrderPipeline::place_market_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side, contracts amount,
                                       bool reduce_only) {
    place(id, zelto::OrderType::MARKET, side, amount, nullptr, reduce_only);
}

void OrderPipeline::place_limit_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side, contracts amount,
                                      asset price, bool reduce_only) {
    place(id, zelto::OrderType::LIMIT, side, amount, &price, reduce_only);
}

void OrderPipeline::place_post_only_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                          contracts amount, asset price, bool reduce_only) {
    place(id, zelto::OrderType::POST_ONLY, side, amount, &price, reduce_only);
}

void OrderPipeline::place_immediate_or_cancel_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                                    contracts amount, asset price, bool reduce_only) {
    place(id, zelto::OrderType::IOC, side, amount, &price, reduce_only);
}

void OrderPipeline::place_fill_or_kill_order(const zelto::InternalOrderID& id, const zelto::OrderSide& side,
                                             contracts amount, asset price, bool reduce_only) {
    place(id, zelto::OrderType::FOK, side, amount, &price, reduce_only);
}

// ---- Queries ----

OrderPipeline::order_ptr OrderPipeline::find(const zelto::InternalOrderID& id) const {
    // Takes an average constant time through the unordered map; the caller holds `orders_mutex`.
    const auto at = index.find(id);
    return at == index.end() ? nullptr : at->second;
}

void OrderPipeline::insert(order_ptr order) {
    // The list is appended first, and a failing index insert undoes the append. A failing
    // `push_back` leaves both containers untouched.
    orders.push_back(order);
    try {
        index.emplace(order->id, std::move(order));
    } catch (...) {
        orders.pop_back();  // in both or in neither
        throw;
    }
    // The worker is woken only once the order is in both containers.
    link.wake_worker();
}

void OrderPipeline::erase_expired(std::chrono::system_clock::time_point now) {
    // `erase_if` keeps the survivors in insertion order, and the predicate drops the index entry
    // too, so the list and the index stay matched. An order that ended at t goes at the first pass
    // at or after t + 24 h.
    std::erase_if(orders, [&](const order_ptr& o) {
        if (o->state != OrderState::ARCHIVED || now < o->updated_at + COMPLETED_ORDER_ERASING_TIMEOUT) return false;
        index.erase(o->id);
        return true;
    });
}

// The returned shared pointer keeps the order alive after it is erased from the list.
OrderPipeline::order_ptr OrderPipeline::get_order(const zelto::InternalOrderID& id) const {
    std::lock_guard lock(orders_mutex);
    return find(id);
}

bool OrderPipeline::has_order(const zelto::InternalOrderID& id) const { return get_order(id) != nullptr; }

// The empty check comes before locking. The order keeps its given state: a NEW one is validated
// and sent like a placed one, while an OPEN one just waits for reports.
void OrderPipeline::add_order(order_ptr& order) {
    if (!order) throw zelto::exception("An empty order cannot be added to the orders list", "");
    std::lock_guard lock(orders_mutex);
    if (has_order(order->id))
        throw zelto::exception("Order with Int.ID " + in_quotes(order->id) + " is already exists in orders list", "");
    insert(order);
}

// Guarded by `active_orders_mutex`, not `orders_mutex`, so this view never blocks the pass or the
// report handlers.
zelto::ThreadSafeObject<OrderPipeline::order_list> OrderPipeline::active_orders() {
    return zelto::ThreadSafeObject<order_list>(&active_orders_mutex, &active_order_list, {});
}

std::size_t OrderPipeline::size() const {
    std::lock_guard lock(orders_mutex);
    return orders.size();
}

void OrderPipeline::set_max_orders(std::size_t bound) {
    std::lock_guard lock(orders_mutex);
    max_orders = bound;
}

// Takes no lock; `call_back` reads the hooks without one, so registering is only safe before the
// worker runs.
void OrderPipeline::hook_on_order_update(order_update_hook hook) { order_update_hooks.push_back(std::move(hook)); }

// ---- The adapter's reports ----

void OrderPipeline::warn(const zelto::Order& order, const std::string& report, const std::string& outcome) const {
    pipeline_warning(link, "[zelto::adapters::Client::" + report + "] Order " + in_quotes(order.id) + " on adapter " +
                               link.letter_text() + " " + outcome);
}

// Called with `orders_mutex` held, so the size in the text is the one the refusal was based on.
void OrderPipeline::refuse_adoption(const zelto::Order& info) const {
    pipeline_warning(link, "orders not adopted",
                     "[zelto::adapters::Client::Broadcast_OrderInfo] Order " + in_quotes(info.id) + " on adapter " +
                         link.letter_text() + " is not adopted: the client holds " + std::to_string(orders.size()) +
                         " orders and adopts none beyond " + std::to_string(max_orders));
}

void OrderPipeline::on_order_accepted(const zelto::InternalOrderID& id, const zelto::ExternalOrderID& external_id) {
    std::lock_guard lock(orders_mutex);
    const auto order = find(id);
    if (!order) return;
    // Checked before `mark_accepted` changes the order, so the warning reflects the time-out
    // rejection as it stood.
    const bool late = timed_out(*order);
    order->mark_accepted(external_id);
    // Unlike the rejected and cancelled reports, there is no result check here: the acceptance is
    // applied in any state, and only a time-out rejection draws a warning.
    link.wake_worker();
    if (late)
        warn(*order, "Broadcast_OrderAccepted",
             "is ACCEPTED by the adapter after its acknowledgement time-out; its result stays REJECTED");
}

void OrderPipeline::on_order_rejected(const zelto::InternalOrderID& id, zelto::OrderRejectionReason reason,
                                      const std::string& note) {
    std::lock_guard lock(orders_mutex);
    const auto order = find(id);
    if (!order) return;
    // The first final result stands. A late rejection of a FILLED order, for example, only warns.
    if (order->result != zelto::OrderResult::NONE) {
        warn(*order, "Broadcast_OrderRejected",
             "is reported REJECTED after it ended as " + result_text(order->result) + "; the report is ignored");
        return;
    }
    order->mark_rejected(reason, note);
    link.wake_worker();
}

void OrderPipeline::on_order_info(const zelto::Order& info) {
    std::lock_guard lock(orders_mutex);
    const auto order = find(info.id);
    if (!order) {
        // With the default bound, a 10,001st order info for an unknown id is refused once 10,000
        // orders are held. `place` and `add_order` never check the bound.
        if (orders.size() >= max_orders) {
            refuse_adoption(info);
            return;
        }
        // The copy starts as DONE when it carries a result, otherwise OPEN, so an adopted order is
        // never validated or sent. A DONE one is archived 60 s after its copied `updated_at`.
        auto adopted = std::make_shared<zelto::Order>(info);
        adopted->state = info.result != zelto::OrderResult::NONE ? OrderState::DONE : OrderState::OPEN;
        insert(std::move(adopted));
        return;
    }
    if (order->result != zelto::OrderResult::NONE && info.result == zelto::OrderResult::NONE) {
        // A report from before the end: its figures would undo the final ones.
        warn(*order, "Broadcast_OrderInfo",
             "is reported with no result after it ended as " + result_text(order->result) + "; the report is ignored");
        return;
    }
    const bool late = timed_out(*order);
    // Execution data is taken even for an order that has ended, as long as the report carries a
    // result. A FILLED order reported FILLED again gets fresh figures and keeps its state.
    order->update_exec_data(info);
    if (order->result == zelto::OrderResult::NONE) {
        // For example, an OPEN order reported FILLED becomes FILLED with the result FILLED, and
        // the next pass makes it DONE and writes its texts. A report with no result leaves the
        // state alone.
        const auto state = info.result == zelto::OrderResult::FILLED      ? OrderState::FILLED
                           : info.result == zelto::OrderResult::CANCELLED ? OrderState::CANCELLED
                           : info.result == zelto::OrderResult::REJECTED  ? OrderState::REJECTED
                                                                          : OrderState::NONE;
        if (state != OrderState::NONE) {
            order->state = state;
            order->set_result(info.result);
            order->updated_at = zelto::clock::now();
        }
    }
    link.wake_worker();
    if (late)
        warn(*order, "Broadcast_OrderInfo",
             "is reported with the result " + result_text(info.result) +
                 " after its acknowledgement time-out; only its execution data is taken");
}

// Touches only the active list, matched by external id and skipping empty entries; `orders` is
// unchanged and no pass is woken. The view holds `active_orders_mutex` while it lives.
void OrderPipeline::on_order_gone(const zelto::Order& info) {
    const auto view = active_orders();
    std::erase_if(*view.object, [&](const order_ptr& o) { return o && o->external_id == info.external_id; });
}

void OrderPipeline::on_order_cancelled(const zelto::InternalOrderID& id, contracts filled, asset fill_price,
                                       zelto::MarketRole role, asset fee, asset rpl,
                                       zelto::OrderCancellationReason reason, const std::string& note) {
    std::lock_guard lock(orders_mutex);
    const auto order = find(id);
    if (!order) return;
    if (order->result != zelto::OrderResult::NONE) {
        warn(*order, "Broadcast_OrderCancelled",
             "is reported CANCELLED after it ended as " + result_text(order->result) + "; the report is ignored");
        return;
    }
    order->mark_cancelled(filled, fill_price, role, fee, rpl, reason, note);
    link.wake_worker();
}

// ---- The worker's pass ----

PassDue OrderPipeline::pass() {
    // Read once, so every transition, time-out and due time in this pass uses the same instant.
    const auto now = zelto::clock::now();
    const std::string letter = link.letter_text();
    changed_set changed;
    PassDue due;
    {
        std::lock_guard lock(orders_mutex);
        // Report handlers block on the lock until the loop and the erasing end. The copied pointer
        // keeps the order alive during its step.
        for (std::size_t i = 0; i < orders.size(); ++i) {
            const order_ptr order = orders[i];
            try {
                step(order, now, letter, changed);
            } catch (...) {
                changed.insert(order);
                report_pipeline_failure(LOCATION);
            }
            due = earlier(due, due_of(*order, now));
        }
        // Erased after the loop so the indices stay valid while iterating.
        erase_expired(now);
    }
    // The callbacks run without `orders_mutex`, so they may place or query orders; each changed
    // order is called back once.
    for (const auto& order : changed) call_back(order);
    return due;
}

void OrderPipeline::step(const order_ptr& order, std::chrono::system_clock::time_point now, const std::string& letter,
                         changed_set& changed) {
    auto& o = *order;
    if (o.state == OrderState::NEW) {
        new_order_texts(o, letter);
        validate(o);
    }
    // Not an else: a NEW order that validates is also sent in the same pass.
    if (o.state == OrderState::VALIDATED) {
        send(order, now);
        // The VALIDATED state alone is not reported, but sending always is, whether it ends in
        // SENT or in a rejection.
        changed.insert(order);
    }
    // An order sent at t = 0 is rejected with TIMEOUT by a pass at 60 s, and the later blocks of
    // this same step finish it.
    if (o.state == OrderState::SENT && now >= o.sent_at + ADAPTER_ORDER_RECEIVE_CONFIRMATION_TIMEOUT) {
        o.mark_rejected(OrderRejectionReason::TIMEOUT, "There is no ACK to order from adapter");
        changed.insert(order);
    }
    // An ended order is DONE, and reported, before its texts are written: a failing text cannot hold
    // it back for ever.
    if (o.state == OrderState::REJECTED) {
        o.state = OrderState::DONE;  // its time stays the time of the rejection
        changed.insert(order);
        rejected_texts(o, letter);
    }
    if (o.state == OrderState::ACCEPTED) {
        o.state = OrderState::OPEN;
        changed.insert(order);
        accepted_texts(o, letter);
    }
    if (o.state == OrderState::FILLED) {
        o.mark_done();
        changed.insert(order);
        filled_texts(o, letter);
    }
    if (o.state == OrderState::CANCELLED) {
        o.mark_done();
        changed.insert(order);
        cancelled_texts(o, letter);
    }
    // `updated_at` is not touched by archiving, so the 24 h erasing limit also counts from the end
    // of the order.
    if (o.state == OrderState::DONE && now >= o.updated_at + COMPLETED_ORDER_ARCHIVING_TIMEOUT) {
        o.state = OrderState::ARCHIVED;
        changed.insert(order);
    }
    // Any other change flagged on the order since the last pass is reported once and the flag is
    // cleared.
    if (o.is_modified()) {
        o.clear_modified_flag();
        changed.insert(order);
    }
}

// The first failing check decides the reason. A zero amount on a closed connection, for example,
// is rejected as MALFORMED with "Order Amount is 0" and not as TRANSPORT_ERROR, because the
// order's own fields are checked before the link.
void OrderPipeline::validate(zelto::Order& o) {
    using R = OrderRejectionReason;
    if (o.side == zelto::OrderSide::UNDEFINED) {
        o.mark_rejected(R::MALFORMED, "Order Side is undefined");
    } else if (o.type == zelto::OrderType::UNDEFINED) {
        o.mark_rejected(R::MALFORMED, "Order Type is undefined");
    } else if (o.amount.isZero()) {
        o.mark_rejected(R::MALFORMED, "Order Amount is 0");
    } else if (!o.amount.isValidNumber()) {
        o.mark_rejected(R::MALFORMED, "Order Amount is not a number");
    } else if (link.is_emergency_mode()) {
        o.mark_rejected(R::EMERGENCY_MODE, "");
    } else if (!link.is_connected()) {
        o.mark_rejected(R::TRANSPORT_ERROR, "Connection to adapter is closed");
    } else if (!link.is_operative()) {
        o.mark_rejected(R::TRANSPORT_ERROR, "Adapter is inoperative");
    } else {
        o.state = OrderState::VALIDATED;  // not a change the owner is told of
    }
}

void OrderPipeline::send(const order_ptr& order, std::chrono::system_clock::time_point now) {
    sending_texts(*order);
    const std::string failure = "An exception catched while sending the order to adapter: ";
    try {
        // `sent_at` and SENT are set only after `notify` returns. An exception rejects the order
        // with UNSPECIFIED, and the message becomes its note.
        link.notify(zelto::ipn::adapters::PlaceOrder(order).raw_event());
        order->sent_at = now;
        order->state = OrderState::SENT;
    } catch (const std::exception& e) {
        order->mark_rejected(OrderRejectionReason::UNSPECIFIED, failure + e.what());
    } catch (...) {
        order->mark_rejected(OrderRejectionReason::UNSPECIFIED, failure + "Unknown exception");
    }
}

// The order's own callback runs first, then the hooks in registration order. Each call is guarded
// on its own, so one that throws is reported and the rest still run.
void OrderPipeline::call_back(const order_ptr& order) {
    if (order->on_update) {
        try {
            order->on_update(order);
        } catch (...) {
            report_pipeline_failure(LOCATION);
        }
    }
    for (const auto& hook : order_update_hooks) {
        try {
            hook(client, order);
        } catch (...) {
            report_pipeline_failure(LOCATION);
        }
    }
}

}  // namespace zelto::adapters
