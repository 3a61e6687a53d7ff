/*
 * Finds and removes a program's dated log files that have fallen out of a retention window.
 * LogFileStem reads the "YYYY-MM-DD_" head of a file stem and checks that the program and instance
 * names follow it. LogHousekeeping turns dates into local-midnight time points and sets the cutoff
 * in whole calendar days back from now. run lists the folder, collects each matching non-directory
 * file dated before the cutoff, then removes them and counts the successes. No state is kept
 * between calls.
 */
#include "framework/journal/log_housekeeping.hpp"

#include <ctime>
#include <vector>

namespace zelto {

namespace {

// The value of `count` decimal digits at `at`; none when one of them is not a digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    // The caller keeps at + count within text; the callers read at most four digits, so the value
    // stays below 10000.
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

constexpr std::size_t date_prefix = 11;  // "YYYY-MM-DD_"

}  // namespace

std::optional<std::chrono::year_month_day> LogFileStem::date(std::string_view stem) {
    // The size check comes first so that indexes 4, 7 and 10 are in range; a month of 13 passes
    // the digit checks and fails ok() below.
    if (stem.size() < date_prefix || stem[4] != '-' || stem[7] != '-' || stem[10] != '_') return std::nullopt;
    const auto year = digits(stem, 0, 4);
    const auto month = digits(stem, 5, 2);
    const auto day = digits(stem, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                          std::chrono::day{*day}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

bool LogFileStem::is_own(std::string_view stem, std::string_view short_program_name, std::string_view name) {
    if (!date(stem)) return false;
    std::string_view rest = stem.substr(date_prefix);
    if (!rest.starts_with(short_program_name)) return false;
    rest.remove_prefix(short_program_name.size());
    if (!rest.starts_with('_')) return false;
    rest.remove_prefix(1);
    // The instance name need only begin the remainder; anything may follow it.
    return rest.starts_with(name);
}

std::optional<std::chrono::system_clock::time_point> LogHousekeeping::local_midnight(std::chrono::year_month_day day) {
    if (!day.ok()) return std::nullopt;
    std::tm local{};
    local.tm_year = static_cast<int>(day.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    local.tm_isdst = -1;  // the time zone's rules decide
    // mktime reads the fields as local time and normalises them; -1 is its failure value.
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // A date past what the clock can hold (the year 2262) is no date of ours.
    const auto latest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
    const auto earliest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::min());
    if (t > latest.count() || t < earliest.count()) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

std::optional<std::chrono::system_clock::time_point> LogHousekeeping::cutoff(std::chrono::system_clock::time_point now,
                                                                             std::chrono::days retention) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Example: with one day of retention and a local day of the 10th, sys_days subtraction gives
    // the 9th in calendar days rather than 24-hour spans, so files of the 9th and 10th stay and
    // the 8th goes.
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    const std::chrono::year_month_day today{std::chrono::year{local.tm_year + 1900},
                                            std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                            std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    return local_midnight(std::chrono::year_month_day{std::chrono::sys_days{today} - retention});
}

std::size_t LogHousekeeping::run(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                                 const std::string& short_program_name, const std::string& name,
                                 std::chrono::days retention) noexcept {
    try {
        const auto limit = cutoff(now, retention);
        if (!limit) return 0;

        // The names first, removals after: the listing does not change under the reader.
        std::vector<std::filesystem::path> due;
        std::error_code ec;
        // An error from opening or advancing the iterator sets ec and ends the loop, before the
        // first entry when the folder cannot be opened.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto stem = it->path().stem().string();
            if (!LogFileStem::is_own(stem, short_program_name, name)) continue;
            std::error_code kind_error;
            // An entry whose type cannot be read is skipped like a directory.
            if (it->is_directory(kind_error) || kind_error) continue;
            // Dereferencing is sound because is_own already required date() to succeed.
            const auto file_date = local_midnight(*LogFileStem::date(stem));
            // A date whose midnight cannot be represented leaves the file in place.
            if (file_date && *file_date < *limit) due.push_back(it->path());
        }

        std::size_t removed = 0;
        for (const auto& path : due) {
            std::error_code remove_error;
            // remove returns false on an error and when the file has vanished since the listing,
            // so neither is counted.
            if (std::filesystem::remove(path, remove_error)) ++removed;
        }
        return removed;
    } catch (...) {
        // Out of memory while listing: the next pass tries again.
        return 0;
    }
}

}  // namespace zelto
