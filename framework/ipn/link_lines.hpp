#pragma once

#include <string>

namespace zelto::ipn {

// The console lines of the links to other instances: their progress (connecting, up, closing, down,
// stopping), their failures and their refusal of an address. Anyone may register an instance, so what
// its link prints is caused by outside input: each kind of line is throttled over all links together
// (report_throttle: a few a second, then one summary line a second of what was not shown). A link that
// comes and goes now and then prints every line; a hundred that come and go print a few of each kind a
// second. A kind is a short text such as "link up"; it names the summary line.

// Whether a line of `kind` may be printed now; one that may not is counted for the kind's summary.
bool link_line_allowed(const std::string& kind);

// Logs `line` (console::log) unless the throttle holds a line of `kind` back.
void log_link_line(const std::string& kind, const std::string& line);

}  // namespace zelto::ipn
