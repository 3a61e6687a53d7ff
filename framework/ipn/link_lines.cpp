/*
 * Throttled console output for the links: both functions ask the process-wide report_throttle
 * about the line's kind before anything is printed.
 */
#include "framework/ipn/link_lines.hpp"

#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"

namespace zelto::ipn {

bool link_line_allowed(const std::string& kind) { return commons::report_throttle::instance().allow(kind); }

void log_link_line(const std::string& kind, const std::string& line) {
    if (link_line_allowed(kind)) console::log(line);
}

}  // namespace zelto::ipn
