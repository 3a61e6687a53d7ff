#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/common/currency.hpp"
#include "framework/ipn/event.hpp"
#include "framework/ipn/item_list.hpp"
#include "framework/ipn/number_text.hpp"

namespace zelto::ipn {

// The typed bases of IPN messages. Each fixes how its value is written into the payload and read
// back (number texts: NumberText; lists: ItemList); a concrete message adds its topic
// (CatalogueMessage). A constructor from a raw message reads it with its own parse() and throws
// on a bad payload, so no message results.

// No value; the payload is empty.
class VoidEvent : public Event {
public:
    VoidEvent() = default;
    explicit VoidEvent(std::shared_ptr<RawEvent> raw);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;
};

// A signed 32-bit value as decimal text.
class IntegerEvent : public Event {
public:
    int value = 0;

    explicit IntegerEvent(int value);
    explicit IntegerEvent(std::shared_ptr<RawEvent> raw);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;
};

// A double as six-decimal text (tiny values come back as 0).
class DoubleEvent : public Event {
public:
    double value = 0.0;

    explicit DoubleEvent(double value);
    explicit DoubleEvent(std::shared_ptr<RawEvent> raw);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;
};

// "1" for true, "0" for false; only a payload of exactly "1" reads as true.
class BooleanEvent : public Event {
public:
    bool value = false;

    explicit BooleanEvent(const bool& value);
    explicit BooleanEvent(std::shared_ptr<RawEvent> raw);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;
};

// A text carried unchanged as the whole payload.
class StringEvent : public Event {
public:
    std::string value;

    explicit StringEvent(const std::string& value);
    explicit StringEvent(std::shared_ptr<RawEvent> raw);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;
};

// A list of texts in the ItemList form.
class StringVectorEvent : public Event {
public:
    std::vector<std::string> items;

    StringVectorEvent() = default;
    explicit StringVectorEvent(std::vector<std::string> items);
    explicit StringVectorEvent(std::shared_ptr<RawEvent> raw);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;

    // The item at `index`; a list too short for it is a zelto::exception.
    const std::string& item(std::size_t index) const;
};

// A list of signed 32-bit values in the ItemList integer form. Read only through parse().
class IntegerVectorEvent : public Event {
public:
    std::vector<int> items;

    IntegerVectorEvent() = default;
    explicit IntegerVectorEvent(std::vector<int> items);

    std::string payload() const override;
    void parse(std::shared_ptr<RawEvent> raw) override;
};

// A currency value of one unit (ASSET, USD or PERCENT), written with the unit's decimals. The value
// read is kept exactly, negative zero included. Built only from raw messages.
template <typename Tag>
class CurrencyEvent : public Event {
public:
    zelto::currency::Currency<Tag> value;

    explicit CurrencyEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { CurrencyEvent::parse(raw); }

    std::string payload() const override { return NumberText::currency(value); }
    void parse(std::shared_ptr<RawEvent> raw) override {
        value = NumberText::read_double(payload_of(raw, "zelto::ipn::CurrencyEvent::parse()"));
    }

    zelto::currency::Currency<Tag> get_value() const { return value; }
};

}  // namespace zelto::ipn
