#include "adapters/catalogue/outbound_messages.hpp"

#include <algorithm>
#include <limits>

#include "framework/common/exception.hpp"
#include "framework/common/utf8.hpp"
#include "framework/ipn/number_text.hpp"

namespace zelto::ipn::adapters {

namespace {

// Whole milliseconds since the epoch, truncated toward zero.
std::string milliseconds_text(std::chrono::system_clock::time_point at) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

}  // namespace

const std::string& checked_item(const std::string& text, const char* what, const char* location) {
    const bool splits = std::any_of(text.begin(), text.end(), [](char c) { return c >= '\x1C' && c <= '\x1F'; });
    if (splits) {
        throw zelto::exception(std::string(what) + " holds a message separator\r", zelto::commons::printable(text),
                               location);
    }
    return text;
}

Set_Letter::Set_Letter(zelto::Letter letter) : table::Set_Letter(static_cast<int>(letter)) {}

Set_FundingsRequestInterval::Set_FundingsRequestInterval(std::chrono::seconds interval)
    : table::Set_FundingsRequestInterval(static_cast<int>(
          std::clamp<std::chrono::seconds::rep>(interval.count(), std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()))) {}

RequestFundingHistory::RequestFundingHistory(const zelto::uid& request_id, std::chrono::system_clock::time_point from,
                                             std::chrono::system_clock::time_point to) {
    items = {request_id.as_string(), milliseconds_text(from), milliseconds_text(to)};
}

}  // namespace zelto::ipn::adapters
