// Feeds arbitrary texts to the reader of the order JSON array. It may only give a whole order or throw
// zelto::exception at "zelto::Order::parse()"; an order it read writes out to an array that reads back
// to the same array. Anything else (a crash, a sanitizer report, a broken round trip) stops the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapters/model/order.hpp"
#include "framework/common/exception.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    zelto::Order order;
    const auto untouched = order.dump();
    try {
        order.parse(text);
    } catch (const zelto::exception& e) {
        check(e.trace == std::vector<std::string>{"zelto::Order::parse()"});
        check(order.dump() == untouched);  // a refused array changes nothing
        return 0;
    }
    const auto written = order.dump();
    zelto::Order again;
    again.parse(written);
    check(again.dump() == written);
    return 0;
}
