/*
 * Writes and reads the US-separated item lists of IPN payloads; both readers split with the same
 * helper, so text and integer lists treat a leading or trailing US alike. Texts swap an empty item
 * for one space and back: write({"a", "", "b"}) gives "a", US, " ", US, "b", and read returns the
 * same three items.
 */
#include "framework/ipn/item_list.hpp"

#include "framework/ipn/number_text.hpp"

namespace zelto::ipn {

namespace {

// Splits at every US; a trailing separator adds no piece, and the empty payload gives none.
std::vector<std::string> split(const std::string& payload) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    // Examples: "a" US "b" US gives {"a", "b"}; US "a" gives {"", "a"}; two US in a row give an
    // empty piece between them.
    while (start < payload.size()) {
        const auto separator = payload.find(ItemList::US, start);
        if (separator == std::string::npos) {
            pieces.push_back(payload.substr(start));
            break;
        }
        pieces.push_back(payload.substr(start, separator - start));
        start = separator + 1;
    }
    return pieces;
}

}  // namespace

std::string ItemList::write(const std::vector<std::string>& items) {
    std::string payload;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) payload += US;
        payload += items[i].empty() ? std::string(" ") : items[i];
    }
    return payload;
}

std::vector<std::string> ItemList::read(const std::string& payload) {
    auto items = split(payload);
    for (auto& item : items) {
        if (item == " ") item.clear();
    }
    return items;
}

std::string ItemList::write_integers(const std::vector<int>& items) {
    std::string payload;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) payload += US;
        payload += NumberText::integer(items[i]);
    }
    return payload;
}

std::vector<int> ItemList::read_integers(const std::string& payload) {
    std::vector<int> items;
    for (const auto& piece : split(payload)) items.push_back(NumberText::read_integer(piece));
    return items;
}

}  // namespace zelto::ipn
