// Feeds arbitrary texts to the IPN readers: the "@" text form, then the payload through every typed
// base and the handshake. A reader may only return a whole value or throw zelto::exception or the
// standard conversion errors; anything else, or a broken round trip, is a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "framework/common/exception.hpp"
#include "framework/ipn/item_list.hpp"
#include "framework/ipn/raw_event.hpp"
#include "framework/ipn/session_messages.hpp"
#include "framework/ipn/typed_events.hpp"

namespace {

using namespace zelto::ipn;

ZELTO_IPN_MESSAGE(60001, FuzzInteger, IntegerEvent)
ZELTO_IPN_MESSAGE(60002, FuzzDouble, DoubleEvent)
ZELTO_IPN_MESSAGE(60003, FuzzBoolean, BooleanEvent)
ZELTO_IPN_MESSAGE(60004, FuzzStrings, StringVectorEvent)
ZELTO_IPN_MESSAGE(60005, FuzzIntegers, IntegerVectorEvent)
ZELTO_IPN_MESSAGE(60006, FuzzUsd, CurrencyEvent<zelto::currency::USD>)
ZELTO_IPN_MESSAGE(60007, FuzzAsset, CurrencyEvent<zelto::currency::ASSET>)

void check(bool condition) {
    if (!condition) std::abort();
}

// Runs one reader; the failures a reader may raise are expected.
template <typename Reader>
void attempt(Reader reader) {
    try {
        reader();
    } catch (const zelto::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

void read_payload(const std::shared_ptr<RawEvent>& raw) {
    attempt([&] {
        FuzzInteger m(raw);
        check(FuzzInteger(std::make_shared<RawEvent>(m.raw_event()->dump())).value == m.value);
    });
    attempt([&] {
        FuzzDouble m(raw);
        (void)m.payload();
    });
    attempt([&] {
        FuzzBoolean m(raw);
        check(m.value == (raw->payload == "1"));
    });
    attempt([&] {
        FuzzStrings m(raw);
        check(ItemList::read(m.payload()) == m.items);
        if (!m.items.empty()) (void)m.item(m.items.size() - 1);
    });
    attempt([&] {
        FuzzIntegers m;
        m.parse(raw);
        FuzzIntegers back;
        back.parse(m.raw_event());
        check(back.items == m.items);
    });
    attempt([&] {
        FuzzUsd m(raw);
        (void)m.payload();
    });
    attempt([&] {
        FuzzAsset m(raw);
        (void)m.payload();
    });
    attempt([&] {
        ev::IPN_Handshake h(raw);
        check(h.items.size() >= 5 && h.identity == h.items[1] && h.password == h.items[4]);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<RawEvent> raw;
    try {
        raw = std::make_shared<RawEvent>(text);
    } catch (const zelto::exception& e) {
        check(std::string(e.what()).rfind("Corrupted message\r", 0) == 0);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    if (raw) {
        const RawEvent back(raw->dump());
        check(back.topic == raw->topic && back.payload == raw->payload);
    }
    // The whole input also serves as a payload, so the payload readers see every text.
    read_payload(std::make_shared<RawEvent>(60000, text));
    return 0;
}
