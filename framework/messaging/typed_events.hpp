#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/common/currency.hpp"
#include "framework/messaging/event.hpp"
#include "framework/messaging/number_text.hpp"

// The typed bases of bus events: each lays its values out in the payload and source texts and
// reads them back. A concrete event adds its topic (see bus_event.hpp). Built from a record, a
// typed base takes the sender, starts from its initial values and parses the payload; a payload
// the number conversions reject throws std::invalid_argument or std::out_of_range and no event
// results. parse() on an existing event changes it only when the whole payload was read.
//
// List items are separated by US (0x1F); a symbol or connector comes first, then US, then the
// value.

namespace zelto::messaging {

inline constexpr char US = '\x1f';

// Splits "symbol US value" at the first US; a text without US is both symbol and value.
std::pair<std::string, std::string> split_symbol(const std::string& payload);

class void_event : public event {
public:
    void_event() = default;
    explicit void_event(const raw_event_ptr& record) : event(record) { void_event::parse(record); }

    std::string payload() const override { return {}; }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr) override {}

protected:
    ~void_event() = default;
    void_event(const void_event&) = default;
    void_event& operator=(const void_event&) = default;
};

class integer_event : public event {
public:
    std::int32_t value = 0;

    explicit integer_event(std::int32_t v = 0) : value(v) {}
    explicit integer_event(const raw_event_ptr& record) : event(record) { integer_event::parse(record); }

    std::string payload() const override { return number_text::integer(value); }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr record) override { value = number_text::to_int(record->payload); }

protected:
    ~integer_event() = default;
    integer_event(const integer_event&) = default;
    integer_event& operator=(const integer_event&) = default;
};

class double_event : public event {
public:
    double value = 0.0;

    double_event() = default;
    explicit double_event(const raw_event_ptr& record) : event(record) { double_event::parse(record); }

    std::string payload() const override { return number_text::eight_decimals(value); }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr record) override { value = number_text::to_double(record->payload); }

protected:
    ~double_event() = default;
    double_event(const double_event&) = default;
    double_event& operator=(const double_event&) = default;
};

class string_event : public event {
public:
    std::string value;

    explicit string_event(std::string v = {}) : value(std::move(v)) {}
    explicit string_event(const raw_event_ptr& record) : event(record) { string_event::parse(record); }

    std::string payload() const override { return value; }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr record) override { value = record->payload; }

protected:
    ~string_event() = default;
    string_event(const string_event&) = default;
    string_event& operator=(const string_event&) = default;
};

class symbol_string_event : public event {
public:
    std::string symbol;
    std::string value;

    symbol_string_event() = default;
    explicit symbol_string_event(const raw_event_ptr& record) : event(record) { symbol_string_event::parse(record); }

    std::string payload() const override { return symbol + US + value; }
    std::string source() const override { return symbol; }
    void parse(raw_event_ptr record) override { std::tie(symbol, value) = split_symbol(record->payload); }

protected:
    ~symbol_string_event() = default;
    symbol_string_event(const symbol_string_event&) = default;
    symbol_string_event& operator=(const symbol_string_event&) = default;
};

class symbol_double_event : public event {
public:
    std::string symbol;
    double value = 0.0;

    symbol_double_event() = default;
    explicit symbol_double_event(const raw_event_ptr& record) : event(record) { symbol_double_event::parse(record); }

    std::string payload() const override { return symbol + US + number_text::six_decimals(value); }
    std::string source() const override { return symbol; }
    void parse(raw_event_ptr record) override;

protected:
    ~symbol_double_event() = default;
    symbol_double_event(const symbol_double_event&) = default;
    symbol_double_event& operator=(const symbol_double_event&) = default;
};

class string_vector_event : public event {
public:
    std::vector<std::string> items;

    explicit string_vector_event(std::vector<std::string> list = {}) : items(std::move(list)) {}
    explicit string_vector_event(const raw_event_ptr& record) : event(record) { string_vector_event::parse(record); }

    std::string payload() const override { return join(items); }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr record) override { items = split(record->payload); }

    // The list form: items joined by US, an empty item written as " ", an empty list as "".
    static std::string join(const std::vector<std::string>& items);
    // Reads the list form back: " " is an empty item, a trailing US adds no item, a leading US
    // gives an empty first item.
    static std::vector<std::string> split(const std::string& payload);

protected:
    ~string_vector_event() = default;
    string_vector_event(const string_vector_event&) = default;
    string_vector_event& operator=(const string_vector_event&) = default;
};

// A currency value in the unit's own decimals; reading stores zero (also -0) as +0.
template <typename Tag>
class currency_event : public event {
public:
    currency::Currency<Tag> value;

    currency_event() = default;
    explicit currency_event(const raw_event_ptr& record) : event(record) { currency_event::parse(record); }

    std::string payload() const override { return number_text::currency(value); }
    std::string source() const override { return {}; }
    void parse(raw_event_ptr record) override {
        value = currency::Currency<Tag>(number_text::to_double(record->payload));
    }

protected:
    ~currency_event() = default;
    currency_event(const currency_event&) = default;
    currency_event& operator=(const currency_event&) = default;
};

template <typename Tag>
class symbol_currency_event : public event {
public:
    std::string symbol;
    currency::Currency<Tag> value;

    symbol_currency_event() = default;
    explicit symbol_currency_event(const raw_event_ptr& record) : event(record) {
        symbol_currency_event::parse(record);
    }

    std::string payload() const override { return symbol + US + number_text::currency(value); }
    std::string source() const override { return symbol; }
    void parse(raw_event_ptr record) override {
        auto [read_symbol, text] = split_symbol(record->payload);
        const currency::Currency<Tag> read_value(number_text::to_double(text));
        symbol = std::move(read_symbol);
        value = read_value;
    }

protected:
    ~symbol_currency_event() = default;
    symbol_currency_event(const symbol_currency_event&) = default;
    symbol_currency_event& operator=(const symbol_currency_event&) = default;
};

namespace exchange {

class connector_double_event : public event {
public:
    std::string connector;
    double value = 0.0;

    connector_double_event() = default;
    explicit connector_double_event(const raw_event_ptr& record) : event(record) {
        connector_double_event::parse(record);
    }

    std::string payload() const override { return connector + US + number_text::eight_decimals(value); }
    std::string source() const override { return connector; }
    void parse(raw_event_ptr record) override;

protected:
    ~connector_double_event() = default;
    connector_double_event(const connector_double_event&) = default;
    connector_double_event& operator=(const connector_double_event&) = default;
};

}  // namespace exchange

}  // namespace zelto::messaging
