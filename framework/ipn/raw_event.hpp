#pragma once

#include <cstdint>
#include <string>

namespace zelto::ipn {

// An untyped IPN message. Its text form is "@", the decimal topic, FS (0x1C), then the payload,
// which runs to the end of the text and may itself hold FS.
class RawEvent {
public:
    static constexpr char PREFIX = '@';
    static constexpr char FS = '\x1C';

    std::uint16_t topic = 0;
    std::string payload;

    RawEvent() = default;
    RawEvent(std::uint16_t topic, std::string payload);

    // Reads the text form. Without the "@" or without FS: zelto::exception whose message begins
    // "Corrupted message\r". A topic that is not a number: std::invalid_argument; one outside the
    // 32-bit range: std::out_of_range. Other topics are reduced to their low 16 bits.
    explicit RawEvent(const std::string& text);

    std::string dump() const;
};

}  // namespace zelto::ipn
