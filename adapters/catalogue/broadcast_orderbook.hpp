#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "adapters/model/orderbook.hpp"
#include "framework/ipn/event.hpp"

namespace zelto::ipn::adapters {

// The adapter's order book of its selected instrument (topic 54417). The only adapter message that
// writes and reads its payload itself: the order-book text of OrderbookText.
class Broadcast_Orderbook : public Event {
public:
    static constexpr std::uint16_t topic = 54417;

    Orderbook orderbook;

    // Reads the book from `raw`; a bad payload throws (see OrderbookText::read), so no message results.
    explicit Broadcast_Orderbook(std::shared_ptr<RawEvent> raw);

    std::uint16_t get_topic() const override { return topic; }
    std::string payload() const override;
    // Adds the levels of the payload to `orderbook`: all of them, or none.
    void parse(std::shared_ptr<RawEvent> raw) override;
};

}  // namespace zelto::ipn::adapters
