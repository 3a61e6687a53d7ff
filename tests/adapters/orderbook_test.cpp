/*
 * Tests Orderbook, which holds asks and bids as maps from price to level, and OrderbookText, which
 * writes a book as separator-delimited text and reads that text into a book. It also tests
 * Broadcast_Orderbook, the message that carries this text as its payload. Helpers build a book
 * from level lists, read text into a new book, and print a book's levels in map order, so results
 * compare as plain strings. The tables cover reading, reader errors with their trace locations,
 * golden writer texts, the 25-level cut per side, equality, copies and write-read-write round
 * trips.
 */
#include "adapters/model/orderbook.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "adapters/catalogue/broadcast_orderbook.hpp"
#include "framework/common/exception.hpp"

namespace {

using namespace zelto;

// Used to show that a NaN quantity is kept, written as "nan", and never compares equal.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Separators written out, so the golden texts read like the wire: US between the fields of a level,
// RS between levels, GS between the sides.
const std::string US = "\x1f";
const std::string RS = "\x1e";
const std::string GS = "\x1d";

// Keys each level by its own price, so a later level with the same price replaces an earlier one.
Orderbook book(const std::vector<Orderbook::line>& asks, const std::vector<Orderbook::line>& bids) {
    Orderbook b;
    for (const auto& l : asks) b.asks[l.price] = l;
    for (const auto& l : bids) b.bids[l.price] = l;
    return b;
}

// Reads into an empty book, so the result holds only what the text gave.
Orderbook read(const std::string& text) {
    Orderbook b;
    OrderbookText::read(text, b);
    return b;
}

// "asks | bids" with each level as price:quantity:count, in map order.
std::string levels(const Orderbook& b) {
    // Prints each level as key=price:quantity:count with std::to_string, which gives six decimals
    // for doubles.
    std::string out;
    auto side = [&out](const auto& m) {
        for (const auto& [key, l] : m) {
            out += std::to_string(key) + "=" + std::to_string(l.price) + ":" + std::to_string(l.quantity) + ":" +
                   std::to_string(l.count) + " ";
        }
    };
    side(b.asks);
    out += "|";
    // A blank follows the bar only when there are bids, so a book with asks only ends in "|" and
    // an empty book prints just "|".
    if (!b.bids.empty()) out += " ";
    side(b.bids);
    // Drops the blank left after the last level.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(OrderbookText, Reads) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Asks come before the first GS and bids after it. The bids map orders from the highest price,
    // as the "3 then 1" bids show. "5" and "5.0" share one key, and the later level wins. Text
    // after a second GS stays in the bids text, where the count "7" stops at that GS. Numbers skip
    // leading blanks and ignore trailing text; "inf", "nan" and a count up to the largest 64-bit
    // unsigned value are taken.
    const std::vector<Case> cases{
        {"GS alone is an empty book", GS, "|"},
        {"one level each side", "1.5" + US + "2" + US + "3" + GS + "1.25" + US + "0.5" + US + "1",
         "1.500000=1.500000:2.000000:3 | 1.250000=1.250000:0.500000:1"},
        {"a trailing RS at the end of a side", "1" + US + "1" + US + "1" + RS + GS + "2" + US + "2" + US + "2" + RS,
         "1.000000=1.000000:1.000000:1 | 2.000000=2.000000:2.000000:2"},
        {"maps order their keys",
         "3" + US + "1" + US + "1" + RS + "1" + US + "1" + US + "1" + GS + "1" + US + "1" + US + "1" + RS + "3" + US +
             "1" + US + "1",
         "1.000000=1.000000:1.000000:1 3.000000=3.000000:1.000000:1 | 3.000000=3.000000:1.000000:1 "
         "1.000000=1.000000:1.000000:1"},
        {"the later of two levels of one price wins", "5" + US + "1" + US + "1" + RS + "5.0" + US + "9" + US + "2" + GS,
         "5.000000=5.000000:9.000000:2 |"},
        {"further GS stay in the bids text, where the count stops at them",
         GS + "1" + US + "1" + US + "7" + GS + "junk", "| 1.000000=1.000000:1.000000:7"},
        {"numbers with blanks before and text after them", " 2abc" + US + "\t3x" + US + " 4y" + GS,
         "2.000000=2.000000:3.000000:4 |"},
        {"a NaN quantity and an infinite price are kept", "inf" + US + "nan" + US + "0" + GS, "inf=inf:nan:0 |"},
        {"the largest count", "1" + US + "1" + US + "18446744073709551615" + GS,
         "1.000000=1.000000:1.000000:18446744073709551615 |"},
    };
    for (const auto& c : cases) EXPECT_EQ(levels(read(c.text)), c.expected) << c.name;
}

TEST(OrderbookText, ReaderErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::string location;  // a zelto::exception at this location, or the name of a standard exception
    };
    // Location prefix of the reader's trace; the number after it tells which check failed.
    const std::string at = "zelto::messaging::broadcast_orderbook::parse()::";
    // Separator and NaN-price errors throw zelto::exception with a location. Empty or non-numeric
    // fields, and negative counts (even "-0" after blanks), throw std::invalid_argument. A count
    // past 64 bits or a price past a double throws std::out_of_range.
    const std::vector<Case> cases{
        {"empty payload", "", at + "2"},
        {"no GS", "1" + US + "1" + US + "1", at + "2"},
        {"asks level without a US", "1" + GS, at + "3"},
        {"asks level with one US", "1" + US + "2" + GS, at + "4"},
        {"asks: the second level lacks its US", "1" + US + "1" + US + "1" + RS + "2" + GS, at + "3"},
        {"bids level without a US", GS + "1", at + "5"},
        {"bids level with one US", GS + "1" + US + "2", at + "6"},
        {"asks NaN price", "nan" + US + "1" + US + "1" + GS, at + "3"},
        {"bids NaN price", GS + "-nan" + US + "1" + US + "1", at + "5"},
        {"empty price", US + "1" + US + "1" + GS, "invalid_argument"},
        {"empty quantity", "1" + US + US + "1" + GS, "invalid_argument"},
        {"empty count", "1" + US + "1" + US + GS, "invalid_argument"},
        {"count not a number", GS + "1" + US + "1" + US + "x", "invalid_argument"},
        {"negative count", "1" + US + "1" + US + "-1" + GS, "invalid_argument"},
        {"negative count after blanks", "1" + US + "1" + US + "  -0" + GS, "invalid_argument"},
        {"count beyond 64 bits", "1" + US + "1" + US + "18446744073709551616" + GS, "out_of_range"},
        {"price beyond a double", "1e999" + US + "1" + US + "1" + GS, "out_of_range"},
    };
    for (const auto& c : cases) {
        // Starts from one level on each side and an aux text, to show that a failed read leaves
        // the book as it was.
        Orderbook b = book({{7, 7, 7}}, {{6, 6, 6}});
        b.aux_text = "kept";
        const auto before = levels(b);
        try {
            OrderbookText::read(c.text, b);
            ADD_FAILURE() << c.name << " was read";
        } catch (const zelto::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Raw message payload corrupted") << c.name;
            EXPECT_EQ(e.trace, std::vector<std::string>{c.location}) << c.name;
        } catch (const std::invalid_argument&) {
            EXPECT_EQ(c.location, "invalid_argument") << c.name;
        } catch (const std::out_of_range&) {
            EXPECT_EQ(c.location, "out_of_range") << c.name;
        }
        EXPECT_EQ(levels(b), before) << c.name;  // a failed read adds nothing
        EXPECT_EQ(b.aux_text, "kept") << c.name;
    }
}

