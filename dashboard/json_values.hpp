#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Helpers for the JSON texts the dashboard publishes. The readers of the JSON it takes in are
// framework/common/json_readers.hpp.
namespace zelto::dashboard {

// The compact text of a snapshot: no spaces, keys in byte order, a number that is not finite as
// null, and any invalid UTF-8 in a text replaced by U+FFFD, so a snapshot is always published.
std::string snapshot_text(const nlohmann::json& value);

// The length of snapshot_text(value), counted without making the text: a value whose numbers grow
// when written back ("1E5" is written 100000.0) is measured without the memory its text would take.
std::size_t snapshot_text_size(const nlohmann::json& value);

// The snapshot text of an array, made from its items' snapshot texts as snapshot_text writes it: "[",
// the items joined by ",", "]"; "null" when no item was added (the array a list of nothing is).
class snapshot_array_text {
public:
    void add(const std::string& item);
    std::string take() &&;

private:
    std::string text_;
};

// `value` truncated toward zero; NaN gives 0 and values beyond the 32-bit range give its ends.
std::int32_t truncate_to_int32(double value);

}  // namespace zelto::dashboard
