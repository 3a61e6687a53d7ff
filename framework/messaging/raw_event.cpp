/*
 * Parses and writes the wire form of a bus record: '#', the decimal topic, then sender, payload
 * and source, each preceded by FS. The source runs to the end of the text.
 */
#include "framework/messaging/raw_event.hpp"

#include "framework/common/exception.hpp"

namespace zelto::messaging {

namespace {

const std::string location = "zelto::messaging::raw_event::constructor";

std::size_t next_separator(const std::string& text, std::size_t from) {
    const auto at = text.find(raw_event::FS, from);
    if (at == std::string::npos) throw zelto::exception("Invalid message format\r" + text, location);
    return at;
}

}  // namespace

raw_event::raw_event(std::string sender_id) : sender(std::move(sender_id)) {}

raw_event::raw_event(const std::string& text, std::string peer) {
    // An empty text or one without the leading '#' is refused before any search.
    if (text.empty() || text.front() != '#') throw zelto::exception("Invalid message prefix\r" + text, location);

    const auto first = next_separator(text, 1);
    // The topic text lies between '#' and the first separator. For "#12" followed by FS it gives
    // topic 12; a text that is not a number lets std::stoi throw.
    topic = mt{std::stoi(text.substr(1, first - 1), nullptr, 10)};

    const auto second = next_separator(text, first + 1);
    sender = text.substr(first + 1, second - first - 1);

    const auto third = next_separator(text, second + 1);
    payload = text.substr(second + 1, third - second - 1);

    // The source is everything after the third separator, so it may itself contain FS.
    source = text.substr(third + 1);
    peer_id = std::move(peer);
}

std::string raw_event::dump() const {
    std::string text;
    text.reserve(16 + sender.size() + payload.size() + source.size());
    text += '#';
    text += std::to_string(static_cast<std::int32_t>(topic));
    text += FS;
    text += sender;
    text += FS;
    text += payload;
    text += FS;
    text += source;
    return text;
}

}  // namespace zelto::messaging
