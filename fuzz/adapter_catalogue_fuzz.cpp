// Feeds arbitrary payloads to every message an adapter sends. The first two bytes choose a row of the
// inbound catalogue, the rest is the payload; the message is built and every accessor its class has
// is called. A message may only be read whole or fail with the error its reading names, unwrapped:
// the standard conversion errors (invalid argument, out of range), the JSON library's parse error of
// a trade or marks text, the item list's zelto::exception for a missing item, the zelto::exception of
// Order::parse (trace exactly "zelto::Order::parse()") for an order report, that of the task reader
// (input text the payload made printable) for a task report, the order book's "Raw message payload corrupted". A
// credential's message never fails. Anything else is a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <vector>

#include "adapters/catalogue/inbound_messages.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/utf8.hpp"

namespace {

using namespace zelto::ipn;
using namespace zelto::ipn::adapters;

void check(bool condition) {
    if (!condition) std::abort();
}

#define ZELTO_FUZZ_CALL(ACCESSOR) \
    if constexpr (requires { message.ACCESSOR(); }) (void)message.ACCESSOR();

// Calls each accessor of the catalogue that M has. An accessor that fails ends the round, as it would
// end the client's handler.
template <typename M>
void read_all(const M& message) {
    (void)message.payload();
    ZELTO_FUZZ_CALL(get_value)
    ZELTO_FUZZ_CALL(get)
    ZELTO_FUZZ_CALL(get_list)
    ZELTO_FUZZ_CALL(id)
    ZELTO_FUZZ_CALL(amount0)
    ZELTO_FUZZ_CALL(amount1)
    ZELTO_FUZZ_CALL(fee0)
    ZELTO_FUZZ_CALL(fee1)
    ZELTO_FUZZ_CALL(asset_from)
    ZELTO_FUZZ_CALL(asset_to)
    ZELTO_FUZZ_CALL(price)
    ZELTO_FUZZ_CALL(get_order_id)
    ZELTO_FUZZ_CALL(get_order_ext_id)
    ZELTO_FUZZ_CALL(get_order_external_id)
    ZELTO_FUZZ_CALL(get_request_id)
    ZELTO_FUZZ_CALL(get_req_id)
    ZELTO_FUZZ_CALL(get_int_id)
    ZELTO_FUZZ_CALL(get_ext_id)
    ZELTO_FUZZ_CALL(get_filled)
    ZELTO_FUZZ_CALL(get_fill_price)
    ZELTO_FUZZ_CALL(get_market_role)
    ZELTO_FUZZ_CALL(get_fee)
    ZELTO_FUZZ_CALL(get_rpl)
    ZELTO_FUZZ_CALL(get_reason)
    ZELTO_FUZZ_CALL(get_note)
    ZELTO_FUZZ_CALL(get_timestamp)
    ZELTO_FUZZ_CALL(get_rate)
    ZELTO_FUZZ_CALL(get_cost)
    ZELTO_FUZZ_CALL(message)
    ZELTO_FUZZ_CALL(type)
    ZELTO_FUZZ_CALL(get_old_price)
    ZELTO_FUZZ_CALL(get_new_price)
    ZELTO_FUZZ_CALL(get_method)
}

#undef ZELTO_FUZZ_CALL

// Whether the zelto::exception `e` is one that message M may throw.
template <typename M>
bool allowed(const zelto::exception& e, const std::string& payload) {
    using trace = std::vector<std::string>;
    const std::string what = e.what();
    const std::string printable = zelto::commons::printable(payload);
    if constexpr (std::is_same_v<M, Broadcast_Orderbook>) {
        return what == "Raw message payload corrupted" && e.input_text.empty();
    } else if constexpr (std::is_same_v<M, Broadcast_OrderInfo> || std::is_same_v<M, Broadcast_OrderGone>) {
        return e.trace == trace{"zelto::Order::parse()"} && e.input_text.empty();
    } else if constexpr (std::is_same_v<M, BlockchainSwapTaskUpdate>) {
        return e.trace == trace{"zelto::blockchain::SwapTask::parse()"} && e.input_text == printable;
    } else if constexpr (std::is_same_v<M, BlockchainMintTaskUpdate>) {
        return e.trace == trace{"zelto::blockchain::MintTask::parse()"} && e.input_text == printable;
    } else if constexpr (std::is_same_v<M, BlockchainRemoveTaskUpdate>) {
        return e.trace == trace{"zelto::blockchain::RemoveTask::parse()"} && e.input_text == printable;
    } else if constexpr (std::is_base_of_v<StringVectorEvent, M>) {
        return e.trace == trace{"zelto::ipn::StringVectorEvent::item()"} && e.input_text.empty() &&
               what.rfind("Missing message item\r", 0) == 0;
    } else {
        return false;
    }
}

// Messages whose reading parses JSON with the JSON library.
template <typename M>
constexpr bool reads_json = std::is_same_v<M, Broadcast_Trade> || std::is_same_v<M, Broadcast_EquityMarks> ||
                            std::is_same_v<M, Broadcast_UPL_Marks> || std::is_same_v<M, Broadcast_AVLS>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t row = ((std::size_t{data[0]} << 8) | data[1]) % inbound_catalogue.size();
    const std::uint16_t topic = inbound_catalogue[row].topic;
    const std::string payload(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto raw = std::make_shared<RawEvent>(topic, payload);
    visit_inbound(topic, [&]<typename M>(std::type_identity<M>) {
        try {
            const M message(raw);
            check(message.get_topic() == topic);
            read_all(message);
        } catch (const zelto::exception& e) {
            check(allowed<M>(e, payload));
        } catch (const std::invalid_argument&) {
            check(!is_secret_topic(topic));
        } catch (const std::out_of_range&) {
            check(!is_secret_topic(topic));
        } catch (const nlohmann::json::parse_error&) {
            check(reads_json<M>);
        }
    });
    return 0;
}
