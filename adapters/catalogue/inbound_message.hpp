#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/common/currency.hpp"
#include "framework/common/uid.hpp"
#include "framework/ipn/catalogue_message.hpp"
#include "framework/ipn/number_text.hpp"
#include "framework/messaging/number_text.hpp"

namespace zelto::ipn::adapters {

// Rethrows the exception in flight as the failure to read the adapter message of `topic`: a
// zelto::exception whose message names the message and its topic and, after a carriage return, the
// cause; whose trace keeps the cause's trace and adds "zelto::ipn::adapters::<class>::<operation>()"
// (the constructor when `operation` is null); and whose input text is the payload made printable.
// For the credentials' topics neither the cause's text nor the payload is kept. A zelto::error (a
// fault of the caller, such as a missing message) goes on unchanged.
[[noreturn]] void rethrow_unreadable(std::uint16_t topic, const std::string& payload, const char* operation);

// A message from an adapter: a typed base with a fixed topic, built from a received raw message
// only. Whatever fails while it is read, in its constructor or in an accessor, leaves as the
// zelto::exception of rethrow_unreadable.
template <std::uint16_t Topic, typename Base>
class InboundMessage : public CatalogueMessage<Topic, Base> {
public:
    explicit InboundMessage(std::shared_ptr<RawEvent> raw) try : CatalogueMessage
        <Topic, Base>(raw) {}
    catch (...) {
        rethrow_unreadable(Topic, raw ? raw->payload : std::string(), nullptr);
    }

protected:
    // Runs one reading step of `operation` (an accessor's name, or null for the constructor).
    template <typename Read>
    auto reading(const char* operation, Read read) const -> decltype(read()) {
        try {
            return read();
        } catch (...) {
            rethrow_unreadable(Topic, this->payload(), operation);
        }
    }

    // Item readers of the item-list messages (bounds-checked; item numbers count from 0).
    // text: the item unchanged.
    const std::string& text_item(std::size_t index, const char* accessor) const {
        return reading(accessor, [&]() -> const std::string& { return this->item(index); });
    }
    // int: the standard base-10 conversion into 32 bits (leading blanks and a sign taken, anything
    // after the digits ignored).
    std::int32_t int_item(std::size_t index, const char* accessor) const {
        return reading(accessor, [&] { return NumberText::read_integer(this->item(index)); });
    }
    // number: the standard text-to-double conversion, then the currency built from it.
    template <typename Tag>
    zelto::currency::Currency<Tag> number_item(std::size_t index, const char* accessor) const {
        return reading(accessor,
                       [&] { return zelto::currency::Currency<Tag>(NumberText::read_double(this->item(index))); });
    }
    // ms: an unsigned count of milliseconds since the epoch within the clock's range.
    std::chrono::system_clock::time_point ms_item(std::size_t index, const char* accessor) const {
        return reading(accessor, [&] { return zelto::messaging::number_text::to_time_point(this->item(index)); });
    }
    // uid: an identifier read from its text.
    zelto::uid uid_item(std::size_t index, const char* accessor) const {
        return reading(accessor, [&] { return zelto::uid(this->item(index)); });
    }
};

}  // namespace zelto::ipn::adapters
