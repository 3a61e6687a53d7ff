/*
 * Builds the payloads of the outbound adapter messages declared in the header. The setters turn an
 * enum or an interval into the integer their base carries, PlaceOrder sends the order's dump()
 * text, and the item-list messages fill `items` in a fixed order. Every pointer argument goes
 * through record_of and every free-text item through checked_item first, so bad input throws a
 * zelto::exception tagged with one of the constructor location strings below instead of producing
 * a message.
 */
#include "adapters/catalogue/outbound_messages.hpp"

#include <algorithm>
#include <limits>

#include "framework/common/commons.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/utf8.hpp"
#include "framework/ipn/number_text.hpp"

namespace zelto::ipn::adapters {

namespace {

// Whole milliseconds since the epoch, truncated toward zero.
std::string milliseconds_text(std::chrono::system_clock::time_point at) {
    return std::to_string(zelto::commons::milliseconds_since_epoch(at));
}

// The record a message is built from; an empty pointer is refused.
template <typename Record>
const Record& record_of(const std::shared_ptr<Record>& record, const char* what, const char* location) {
    // A null pointer throws before anything is built; for example a null task passed to
    // BlockchainMintTask gives "Task is not set" at MINT_TASK.
    if (!record) throw zelto::exception(std::string(what) + " is not set", location);
    return *record;
}

// The symbol of a task's token, as an item; an empty pointer is refused.
const std::string& symbol_of(const std::shared_ptr<const zelto::blockchain::Token>& token, const char* what,
                             const char* location) {
    // The same label covers both checks, so a null token_out and a token_out whose symbol holds a
    // separator are both reported under "Token Out".
    return checked_item(record_of(token, what, location).symbol, what, location);
}

// Each string is passed as the location of every exception its constructor raises.
constexpr const char* PLACE_ORDER = "zelto::ipn::adapters::PlaceOrder::PlaceOrder()";
constexpr const char* CANCEL_ORDER = "zelto::ipn::adapters::CancelOrder::CancelOrder()";
constexpr const char* SWAP_TASK = "zelto::ipn::adapters::BlockchainSwapTask::BlockchainSwapTask()";
constexpr const char* MINT_TASK = "zelto::ipn::adapters::BlockchainMintTask::BlockchainMintTask()";
constexpr const char* REMOVE_TASK = "zelto::ipn::adapters::BlockchainRemoveTask::BlockchainRemoveTask()";

}  // namespace

const std::string& checked_item(const std::string& text, const char* what, const char* location) {
    // Only the four bytes 0x1C to 0x1F are tested; the bytes of multi-byte UTF-8 characters are
    // all 0x80 or above, so they never match.
    const bool splits = std::any_of(text.begin(), text.end(), [](char c) { return c >= '\x1C' && c <= '\x1F'; });
    if (splits) {
        throw zelto::exception(std::string(what) + " holds a message separator\r", zelto::commons::printable(text),
                               location);
    }
    return text;
}

Set_Letter::Set_Letter(zelto::Letter letter) : table::Set_Letter(static_cast<int>(letter)) {}

// Example: 3,000,000,000 seconds becomes 2,147,483,647, and a negative interval below the int
// range becomes the int minimum.
Set_FundingsRequestInterval::Set_FundingsRequestInterval(std::chrono::seconds interval)
    : table::Set_FundingsRequestInterval(static_cast<int>(std::clamp<std::chrono::seconds::rep>(
          interval.count(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))) {}

Set_MovingMethod::Set_MovingMethod(zelto::MovingMethod method) : table::Set_MovingMethod(static_cast<int>(method)) {}

PlaceOrder::PlaceOrder(const std::shared_ptr<zelto::Order>& order)
    : table::PlaceOrder(record_of(order, "Order", PLACE_ORDER).dump()) {}

CancelOrder::CancelOrder(const zelto::InternalOrderID& internal_id, const zelto::ExternalOrderID& external_id,
                         const zelto::uid& request_id) {
    // A braced list is evaluated left to right, so a bad internal id throws before the external id
    // is checked; the request id's text is taken as is.
    items = {checked_item(internal_id, "Internal order id", CANCEL_ORDER),
             checked_item(external_id, "External order id", CANCEL_ORDER), request_id.as_string()};
}

BlockchainSwapTask::BlockchainSwapTask(const std::shared_ptr<zelto::blockchain::SwapTaskOnClient>& task) {
    const auto& swap = record_of(task, "Task", SWAP_TASK);
    items = {swap.id.as_string(), symbol_of(swap.token_in, "Token In", SWAP_TASK),
             symbol_of(swap.token_out, "Token Out", SWAP_TASK), NumberText::currency(swap.amount)};
}

BlockchainMintTask::BlockchainMintTask(const std::shared_ptr<zelto::blockchain::MintTask>& task) {
    const auto& mint = record_of(task, "Task", MINT_TASK);
    items = {mint.id.as_string(),
             symbol_of(mint.token0, "Token0", MINT_TASK),
             symbol_of(mint.token1, "Token1", MINT_TASK),
             NumberText::currency(mint.amount0),
             NumberText::currency(mint.amount1),
             NumberText::integer(mint.bandwidth)};
}

BlockchainRemoveTask::BlockchainRemoveTask(const std::shared_ptr<zelto::blockchain::RemoveTask>& task) {
    const auto& remove = record_of(task, "Task", REMOVE_TASK);
    items = {remove.id.as_string(), NumberText::integer(remove.position_id)};
}

RequestFundingHistory::RequestFundingHistory(const zelto::uid& request_id, std::chrono::system_clock::time_point from,
                                             std::chrono::system_clock::time_point to) {
    items = {request_id.as_string(), milliseconds_text(from), milliseconds_text(to)};
}

}  // namespace zelto::ipn::adapters
