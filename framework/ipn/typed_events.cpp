/*
 * Gives each typed base its payload writer and its reader. Each constructor from a raw message
 * passes it to Event and then calls its own class's parse by qualified name. A payload that does
 * not read therefore throws from the constructor, and no half-filled message results. Writers and
 * readers pair up: payload() produces what parse() accepts, through NumberText for numbers and
 * ItemList for lists.
 */
#include "framework/ipn/typed_events.hpp"

#include <utility>

#include "framework/common/exception.hpp"

namespace zelto::ipn {

VoidEvent::VoidEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { VoidEvent::parse(raw); }
std::string VoidEvent::payload() const { return {}; }
// Reads nothing: any payload, even a non-empty one, leaves the message as it was.
void VoidEvent::parse(std::shared_ptr<RawEvent>) {}

IntegerEvent::IntegerEvent(int value_) : value(value_) {}
IntegerEvent::IntegerEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { IntegerEvent::parse(raw); }
std::string IntegerEvent::payload() const { return NumberText::integer(value); }
void IntegerEvent::parse(std::shared_ptr<RawEvent> raw) {
    value = NumberText::read_integer(payload_of(raw, "zelto::ipn::IntegerEvent::parse()"));
}

DoubleEvent::DoubleEvent(double value_) : value(value_) {}
DoubleEvent::DoubleEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { DoubleEvent::parse(raw); }
// Only six decimals are written, so a value such as 0.0000001 is written as zeros and reads back
// as 0.
std::string DoubleEvent::payload() const { return NumberText::six_decimals(value); }
void DoubleEvent::parse(std::shared_ptr<RawEvent> raw) {
    value = NumberText::read_double(payload_of(raw, "zelto::ipn::DoubleEvent::parse()"));
}

BooleanEvent::BooleanEvent(const bool& value_) : value(value_) {}
BooleanEvent::BooleanEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { BooleanEvent::parse(raw); }
std::string BooleanEvent::payload() const { return value ? "1" : "0"; }
void BooleanEvent::parse(std::shared_ptr<RawEvent> raw) {
    // Only exactly "1" is true: "true", "01" or "1 " all read as false.
    value = payload_of(raw, "zelto::ipn::BooleanEvent::parse()") == "1";
}

StringEvent::StringEvent(const std::string& value_) : value(value_) {}
StringEvent::StringEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { StringEvent::parse(raw); }
// The payload is the value itself, so an empty value gives an empty payload.
std::string StringEvent::payload() const { return value; }
void StringEvent::parse(std::shared_ptr<RawEvent> raw) { value = payload_of(raw, "zelto::ipn::StringEvent::parse()"); }

StringVectorEvent::StringVectorEvent(std::vector<std::string> items_) : items(std::move(items_)) {}
StringVectorEvent::StringVectorEvent(std::shared_ptr<RawEvent> raw) : Event(raw) { StringVectorEvent::parse(raw); }
std::string StringVectorEvent::payload() const { return ItemList::write(items); }
void StringVectorEvent::parse(std::shared_ptr<RawEvent> raw) {
    items = ItemList::read(payload_of(raw, "zelto::ipn::StringVectorEvent::parse()"));
}

const std::string& StringVectorEvent::item(std::size_t index) const {
    // `index` is unsigned, so this one check covers every out-of-range request; on an empty list,
    // any index throws.
    if (index >= items.size()) {
        // The items themselves stay out of the message: some lists carry credentials.
        throw zelto::exception("Missing message item\ritem " + std::to_string(index) + " of a list of " +
                                   std::to_string(items.size()),
                               "zelto::ipn::StringVectorEvent::item()");
    }
    return items[index];
}

IntegerVectorEvent::IntegerVectorEvent(std::vector<int> items_) : items(std::move(items_)) {}
std::string IntegerVectorEvent::payload() const { return ItemList::write_integers(items); }
void IntegerVectorEvent::parse(std::shared_ptr<RawEvent> raw) {
    items = ItemList::read_integers(payload_of(raw, "zelto::ipn::IntegerVectorEvent::parse()"));
}

}  // namespace zelto::ipn
