#pragma once

#include <cstddef>
#include <string>

namespace zelto::dashboard {

// The most a browser record carries of one text that an instance chose (its device, OS, comment,
// symbols, addresses...): bytes of the text's JSON form, quotes not counted. Every browser receives the
// instance list each second, and a session that holds more than the server's send bound (16 MiB) unsent
// is closed: with every text of every record at this bound, a list of 500 instances stays near 2 MiB
// (an adapter record has 13 such texts). Legitimate texts (host names, OS names, addresses, tickers)
// are far shorter.
inline constexpr std::size_t MIRRORED_TEXT_LIMIT = 256;

// `text` as a browser record shows it: invalid UTF-8 replaced by U+FFFD, and, when its JSON form would
// be longer than MIRRORED_TEXT_LIMIT, cut at a character boundary and marked with "... (N bytes)",
// N being the length of the text as the instance sent it. The marked text's JSON form still fits the
// limit. Reads only the first MIRRORED_TEXT_LIMIT bytes of a long text.
std::string mirrored_text(const std::string& text);

// The mark that shows where a browser record leaves out what an instance sent: "... (N bytes)", N the
// size of what was left out as a whole (a text as the instance sent it, a unit's state as written).
std::string cut_mark(std::size_t bytes);

}  // namespace zelto::dashboard
