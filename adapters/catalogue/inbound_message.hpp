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

// A message from an adapter: a typed base with a fixed topic, built from a received raw message
// only. Whatever fails while it is read leaves as it was thrown, unwrapped: the constructor throws
// what its base's reading throws (the standard conversion errors), an accessor the standard
// conversion error of its item, the uid error for a bad request id, and the reader's own error for
// a trade, a task or an order. Nothing is caught here; the adapter client's handler reports it.
template <std::uint16_t Topic, typename Base>
class InboundMessage : public CatalogueMessage<Topic, Base> {
public:
    using CatalogueMessage<Topic, Base>::CatalogueMessage;

protected:
    // Item readers of the item-list messages (bounds-checked: a missing item is the list's
    // zelto::exception; item numbers count from 0).
    // text: the item unchanged.
    const std::string& text_item(std::size_t index) const { return this->item(index); }
    // int: the standard base-10 conversion into 32 bits (leading blanks and a sign taken, anything
    // after the digits ignored).
    std::int32_t int_item(std::size_t index) const { return NumberText::read_integer(this->item(index)); }
    // number: the standard text-to-double conversion, then the currency built from it.
    template <typename Tag>
    zelto::currency::Currency<Tag> number_item(std::size_t index) const {
        return zelto::currency::Currency<Tag>(NumberText::read_double(this->item(index)));
    }
    // ms: an unsigned count of milliseconds since the epoch within the clock's range.
    std::chrono::system_clock::time_point ms_item(std::size_t index) const {
        return zelto::messaging::number_text::to_time_point(this->item(index));
    }
    // uid: an identifier read from its text.
    zelto::uid uid_item(std::size_t index) const { return zelto::uid(this->item(index)); }
};

}  // namespace zelto::ipn::adapters
