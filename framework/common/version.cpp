/*
 * Turns a __DATE__ text ("Mmm dd yyyy", one-digit days padded with a space) and a __TIME__ text
 * ("hh:mm:ss") into "yy.mm.dd.hhmm". It returns "UNKNOWN" only when a separating space is missing.
 */
#include "framework/common/version.hpp"

#include <array>

#include "framework/common/commons.hpp"

namespace zelto::version {

std::string from_build_texts(const std::string& date, const std::string& time) {
    static const std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string rest = date;
    auto space = rest.find(' ');
    if (space == std::string::npos) return "UNKNOWN";
    const std::string month_name = rest.substr(0, space);
    std::string month;
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (month_name == months[i]) {
            // An unknown month name leaves `month` empty rather than giving "UNKNOWN".
            month = (i < 9 ? "0" : "") + std::to_string(i + 1);
        }
    }
    rest.erase(0, space + 1);
    // Skips the extra space __DATE__ puts before a one-digit day.
    commons::ltrim(rest);

    space = rest.find(' ');
    if (space == std::string::npos) return "UNKNOWN";
    std::string day = rest.substr(0, space);
    if (day.size() == 1) day = "0" + day;
    rest.erase(0, space + 1);

    // Keeps the last two digits of a four-digit year; a shorter rest is used as it is.
    const std::string year = rest.size() >= 4 ? rest.substr(2, 2) : rest;
    const std::string hour_minute = time.size() >= 5 ? time.substr(0, 2) + time.substr(3, 2) : time;
    return year + "." + month + "." + day + "." + hour_minute;
}

std::string as_string() { return from_build_texts(__DATE__, __TIME__); }

}  // namespace zelto::version
