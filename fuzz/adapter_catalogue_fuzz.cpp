// Feeds arbitrary payloads to every message an adapter sends. The first two bytes choose a row of the
// inbound catalogue, the rest is the payload; the message is built and every accessor its class has
// is called. A message may only be read whole or fail with zelto::exception (a credential's failure
// quoting nothing of it), the order book also with the standard conversion errors its reader
// raises; anything else is a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "adapters/catalogue/inbound_messages.hpp"
#include "framework/common/exception.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t row = ((std::size_t{data[0]} << 8) | data[1]) % inbound_catalogue.size();
    const std::uint16_t topic = inbound_catalogue[row].topic;
    const auto raw = std::make_shared<RawEvent>(topic, std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    try {
        visit_inbound(topic, [&]<typename M>(std::type_identity<M>) {
            const M message(raw);
            check(message.get_topic() == topic);
            read_all(message);
        });
    } catch (const zelto::exception& e) {
        const std::string what = e.what();
        if (topic == Broadcast_Orderbook::topic) {
            check(what == "Raw message payload corrupted");
        } else {
            check(what.rfind("Unreadable adapter message " + std::string(inbound_catalogue[row].name), 0) == 0);
        }
        if (is_secret_topic(topic)) check(e.input_text.empty() && what.find('\r') == std::string::npos);
    } catch (const std::invalid_argument&) {
        check(topic == Broadcast_Orderbook::topic);  // the book's numbers fail with the standard errors
    } catch (const std::out_of_range&) {
        check(topic == Broadcast_Orderbook::topic);
    }
    return 0;
}
