// Feeds arbitrary texts to the order-book reader, directly and through the book message. It may only
// give a whole book or throw zelto::exception at one of its five locations, or the standard conversion
// errors. A book it read holds no NaN price; the writer's text of it reads back, and from there on
// writing and reading change nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "adapters/catalogue/broadcast_orderbook.hpp"
#include "adapters/model/orderbook.hpp"
#include "framework/common/exception.hpp"

namespace {

using zelto::Orderbook;
using zelto::OrderbookText;

void check(bool condition) {
    if (!condition) std::abort();
}

// No NaN key, every key its line's price; true when a quantity is NaN.
bool check_levels(const Orderbook& book) {
    bool nan_quantity = false;
    auto side = [&](const auto& levels) {
        for (const auto& [price, line] : levels) {
            check(!std::isnan(price));
            check(price == line.price);
            nan_quantity = nan_quantity || std::isnan(line.quantity);
        }
    };
    side(book.asks);
    side(book.bids);
    return nan_quantity;
}

Orderbook read(const std::string& text) {
    Orderbook book;
    OrderbookText::read(text, book);
    return book;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Orderbook book;
    try {
        OrderbookText::read(text, book);
    } catch (const zelto::exception& e) {
        const std::string at = "zelto::messaging::broadcast_orderbook::parse()::";
        check(e.trace.size() == 1);
        check(e.trace[0] == at + "2" || e.trace[0] == at + "3" || e.trace[0] == at + "4" || e.trace[0] == at + "5" ||
              e.trace[0] == at + "6");
        check(std::string(e.what()) == "Raw message payload corrupted");
        check(book.asks.empty() && book.bids.empty());
        return 0;
    } catch (const std::invalid_argument&) {
        check(book.asks.empty() && book.bids.empty());
        return 0;
    } catch (const std::out_of_range&) {
        check(book.asks.empty() && book.bids.empty());
        return 0;
    }
    check_levels(book);

    // The message reads the same payload to the same book.
    const zelto::ipn::adapters::Broadcast_Orderbook message(std::make_shared<zelto::ipn::RawEvent>(54417, text));
    check(OrderbookText::write(message.orderbook) == OrderbookText::write(book));

    // Writing rounds to six decimals and merges levels that round alike; after one round trip the
    // text is fixed, and the book reads back equal unless a quantity is NaN.
    const auto once = read(OrderbookText::write(book));
    check_levels(once);
    const auto text_once = OrderbookText::write(once);
    const auto twice = read(text_once);
    const bool nan_quantity = check_levels(twice);
    check(OrderbookText::write(twice) == text_once);
    check(nan_quantity || twice == once);
    return 0;
}
