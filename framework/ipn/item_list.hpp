#pragma once

#include <string>
#include <vector>

namespace zelto::ipn {

// The item lists of IPN payloads: items separated by US (0x1F).
//
// Texts: an empty list is the empty payload; an empty item is written as a single space, and a
// received " " is read back as an empty item (so an item that really was one space comes back
// empty). A trailing US adds no item; a leading US gives a first empty item.
// Integers: the decimal texts joined by US; every piece, also an empty one between two
// separators or before a leading one, must read as an integer (else std::invalid_argument or
// std::out_of_range); a trailing US adds no item.
struct ItemList {
    static constexpr char US = '\x1F';

    static std::string write(const std::vector<std::string>& items);
    static std::vector<std::string> read(const std::string& payload);

    static std::string write_integers(const std::vector<int>& items);
    static std::vector<int> read_integers(const std::string& payload);
};

}  // namespace zelto::ipn
