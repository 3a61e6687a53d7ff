/*
 * A side state's value is set and its unit-list length measured once, in the constructor; value_
 * is declared first, so it exists when measured.
 */
#include "dashboard/unit_state.hpp"

#include <utility>

#include "dashboard/json_values.hpp"

namespace zelto::dashboard {

unit_state::unit_state() : written_size_(snapshot_text_size(value_)) {}

unit_state::unit_state(nlohmann::json value) : value_(std::move(value)), written_size_(snapshot_text_size(value_)) {}

}  // namespace zelto::dashboard
