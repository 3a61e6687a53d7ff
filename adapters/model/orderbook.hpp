#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zelto {

// The order book of an adapter's selected instrument. A plain value: copies carry all five members.
class Orderbook {
public:
    // One price level; `count` is the number of orders at it as the adapter reports it.
    struct line {
        double price = 0;
        double quantity = 0;
        std::uint64_t count = 0;
    };

    std::map<double, line> asks;                        // lowest price first
    std::map<double, line, std::greater<double>> bids;  // highest price first
    // Carried with the book; never written, read or compared.
    std::int32_t aux_int1 = 0;
    std::int32_t aux_int2 = 0;
    std::string aux_text;

    // Same levels on both sides: same price keys, and each level's price, quantity and count equal
    // as doubles (so a NaN quantity never equals anything). The aux members are not compared.
    bool operator==(const Orderbook& other) const;
};

// The order-book text, the payload of the adapter's book message: the asks, GS (0x1D), the bids.
// A side is its levels joined by RS (0x1E); a level is price, US (0x1F), quantity, US, count, with
// six fixed decimals for price and quantity ("1.500000", "nan", "inf") and a decimal count.
struct OrderbookText {
    // At most the first 25 levels of each side (lowest asks, highest bids), each from its line.
    // An empty book is GS alone.
    static std::string write(const Orderbook& book);

    // Adds the levels of `text` to `book`, a later level replacing one of the same price. All of
    // them, or none: on a failure `book` is as it was.
    //   no GS, or a level without its first or second US: zelto::exception "Raw message payload
    //     corrupted" with one of the locations "zelto::messaging::broadcast_orderbook::parse()::2"
    //     (no GS), "...::3" and "...::4" (asks: first and second US), "...::5" and "...::6" (bids);
    //   a NaN price, which no ordered map can hold: the same exception, with the location of the
    //     side's first US (::3 or ::5);
    //   a price, quantity or count that does not start with a number, or a negative count:
    //     std::invalid_argument; a number out of range: std::out_of_range.
    static void read(const std::string& text, Orderbook& book);

    static constexpr std::size_t max_levels = 25;
    static constexpr char US = '\x1F';
    static constexpr char RS = '\x1E';
    static constexpr char GS = '\x1D';
};

}  // namespace zelto
