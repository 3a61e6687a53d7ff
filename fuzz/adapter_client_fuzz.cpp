// Feeds arbitrary messages to the inbound handlers of an adapter client that is never run (no
// network), through Client::handle_message, so that sequences reach the handlers that depend on
// earlier state (an instrument after a list, a letter before a trade, a reset after marks).
//
// Input: one flags byte (bit 0: every hook and callback throws), then records of two selector bytes,
// a two-byte little-endian length and the payload (cut to what is left). A selector with its top
// bit set is a raw 16-bit topic (most have no handler); otherwise it picks one of the subscribed
// topics.
//
// Besides the sanitizers: handle_message never throws; a message gives at most one report when no
// hook throws; a whole input gives at most a few reports of each kind, however many of its messages
// fail (the reports are throttled per kind and adapter; "now" stands still within an input and moves
// on by two seconds before the next); a known letter is never replaced by none; the wallet list is
// empty while it is not consistent; a credential's payload never reaches the console.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/adapter_client.hpp"
#include "adapters/catalogue/inbound_messages.hpp"
#include "framework/common/console.hpp"
#include "framework/common/instance_configuration.hpp"
#include "framework/common/report_throttle.hpp"
#include "tests/support/stepped_clock.hpp"

namespace {

using zelto::adapters::Client;

void check(bool condition) {
    if (!condition) std::abort();
}

bool hooks_throw = false;

void maybe_throw() {
    if (hooks_throw) throw std::runtime_error("hook failed");
}

// The console's output while the fuzzer runs: kept for the checks, never printed. The throttle's
// thread may write a summary line at any time, so it is read and emptied under the console's lock.
std::ostringstream& console_output() {
    static std::ostringstream output;
    return output;
}

std::string take_output() {
    std::lock_guard lock(zelto::console::stdout_mtx);
    std::string text = console_output().str();
    console_output().str("");
    return text;
}

// The kinds of report an adapter's messages can cause (failed message, failed hook, order book
// error, pipeline warning), each printed at most this often within one second.
constexpr std::size_t REPORT_KINDS = 4;
constexpr std::size_t REPORTS_PER_INPUT = REPORT_KINDS * zelto::commons::report_throttle::default_per_second;

zelto::testing::SteppedClock& stepped_clock() {
    static auto* const clock =
        new zelto::testing::SteppedClock(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50));
    return *clock;
}

// `text` without ANSI colour sequences and without white space, so that a wrapped line reads whole.
std::string squeezed(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033') {
            while (i < text.size() && text[i] != 'm') ++i;
            continue;
        }
        if (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t') continue;
        result += text[i];
    }
    return result;
}

// The console's report blocks in `text`: a badge "UNHANDLED EXCEPTION" or "ERROR" at the head of a
// block, that is on a new line indented by one column and coloured. A peer's text quoted in a block is
// made printable (no escape character) and indented by two, so it cannot pass for one.
std::size_t reports(const std::string& text) {
    const std::string head = "\n \033[";
    std::size_t count = 0;
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        auto end = at + head.size();
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) ++end;
        if (end >= text.size() || text[end] != 'm') continue;
        for (const std::string badge : {" UNHANDLED EXCEPTION ", " ERROR ", " WARNING "}) {
            if (text.compare(end + 1, badge.size(), badge) == 0) ++count;
        }
    }
    return count;
}