TEST(OrderbookText, WriterGoldenTexts) {
    struct Case {
        const char* name;
        Orderbook book;
        std::string expected;
    };
    // Keyed at 1.5 but with its line price moved to 1.75, to show that the writer prints the
    // line's price.
    Orderbook moved = book({{1.5, 2, 3}}, {});
    moved.asks.begin()->second.price = 1.75;
    // Fields are joined by US, levels by RS and sides by GS, in fixed form with six decimals. Asks
    // go from the lowest price and bids from the highest. An empty book writes only GS, and a side
    // without levels leaves its place empty.
    const std::vector<Case> cases{
        {"empty book", Orderbook{}, GS},
        {"one level each side", book({{1.5, 2, 3}}, {{1.25, 0.5, 1}}),
         "1.500000" + US + "2.000000" + US + "3" + GS + "1.250000" + US + "0.500000" + US + "1"},
        {"two asks, no bids", book({{2, 1, 0}, {1, 1, 0}}, {}),
         "1.000000" + US + "1.000000" + US + "0" + RS + "2.000000" + US + "1.000000" + US + "0" + GS},
        {"bids highest first", book({}, {{1, 1, 1}, {3, 1, 1}}),
         GS + "3.000000" + US + "1.000000" + US + "1" + RS + "1.000000" + US + "1.000000" + US + "1"},
        {"six decimals and the standard texts", book({{0.1234567, -0.0, 18446744073709551615ULL}, {1e6, nan, 0}}, {}),
         "0.123457" + US + "-0.000000" + US + "18446744073709551615" + RS + "1000000.000000" + US + "nan" + US + "0" +
             GS},
        {"the line's price, not the key", moved, "1.750000" + US + "2.000000" + US + "3" + GS},
    };
    for (const auto& c : cases) EXPECT_EQ(OrderbookText::write(c.book), c.expected) << c.name;
}

