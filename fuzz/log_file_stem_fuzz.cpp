// Drives the reader of dated log-file names that the journal's housekeeping trusts before it
// removes a file: any bytes as a stem, and as program and instance names. A date is read only
// where it is written, and only a file whose name carries that date can count as the program's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "framework/journal/log_housekeeping.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto date = zelto::LogFileStem::date(bytes);
    if (date) {
        check(date->ok());
        char head[32];
        std::snprintf(head, sizeof head, "%04d-%02u-%02u_", static_cast<int>(date->year()),
                      static_cast<unsigned>(date->month()), static_cast<unsigned>(date->day()));
        check(bytes.starts_with(head));
        zelto::LogHousekeeping::local_midnight(*date);

        // The same date with these names is always the program's own.
        const std::string own = std::string(head) + "zt-ada_main";
        check(zelto::LogFileStem::is_own(own, "zt-ada", "main"));
    }

    // The bytes split into a stem and two names at the positions the first two bytes give.
    if (size >= 2) {
        const std::string_view rest = bytes.substr(2);
        const std::size_t a = data[0] % (rest.size() + 1);
        const std::size_t b = a + data[1] % (rest.size() - a + 1);
        const auto stem = rest.substr(0, a);
        const auto short_name = rest.substr(a, b - a);
        const auto name = rest.substr(b);
        if (zelto::LogFileStem::is_own(stem, short_name, name)) {
            check(zelto::LogFileStem::date(stem).has_value());
            check(stem.substr(11).starts_with(short_name));
        }
    }
    return 0;
}