Client& client() {
    static Client* const instance = [] {
        std::cout.rdbuf(console_output().rdbuf());
        auto configuration = std::make_shared<zelto::InstanceConfiguration>();
        configuration->identity = "FUZZ0001";
        auto* made =
            new Client(zelto::application::DASHBOARD, "127.0.0.1", 1, configuration, zelto::Letter::NONE, -1.0, "", "");
        // Every hook list gets one hook that reads what it is given, and may throw.
        made->hook_on_trade([](Client* c, zelto::statistics::Trade trade) {
            check(trade.letter() != zelto::Letter::NONE || c->letter.load() == zelto::Letter::NONE);
            maybe_throw();
        });
        made->on_order_amend_succeed(
            [](Client*, const std::string&, const std::string&, const std::string&) { maybe_throw(); });
        made->on_order_amend_failed([](Client*, const std::string&, const std::string&, const std::string&,
                                       const std::string&) { maybe_throw(); });
        made->hook_on_order_cancellation_request_sent([](Client*, const zelto::uid&) { maybe_throw(); });
        made->hook_on_order_cancellation_request_accepted([](Client*, const zelto::uid&, const zelto::InternalOrderID&,
                                                             const zelto::ExternalOrderID&) { maybe_throw(); });
        made->hook_on_order_cancellation_request_rejected(
            [](Client*, const zelto::uid&, const std::string&) { maybe_throw(); });
        made->hook_on_funding([](Client*, const std::chrono::system_clock::time_point&,
                                 const zelto::currency::Currency<zelto::currency::PERCENT>&,
                                 const zelto::currency::Currency<zelto::currency::ASSET>&) { maybe_throw(); });
        made->hook_on_order_moving_initiated([](Client*, const zelto::InternalOrderID&, const Client::price&,
                                                const Client::price&, zelto::MovingMethod) { maybe_throw(); });
        made->hook_on_order_moving_succeed(
            [](Client*, const zelto::InternalOrderID&, const Client::price&, const Client::price&) { maybe_throw(); });
        made->hook_on_order_moving_failed([](Client*, const zelto::InternalOrderID&, const Client::price&,
                                             const Client::price&, const std::string&) { maybe_throw(); });
        made->hook_on_mam_conversion(
            [](Client*, const std::string&, const std::string&, const Client::price&) { maybe_throw(); });
        // A holder callback that walks the state the reset touches.
        made->operative.hook_update_callback([](Client* c) {
            (void)c->consistent_wallets();
            (void)c->get_tick_precision();
            (void)c->get_contract_type();
            maybe_throw();
        });
        made->instruments.hook_update_callback([](Client* c) {
            (void)c->current_instrument();
            maybe_throw();
        });
        made->request_funding_history({}, {}, [](Client*, const std::string* payload) {
            check(payload != nullptr);
            maybe_throw();
        });
        return made;
    }();
    return *instance;
}

bool is_secret(std::uint16_t topic) {
    for (const auto secret : zelto::ipn::adapters::secret_topics) {
        if (secret == topic) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint16_t> topics = Client::subscribed_topics();
    auto& clock = stepped_clock();
    auto& adapter = client();
    if (size < 1) return 0;
    hooks_throw = (data[0] & 1) != 0;
    // A new second for every kind: what the last input held back is summed up before this one runs.
    clock.advance(std::chrono::seconds(2));
    zelto::commons::report_throttle::instance().flush();
    (void)take_output();
    std::size_t reports_in_input = 0;
    std::size_t at = 1;
    while (at + 4 <= size) {
        const std::uint16_t selector = static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
        const std::uint16_t topic =
            (selector & 0x8000) ? static_cast<std::uint16_t>(selector & 0x7FFF) : topics[selector % topics.size()];
        const std::size_t length = std::min<std::size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
        const std::string payload(reinterpret_cast<const char*>(data + at + 4), length);
        at += 4 + length;

        const auto letter_before = adapter.letter.load();
        try {
            adapter.handle_message(std::make_shared<zelto::ipn::RawEvent>(topic, payload));
        } catch (...) {
            std::abort();  // nothing a peer sends may leave the handler
        }
        const std::string output = take_output();

        const auto reported = reports(output);
        if (!hooks_throw) check(reported <= 1);
        reports_in_input += reported;
        check(reports_in_input <= REPORTS_PER_INPUT);
        if (letter_before != zelto::Letter::NONE) check(adapter.letter.load() != zelto::Letter::NONE);
        if (!adapter.is_consistent_wallets()) check(adapter.consistent_wallets().object->empty());
        if (is_secret(topic)) {
            // Long enough not to match the report's own words by chance.
            const std::string secret = squeezed(payload);
            if (secret.size() >= 16) check(squeezed(output).find(secret) == std::string::npos);
        }
    }
    return 0;
}