TEST(OrderbookText, WriterCutsEachSideAt25Levels) {
    Orderbook b;
    // Prices 1 to 30 on both sides, so the writer must choose which 25 it keeps.
    for (int i = 1; i <= 30; ++i) {
        b.asks[i] = {static_cast<double>(i), 1, 1};
        b.bids[i] = {static_cast<double>(i), 1, 1};
    }
    const auto written = read(OrderbookText::write(b));
    ASSERT_EQ(written.asks.size(), 25u);
    ASSERT_EQ(written.bids.size(), 25u);
    EXPECT_EQ(written.asks.begin()->first, 1.0);
    EXPECT_EQ(written.asks.rbegin()->first, 25.0);  // the 25 lowest asks
    EXPECT_EQ(written.bids.begin()->first, 30.0);
    // Bids from 30 down to 6 are 30 − 6 + 1 = 25 levels.
    EXPECT_EQ(written.bids.rbegin()->first, 6.0);  // the 25 highest bids
    // Exactly 25 levels are all written.
    Orderbook full;
    for (int i = 1; i <= 25; ++i) full.asks[i] = {static_cast<double>(i), 1, 1};
    EXPECT_EQ(read(OrderbookText::write(full)).asks.size(), 25u);
    // The reader takes any number of levels.
    std::string many;
    // RS only between levels, giving 40 asks with no trailing separator.
    for (int i = 1; i <= 40; ++i) many += (i > 1 ? RS : "") + std::to_string(i) + US + "1" + US + "1";
    EXPECT_EQ(read(many + GS).asks.size(), 40u);
}

TEST(Orderbook, Equality) {
    struct Case {
        const char* name;
        Orderbook a, b;
        bool equal;
    };
    Orderbook aux = book({{1, 2, 3}}, {{0.5, 1, 1}});
    aux.aux_text = "other";
    aux.aux_int1 = 5;
    aux.aux_int2 = -5;
    Orderbook moved_line = book({{1, 2, 3}}, {});
    moved_line.asks.begin()->second.price = 1.5;
    // Equality compares both sides level by level, including a line price that differs from its
    // key, and ignores the aux members.
    const std::vector<Case> cases{
        {"empty books", Orderbook{}, Orderbook{}, true},
        {"same levels", book({{1, 2, 3}}, {{0.5, 1, 1}}), book({{1, 2, 3}}, {{0.5, 1, 1}}), true},
        {"aux members are not compared", book({{1, 2, 3}}, {{0.5, 1, 1}}), aux, true},
        {"another quantity", book({{1, 2, 3}}, {}), book({{1, 2.5, 3}}, {}), false},
        {"another count", book({{1, 2, 3}}, {}), book({{1, 2, 4}}, {}), false},
        {"another price", book({{1, 2, 3}}, {}), book({{1.5, 2, 3}}, {}), false},
        {"a line price that differs from its key", book({{1, 2, 3}}, {}), moved_line, false},
        {"one more ask", book({{1, 2, 3}}, {}), book({{1, 2, 3}, {2, 2, 3}}, {}), false},
        {"one more bid", book({}, {{1, 2, 3}}), book({}, {{1, 2, 3}, {2, 2, 3}}), false},
        {"the level on the other side", book({{1, 2, 3}}, {}), book({}, {{1, 2, 3}}), false},
        {"NaN quantities", book({{1, nan, 3}}, {}), book({{1, nan, 3}}, {}), false},
    };
    // Checked both ways round, so the comparison is shown to be symmetric for each case.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
    const auto with_nan = book({}, {{1, nan, 3}});
    EXPECT_FALSE(with_nan == with_nan);  // a NaN quantity never equals, not even itself
}

