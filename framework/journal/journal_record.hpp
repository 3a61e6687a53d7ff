#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/common/uid.hpp"

namespace zelto {

// The kind of a journal record, by the operation that wrote it.
enum class JournalRecordType : int { MESSAGE = 0, WARNING = 1, ERROR = 2, VERBOSE = 3 };

// The journal topic of a record; this program writes only GENERAL.
enum class JournalRecordTopic : int { GENERAL = 0 };

// One entry of the journal: what the worker stores, broadcasts and echoes.
class JournalRecord {
public:
    std::uint64_t id = 0;  // 0 in memory; the table assigns it when the record is stored
    JournalRecordType type = JournalRecordType::MESSAGE;
    zelto::uid routine_id{0UL};
    JournalRecordTopic topic = JournalRecordTopic::GENERAL;
    std::chrono::system_clock::time_point timestamp{};
    std::string instance_id;
    std::string context;
    std::string message;
    bool exp = false;  // set by message_exp and warning_exp; never stored

    JournalRecord() = default;
    JournalRecord(const JournalRecord&) = default;
    JournalRecord(JournalRecord&&) = default;
    JournalRecord& operator=(const JournalRecord&) = default;
    JournalRecord& operator=(JournalRecord&&) = default;

    // The compact JSON array of ten strings that browsers receive: index, id, type, topic,
    // routine id, milliseconds since the epoch, instance id, context, message and "1"/"0" for
    // exp. Texts that are not valid UTF-8 are written with the bad bytes replaced by U+FFFD.
    std::string dumpJson(const int& index) const;

    // Milliseconds since the epoch, truncated toward zero.
    std::int64_t timestamp_ms() const;
};

}  // namespace zelto
