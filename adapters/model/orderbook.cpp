/*
 * Implements order-book equality and the GS/RS/US text form. write walks each side's map in its
 * own order and stops at max_levels. read splits the text at the first GS and parses each side,
 * level by level, into a copy of the book; it stores the copy only when both sides parsed.
 */
#include "adapters/model/orderbook.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "framework/common/exception.hpp"

namespace zelto {

namespace {

template <typename Levels>
bool same_levels(const Levels& mine, const Levels& theirs) {
    // Only checks that each level of mine has an equal twin in theirs; operator== compares the
    // sizes first, which makes the check two-way.
    for (const auto& [price, level] : mine) {
        const auto found = theirs.find(price);
        if (found == theirs.end()) return false;
        const auto& other = found->second;
        if (!(other.price == level.price && other.quantity == level.quantity && other.count == level.count)) {
            return false;
        }
    }
    return true;
}

template <typename Levels>
void write_side(const Levels& levels, std::string& out) {
    std::size_t written = 0;
    for (const auto& [price, level] : levels) {
        if (written == OrderbookText::max_levels) break;
        // RS goes between levels, never after the last one, so a single level is written with no
        // RS.
        if (written > 0) out += OrderbookText::RS;
        out += std::to_string(level.price);
        out += OrderbookText::US;
        out += std::to_string(level.quantity);
        out += OrderbookText::US;
        out += std::to_string(level.count);
        ++written;
    }
}

zelto::exception corrupted(const char* location) { return zelto::exception("Raw message payload corrupted", location); }

// The standard unsigned conversion, which would turn "-1" into 2^64 - 1: a sign is refused first.
std::uint64_t read_count(std::string_view text) {
    for (const char c : text) {
        if (c == '-') throw std::invalid_argument("stoull: a negative count");
        // Scanning stops at the first non-blank character, so " -1" is refused while a sign later
        // in the text is left to std::stoull.
        if (!std::isspace(static_cast<unsigned char>(c))) break;
    }
    return std::stoull(std::string(text), nullptr, 10);
}

template <typename Levels>
void read_side(std::string_view side, Levels& levels, const char* first_us, const char* second_us) {
    // Each pass consumes one level. An empty side, such as the text before GS in a book with no
    // asks, adds nothing.
    while (!side.empty()) {
        const auto price_end = side.find(OrderbookText::US);
        if (price_end == std::string_view::npos) throw corrupted(first_us);
        const double price = std::stod(std::string(side.substr(0, price_end)));
        if (std::isnan(price)) throw corrupted(first_us);
        side.remove_prefix(price_end + 1);

        const auto quantity_end = side.find(OrderbookText::US);
        if (quantity_end == std::string_view::npos) throw corrupted(second_us);
        const double quantity = std::stod(std::string(side.substr(0, quantity_end)));
        side.remove_prefix(quantity_end + 1);

        const auto count_end = side.find(OrderbookText::RS);
        const auto count = read_count(side.substr(0, count_end));
        // The last level has no RS after it, so when no RS is found the rest of the side is taken
        // as the count.
        side.remove_prefix(count_end == std::string_view::npos ? side.size() : count_end + 1);

        levels[price] = Orderbook::line{price, quantity, count};
    }
}

}  // namespace

bool Orderbook::operator==(const Orderbook& other) const {
    if (asks.size() != other.asks.size() || bids.size() != other.bids.size()) return false;
    return same_levels(asks, other.asks) && same_levels(bids, other.bids);
}

std::string OrderbookText::write(const Orderbook& book) {
    std::string out;
    write_side(book.asks, out);
    out += GS;
    write_side(book.bids, out);
    return out;
}

void OrderbookText::read(const std::string& text, Orderbook& book) {
    const auto gs = text.find(GS);
    if (gs == std::string::npos) throw corrupted("zelto::messaging::broadcast_orderbook::parse()::2");
    const std::string_view whole(text);
    // Parsing into a copy and moving it in only at the end is what leaves book unchanged when
    // either side throws.
    Orderbook read = book;
    read_side(whole.substr(0, gs), read.asks, "zelto::messaging::broadcast_orderbook::parse()::3",
              "zelto::messaging::broadcast_orderbook::parse()::4");
    read_side(whole.substr(gs + 1), read.bids, "zelto::messaging::broadcast_orderbook::parse()::5",
              "zelto::messaging::broadcast_orderbook::parse()::6");
    book = std::move(read);
}

}  // namespace zelto
