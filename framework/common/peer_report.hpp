#pragma once

#include <string>

#include "framework/common/exception.hpp"

namespace zelto::commons {

// Reports of what a peer sent (an instance on a link, a browser): a peer's text in them is quoted
// bounded and printable (bounded_quote), and a flood of them is throttled per kind
// (report_throttle), so that one peer can neither flood the console nor write on it at will.

// The kind of a throttled report about one peer: "<what> from <peer>", e.g. "malformed text from
// 127.0.0.1:4001". Each peer's reports are then held back on their own.
std::string peer_kind(const std::string& what, const std::string& peer);

// The exception being handled (call it only inside a catch block) as a report of a peer's input
// shows it: its message quoted with bounded_quote_lines, its input text with bounded_quote, its
// trace kept, then `location` when it is not empty. An exception that is not a zelto::exception has
// no input text; an object that is not an exception is "Unknown exception".
zelto::exception bounded_failure(const std::string& location = "");

// Reports the exception being handled, caused by a peer's input, with the console's exception
// block (badge `where`), bounded as bounded_failure makes it, unless the process-wide throttle holds
// back a report of `kind` now. A std::exception that is not a zelto::exception keeps the block
// without input text and trace. Call it only inside a catch block.
void report_peer_failure(const std::string& kind, const std::string& where);

}  // namespace zelto::commons
