/*
 * Turns an IPN event to and from its text: the PREFIX character, the decimal topic, the FS
 * separator, then the payload. Text that is not in this form throws zelto::exception carrying the
 * text and the reason.
 */
#include "framework/ipn/raw_event.hpp"

#include <utility>

#include "framework/common/exception.hpp"
#include "framework/ipn/number_text.hpp"

namespace zelto::ipn {

namespace {

const std::string LOCATION = "zelto::ipn::RawEvent::constructor";

[[noreturn]] void reject(const std::string& text, const std::string& reason) {
    throw zelto::exception("Corrupted message\r" + text + "\r" + reason + "\r" + text, LOCATION);
}

}  // namespace

RawEvent::RawEvent(std::uint16_t topic_, std::string payload_) : topic(topic_), payload(std::move(payload_)) {}

RawEvent::RawEvent(const std::string& text) {
    if (text.empty() || text.front() != PREFIX) reject(text, "Invalid message prefix");
    const auto separator = text.find(FS);
    if (separator == std::string::npos) reject(text, "Empty message topic");
    // Both fields are set only once the whole text has been read.
    const auto read_topic = NumberText::read_topic(text.substr(1, separator - 1));
    payload = text.substr(separator + 1);
    topic = read_topic;
}

std::string RawEvent::dump() const {
    std::string text;
    // The 8 covers the prefix, up to five topic digits and the separator.
    text.reserve(8 + payload.size());
    text += PREFIX;
    text += std::to_string(topic);
    text += FS;
    text += payload;
    return text;
}

}  // namespace zelto::ipn
