#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/common/codes.hpp"
#include "framework/common/currency.hpp"
#include "framework/messaging/bus_event.hpp"
#include "framework/messaging/typed_events.hpp"

// The framework's bus events. Most are a typed base and a topic, listed once in the tables
// below; the few with members or operations of their own follow them.

// topic, class, typed base
#define ZELTO_MESSAGING_BUS_EVENTS(X)                                           \
    X(2, ev_ipn_ready, void_event)                                              \
    X(33, ev_broadcast_symbol_state, symbol_string_event)                       \
    X(40, broadcast_usd_rate, double_event)                                     \
    X(86, ev_broadcast_trade_mode, integer_event)                               \
    X(307, ev_broadcast_symbol_liquidation_price, symbol_double_event)          \
    X(312, ev_broadcast_symbol_ld_cur_mprice, symbol_double_event)              \
    X(313, ev_broadcast_eq_best_init, currency_event<currency::USD>)            \
    X(320, ev_broadcast_profit_mod, currency_event<currency::USD>)              \
    X(321, ev_broadcast_profit_calc, currency_event<currency::USD>)             \
    X(322, ev_broadcast_eq_best_calc, currency_event<currency::USD>)            \
    X(323, ev_broadcast_profit_div_percent, double_event)                       \
    X(327, ev_broadcast_eq_best_div_percent, currency_event<currency::PERCENT>) \
    X(340, broadcast_usd_rate_c, double_event)                                  \
    X(451, ev_broadcast_eq_mark_sum_usd, currency_event<currency::USD>)         \
    X(452, ev_broadcast_eq_mark, symbol_currency_event<currency::ASSET>)        \
    X(454, ev_broadcast_eq_best_sum_usd, currency_event<currency::USD>)         \
    X(455, ev_broadcast_eq_best, symbol_currency_event<currency::ASSET>)        \
    X(521, ev_broadcast_acc_eq_best_usd, symbol_currency_event<currency::USD>)  \
    X(522, ev_broadcast_acc_eq_mark_usd, symbol_currency_event<currency::USD>)  \
    X(571, ev_request_stats_fundings_dump, void_event)                          \
    X(572, ev_broadcast_stats_fundings_dump, string_event)

// topic, class, typed base; in namespace exchange
#define ZELTO_MESSAGING_EXCHANGE_BUS_EVENTS(X)         \
    X(65, ev_broadcast_nt, connector_double_event)     \
    X(68, ev_broadcast_hedge, double_event)            \
    X(349, ev_broadcast_cold_storage_ab, double_event) \
    X(351, ev_broadcast_cold_storage_c, double_event)  \
    X(353, ev_broadcast_cold_storage_nh, double_event) \
    X(363, ev_broadcast_position_usd, connector_double_event)

namespace zelto::messaging {

#define ZELTO_MESSAGING_DECLARE_EVENT(topic, name, base) using name = bus_event<mt{topic}, base>;
ZELTO_MESSAGING_BUS_EVENTS(ZELTO_MESSAGING_DECLARE_EVENT)
namespace exchange {
ZELTO_MESSAGING_EXCHANGE_BUS_EVENTS(ZELTO_MESSAGING_DECLARE_EVENT)
}  // namespace exchange
#undef ZELTO_MESSAGING_DECLARE_EVENT

// The IPN session's greeting. On the wire its items are identity, version, device, os, comment
// and unit id; from values the parameters begin with the version.
class ev_ipn_handshake final : public bus_event<mt{1}, string_vector_event> {
public:
    std::string identity;
    std::string version;
    std::string device;
    std::string os;
    std::string comment;
    std::int32_t unit_id = 0;

    ev_ipn_handshake() = default;
    ev_ipn_handshake(std::string version, std::string identity, std::string device, std::string os, std::string comment,
                     std::int32_t unit_id);
    // Needs at least five items (zelto::exception otherwise); the unit id is read when there
    // are exactly six.
    explicit ev_ipn_handshake(const raw_event_ptr& record);

    void parse(raw_event_ptr record) override;
};

// Switches a core between automatic and manual operation.
class ev_set_operating_mode final : public bus_event<mt{36}, integer_event> {
public:
    using bus_event::bus_event;
    explicit ev_set_operating_mode(OperatingMode mode) : bus_event(static_cast<std::int32_t>(mode)) {}
};

// A configurator's report; the first item is its instance id.
class ev_broadcast_configurator_info final : public bus_event<mt{310}, string_vector_event> {
public:
    std::string instance_id;

    ev_broadcast_configurator_info() = default;
    // Needs at least one item (zelto::exception otherwise).
    explicit ev_broadcast_configurator_info(const raw_event_ptr& record);

    void parse(raw_event_ptr record) override;
};

// Asks a core to reset its initial best equity. No values.
class ev_reset_eq_best_init final : public event {
public:
    static constexpr mt TOPIC = mt{319};

    ev_reset_eq_best_init() = default;
    explicit ev_reset_eq_best_init(const raw_event_ptr& record) : event(record) {}

    mt topic() const override { return TOPIC; }
    std::string payload() const override { return {}; }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr) override {}
};

// A core's funding report: letter, time in milliseconds since the epoch, profit in USD, profit
// from the funding rate. Each accessor throws zelto::exception when its item is missing.
class ev_broadcast_stats_funding_to_dashboard final : public bus_event<mt{575}, string_vector_event> {
public:
    using bus_event::bus_event;

    Letter get_letter() const;
    std::chrono::system_clock::time_point get_timestamp() const;
    currency::Currency<currency::USD> get_profit_usd() const;
    currency::Currency<currency::PERCENT> get_profit_fr() const;

private:
    const std::string& item(std::size_t index, const char* accessor) const;
};

// The catalogue as data: every event above by topic, for lookups and logs.
struct bus_event_entry {
    mt topic;
    std::string_view name;  // exchange events carry their "exchange::" prefix
    std::string_view base;
};

// Sorted by topic.
std::span<const bus_event_entry> bus_event_catalogue();
// The class name of a topic, or "" for a topic outside the catalogue.
std::string_view bus_event_name(mt topic);

}  // namespace zelto::messaging
