/*
 * Serialises a journal record for browsers: dumpJson packs its fields into a ten-string JSON
 * array, passing every text through repair_utf8 and taking the time from timestamp_ms.
 */
#include "framework/journal/journal_record.hpp"

#include <nlohmann/json.hpp>

#include "framework/common/utf8.hpp"

namespace zelto {

std::string JournalRecord::dumpJson(const int& index) const {
    const nlohmann::json array = nlohmann::json::array({
        std::to_string(index),
        std::to_string(id),
        std::to_string(static_cast<int>(type)),
        std::to_string(static_cast<int>(topic)),
        commons::repair_utf8(routine_id.as_string()),
        std::to_string(timestamp_ms()),
        commons::repair_utf8(instance_id),
        commons::repair_utf8(context),
        commons::repair_utf8(message),
        exp ? "1" : "0",
    });
    return array.dump();
}

std::int64_t JournalRecord::timestamp_ms() const {
    // Example: 1.5 ms after the epoch gives 1, and 1.5 ms before it gives -1, because
    // duration_cast truncates toward zero.
    return std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
}

}  // namespace zelto
