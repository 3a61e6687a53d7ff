// Feeds arbitrary texts to the readers of the adapter's JSON reports: instruments, trades and the
// three kinds of blockchain task. An instrument or trade is whole or refused with std::invalid_argument
// (or the JSON library's parse error for text that is not JSON); a task report is whole or refused with
// zelto::exception at its kind's location, carrying the report made printable. A task read twice
// is the same task.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/model/blockchain_task.hpp"
#include "adapters/model/instrument.hpp"
#include "adapters/model/trade.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename Task>
void read_task(const std::string& text, const char* location) {
    try {
        auto task = Task::parse(text);
        check(!task.update(Task::parse(text)));
    } catch (const zelto::exception& e) {
        check(e.trace == std::vector<std::string>{location});
        check(e.input_text == zelto::commons::printable(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        const auto value = zelto::parse_peer_json(text);
        try {
            const zelto::Instrument instrument(value);
            check(!instrument.favorite || value.contains("favorite"));
        } catch (const std::invalid_argument&) {
        }
        try {
            zelto::statistics::Trade trade(value);
            check(!trade.modified);
            trade.setLetter(trade.letter());
            check(!trade.modified);
        } catch (const std::invalid_argument&) {
        }
    } catch (const nlohmann::json::parse_error&) {
    } catch (const std::invalid_argument&) {  // nested too deep
    }

    read_task<zelto::blockchain::SwapTask>(text, "zelto::blockchain::SwapTask::parse()");
    read_task<zelto::blockchain::MintTask>(text, "zelto::blockchain::MintTask::parse()");
    read_task<zelto::blockchain::RemoveTask>(text, "zelto::blockchain::RemoveTask::parse()");
    return 0;
}
