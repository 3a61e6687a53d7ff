#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "framework/common/currency.hpp"
#include "framework/common/uid.hpp"

namespace zelto::dashboard {

// How many fundings of each letter one unit must collect for a row of the fundings table.
struct FundingsTableRecordTask {
    std::int32_t fundings_a = 0;
    std::int32_t fundings_b = 0;
    std::int32_t fundings_c = 0;

    FundingsTableRecordTask() = default;
    FundingsTableRecordTask(std::int32_t a, std::int32_t b, std::int32_t c)
        : fundings_a(a), fundings_b(b), fundings_c(c) {}

    bool operator==(const FundingsTableRecordTask&) const = default;
};

// One unit's progress in one row.
struct FundingsTableRecordUnit {
    bool completed = false;
    double progress = 0.0;  // percent of the task's total that is counted
    currency::Currency<currency::USD> profit_usd;
    currency::Currency<currency::PERCENT> profit_fr;
    std::int32_t fundings_a = 0;
    std::int32_t fundings_b = 0;
    std::int32_t fundings_c = 0;
};

// One row of the fundings table: the fundings of every tasked unit until each unit's counts reach
// its task.
struct FundingsTableRecord {
    using time_point = std::chrono::system_clock::time_point;

    std::map<int, FundingsTableRecordUnit> units;  // by unit id
    currency::Currency<currency::USD> profit;      // sum of the USD profits counted in the row
    std::int32_t no = 0;                           // row number shown to the operator
    zelto::uid id;                                 // a new random id
    time_point date_begin;                         // earliest funding counted
    time_point date_end;                           // latest funding counted

    FundingsTableRecord() = default;
    FundingsTableRecord(std::int32_t number, time_point time) : no(number), date_begin(time), date_end(time) {}
};

// Where the fundings table's rows may still take fundings, derived from the rows and never stored. A
// row that cannot take a unit's funding of a letter (the unit's entry completed, or full for the letter)
// never can again, since counts only grow; so the first row that may is found from where the last search
// stopped, and a report costs the same whatever the table's length. Made anew whenever the rows are not
// the ones it was made for.
struct FundingsTableIndex {
    const void* rows_seen = nullptr;  // the table's storage when last looked at
    std::size_t rows = 0;             // rows looked at for `largest_no`
    std::int32_t largest_no = 0;      // the largest row number among them
    std::size_t row_bound = 0;        // the most bytes one row of the current task takes in the content list; 0 unknown
    std::map<std::pair<int, int>, std::size_t> first_open;  // (unit id, letter code): the first row that may take it
};

}  // namespace zelto::dashboard