// Both the copy assignment and the copy constructor carry the levels and all three aux members.
TEST(Orderbook, CopiesCarryEveryMember) {
    Orderbook a = book({{1, 2, 3}}, {{0.5, 1, 1}});
    a.aux_int1 = 1;
    a.aux_int2 = 2;
    a.aux_text = "t";
    Orderbook b;
    b = a;
    const Orderbook c(a);
    // The cast gives the initializer list one element type.
    for (const Orderbook* x : {static_cast<const Orderbook*>(&b), &c}) {
        EXPECT_TRUE(*x == a);
        EXPECT_EQ(x->aux_int1, 1);
        EXPECT_EQ(x->aux_int2, 2);
        EXPECT_EQ(x->aux_text, "t");
    }
}

TEST(OrderbookText, WriteReadWriteIsStable) {
    const std::vector<Orderbook> books{
        Orderbook{}, book({{100.25, 1.5, 2}, {100.5, 0.125, 1}}, {{100, 3, 4}, {99.75, 0.001, 1}}),
        book({{0.000001, 1e9, 0}}, {{-5, -0.0, 18446744073709551615ULL}}),
        book({{1.23456789, 9.87654321, 1}, {1.2345671, 1, 1}}, {}),  // rounded to six decimals on the way
    };
    for (const auto& b : books) {
        // Any rounding to six decimals happens on the first write, so writing what was read
        // reproduces the first text.
        const auto once = OrderbookText::write(b);
        EXPECT_EQ(OrderbookText::write(read(once)), once);
    }
    // Every value of this book is exact at six decimals, so reading its text gives back an equal
    // book.
    const auto exact = books[1];
    EXPECT_TRUE(read(OrderbookText::write(exact)) == exact);
}

TEST(BroadcastOrderbook, ReadsAndWritesItsPayload) {
    using zelto::ipn::RawEvent;
    using zelto::ipn::adapters::Broadcast_Orderbook;
    const std::string payload = "1.500000" + US + "2.000000" + US + "3" + GS + "1.250000" + US + "0.500000" + US + "1";
    // The constructor parses the raw event's payload into orderbook and keeps the event's topic.
    Broadcast_Orderbook message(std::make_shared<RawEvent>(54417, payload));
    EXPECT_EQ(message.get_topic(), 54417);
    EXPECT_EQ(message.orderbook, book({{1.5, 2, 3}}, {{1.25, 0.5, 1}}));
    EXPECT_EQ(message.payload(), payload);
    // The raw event dump prefixes the payload with "@", the topic and a separator byte.
    EXPECT_EQ(message.raw_event()->dump(), "@54417\x1c" + payload);

    // Parsing again on the same message adds to its book: the earlier 1.5 ask plus the new 2 ask
    // give two asks.
    message.parse(std::make_shared<RawEvent>(54417, "2" + US + "1" + US + "1" + GS));
    EXPECT_EQ(message.orderbook.asks.size(), 2u);  // levels are added to the book

    // Reader errors pass through the constructor unchanged: an empty payload throws
    // zelto::exception, an empty price throws std::invalid_argument, and a null event throws
    // zelto::error.
    EXPECT_THROW(Broadcast_Orderbook(std::make_shared<RawEvent>(54417, "")), zelto::exception);
    EXPECT_THROW(Broadcast_Orderbook(std::make_shared<RawEvent>(54417, US + "1" + US + "1" + GS)),
                 std::invalid_argument);
    EXPECT_THROW(Broadcast_Orderbook(nullptr), zelto::error);
}

}  // namespace
