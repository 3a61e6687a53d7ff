#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/messaging/mt.hpp"

namespace zelto::messaging {

class raw_event;
using raw_event_ptr = std::shared_ptr<raw_event>;

// The untyped bus record. Its one-line text form travels between programs:
//   "#" topic FS sender FS payload FS source
// with FS = 0x1C. Nothing is escaped: sender and payload hold no FS, the source runs to the end.
class raw_event {
public:
    static constexpr char FS = '\x1c';

    mt topic = mt{0};
    std::string sender;
    std::string payload;
    std::string peer_id;    // who delivered the record to this process; empty when made here
    std::string peer_host;  // host of the IPN server it came from (client side)
    std::string source;
    std::int32_t peer_port = 0;
    std::int32_t peer_unit_id = 0;

    explicit raw_event(std::string sender = {});

    // Parses the text form. A text without the leading "#" or with fewer than three FS throws
    // zelto::exception; a topic that is not a number throws std::invalid_argument, one outside
    // the 32-bit range std::out_of_range. Only the four travelling fields are read.
    raw_event(const std::string& text, std::string peer_id);

    std::string dump() const;
};

}  // namespace zelto::messaging
