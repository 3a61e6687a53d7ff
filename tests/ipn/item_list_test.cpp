/*
 * Tests ItemList, which joins strings with the 0x1F unit separator and writes each empty item as
 * one space, then reads such text back. Integer lists go through the same format, and their pieces
 * are parsed as numbers.
 */
#include "framework/ipn/item_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelto::ipn::ItemList;

const std::string US = "\x1F";

TEST(ItemList, WriteTable) {
    struct Case {
        std::vector<std::string> items;
        std::string payload;
    };
    // An empty item becomes one space, so an empty list ("") and a list holding one empty item ("
    // ") stay distinct.
    const std::vector<Case> cases{
        {{}, ""},
        {{""}, " "},
        {{"a"}, "a"},
        {{"a", "", "b"}, "a" + US + " " + US + "b"},
        {{"", ""}, " " + US + " "},
        {{"x y", "z"}, "x y" + US + "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(ItemList::write(c.items), c.payload);
}

TEST(ItemList, ReadTable) {
    struct Case {
        std::string payload;
        std::vector<std::string> items;
    };
    // One trailing separator ends the list: "a"+US gives {"a"}, but "a"+US+US gives {"a", ""}.
    // Only a lone space reads as empty, so two spaces stay.
    const std::vector<Case> cases{
        {"", {}},
        {" ", {""}},
        {"a", {"a"}},
        {"a" + US, {"a"}},
        {US + "b", {"", "b"}},
        {US, {""}},
        {"a" + US + US, {"a", ""}},
        {"a" + US + " " + US + "b", {"a", "", "b"}},
        {"  " + US + "x ", {"  ", "x "}},
    };
    for (const auto& c : cases) EXPECT_EQ(ItemList::read(c.payload), c.items) << c.payload;
}

TEST(ItemList, IntegersTable) {
    struct Case {
        std::vector<int> items;
        std::string payload;
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{3, -4}, "3" + US + "-4"},
        {{44911}, "44911"},
        {{0, 2147483647, -2147483647 - 1}, "0" + US + "2147483647" + US + "-2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ItemList::write_integers(c.items), c.payload);
        EXPECT_EQ(ItemList::read_integers(c.payload), c.items);
    }
    // Each piece yields its leading number: "7x" gives 7, and " 8" gives 8.
    EXPECT_EQ(ItemList::read_integers("1" + US), std::vector<int>{1});
    EXPECT_EQ(ItemList::read_integers("7x" + US + " 8"), (std::vector<int>{7, 8}));
}

TEST(ItemList, BadIntegerPiecesThrow) {
    // Each payload reads to an empty item or a piece without digits, so it throws
    // invalid_argument.
    const std::vector<std::string> invalid{US + "1", "1" + US + US + "2", " ", "1" + US + "x", US, "1" + US + " "};
    for (const auto& payload : invalid) {
        EXPECT_THROW(ItemList::read_integers(payload), std::invalid_argument) << payload;
    }
    EXPECT_THROW(ItemList::read_integers("1" + US + "99999999999"), std::out_of_range);
}

TEST(ItemList, ListsWithoutSingleSpaceItemsRoundTrip) {
    const std::vector<std::vector<std::string>> lists{
        {}, {""}, {"a"}, {"", "b"}, {"a", "", "b"}, {"x y", "  ", "z"}, {"\x1C", "@1"}, {"", "", ""}};
    for (const auto& items : lists) EXPECT_EQ(ItemList::read(ItemList::write(items)), items);
    // A single space is the text of an empty item, so such an item comes back empty.
    EXPECT_EQ(ItemList::read(ItemList::write({" ", "a"})), (std::vector<std::string>{"", "a"}));
}

}  // namespace
