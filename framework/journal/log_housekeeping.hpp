#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// Reads the names of dated log files: a stem (the file name without its last extension) that
// begins "YYYY-MM-DD_" + short program name + "_" + instance name.
struct LogFileStem {
    // The date at the head of the stem: none when the stem is shorter than "YYYY-MM-DD_", when a
    // digit, "-" or "_" is not where it belongs, or when that day does not exist.
    static std::optional<std::chrono::year_month_day> date(std::string_view stem);
    // True when the stem holds a date and the program and instance names follow it as above.
    static bool is_own(std::string_view stem, std::string_view short_program_name, std::string_view name);
};

// Removes a program's old dated log files from a folder.
class LogHousekeeping {
public:
    // Local midnight (the machine's time zone, daylight saving as its rules say) of `day`; none
    // when the library cannot represent it.
    static std::optional<std::chrono::system_clock::time_point> local_midnight(std::chrono::year_month_day day);
    // The oldest file date that stays: local midnight of the calendar day `retention` days before
    // the local date of `now`. With one day, files of today and yesterday stay, also on the days
    // a daylight-saving change makes 23 or 25 hours long.
    static std::optional<std::chrono::system_clock::time_point> cutoff(std::chrono::system_clock::time_point now,
                                                                       std::chrono::days retention);

    // One pass over `folder`: removes every file whose stem is this program's (LogFileStem::is_own)
    // and whose date's local midnight is earlier than cutoff(now, retention). Every other entry
    // (another program's file, a name without a date, a folder, a file that cannot be removed) is
    // skipped and the pass goes on; a folder that is missing or cannot be read ends it. Returns the
    // count of files removed. Never throws.
    static std::size_t run(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                           const std::string& short_program_name, const std::string& name,
                           std::chrono::days retention) noexcept;
};

}  // namespace zelto
