/*
 * Builds the order-book message from a received raw message by reading its payload into
 * `orderbook` with OrderbookText, and writes it back in that same text form.
 */
#include "adapters/catalogue/broadcast_orderbook.hpp"

#include <utility>

namespace zelto::ipn::adapters {

Broadcast_Orderbook::Broadcast_Orderbook(std::shared_ptr<RawEvent> raw) { parse(std::move(raw)); }

std::string Broadcast_Orderbook::payload() const { return OrderbookText::write(orderbook); }

void Broadcast_Orderbook::parse(std::shared_ptr<RawEvent> raw) {
    OrderbookText::read(payload_of(raw, "zelto::ipn::adapters::Broadcast_Orderbook::parse()"), orderbook);
}

}  // namespace zelto::ipn::adapters
