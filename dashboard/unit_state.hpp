#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

namespace zelto::dashboard {

// The most a unit's state (state_a, state_b) may take in the unit list, written as the list writes it
// (snapshot_text): a state reported larger is refused and the unit keeps the one it had.
inline constexpr std::size_t UNIT_STATE_LIMIT = 64u << 10;

// A side's state as its core last reported it: any JSON value, and the length of its text in the unit
// list, measured once when it is set. The unit list, rebuilt every second, is cut by these lengths
// (unit_list_text) without writing the states out to learn them.
class unit_state {
public:
    // Null, as before the first state record.
    unit_state();
    // Measures `value` (snapshot_text_size). Not explicit: a state is set from its value.
    unit_state(nlohmann::json value);

    const nlohmann::json& value() const { return value_; }
    // The length of the value's text in the unit list.
    std::size_t written_size() const { return written_size_; }

private:
    nlohmann::json value_;
    std::size_t written_size_;
};

}  // namespace zelto::dashboard
