#pragma once

#include <cstdint>
#include <set>

namespace zelto::messaging {

// A bus topic. Each concrete event returns its own constant from topic(); any number may travel
// in a record, so the type is open: mt{n} names topic n.
enum mt : std::int32_t {
    // A pipe subscribed to this topic receives every record.
    any_topic = 65535,
};

// Groups of topics.
namespace mtg {
inline const std::set<mt> user_connected{mt{41}, mt{42}};
}  // namespace mtg

}  // namespace zelto::messaging
