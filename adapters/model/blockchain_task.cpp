/*
 * Parses adapter reports of swap, mint and remove tasks from JSON and merges a newer report into a
 * held task. Each kind's Table pairs JSON keys with member pointers and names an error location.
 * parse and update both walk that tuple with std::apply and a comma fold, so a new field needs one
 * Field entry and, for a new member type, one read overload. parse rewraps any std::exception as a
 * zelto::exception carrying the printable message, the printable input and that location.
 */
#include "adapters/model/blockchain_task.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::blockchain {

namespace {

// One reported field: its JSON key and the member it fills.
template <typename Kind, typename Member>
struct Field {
    // It points to a string literal, which lets each table be a constexpr tuple.
    const char* key;
    Member Kind::*member;
};

// Lets a table entry name only the key and the member pointer; Kind and Member are deduced from
// the pointer.
template <typename Kind, typename Member>
Field(const char*, Member Kind::*) -> Field<Kind, Member>;

// Each kind's reported fields in the order of its report, and where its parse() reports failures.
template <typename Kind>
struct Table;

template <>
struct Table<SwapTask> {
    static constexpr const char* location = "zelto::blockchain::SwapTask::parse()";
    // Keys are read in this order, so the first key in this list whose reading throws is the one
    // an error names.
    static constexpr auto fields = std::tuple{
        Field{"id", &SwapTask::id},
        Field{"state", &SwapTask::state},
        Field{"token_in", &SwapTask::token_in},
        Field{"token_out", &SwapTask::token_out},
        Field{"amount", &SwapTask::amount},
        Field{"result", &SwapTask::result},
        Field{"fail_reason", &SwapTask::fail_reason},
        Field{"note", &SwapTask::note},
    };
};

template <>
struct Table<MintTask> {
    static constexpr const char* location = "zelto::blockchain::MintTask::parse()";
    static constexpr auto fields = std::tuple{
        Field{"id", &MintTask::id},
        Field{"state", &MintTask::state},
        Field{"token0", &MintTask::token0},
        Field{"token1", &MintTask::token1},
        Field{"amount0", &MintTask::amount0},
        Field{"amount1", &MintTask::amount1},
        Field{"bandwidth", &MintTask::bandwidth},
        Field{"result", &MintTask::result},
        Field{"fail_reason", &MintTask::fail_reason},
        Field{"note", &MintTask::note},
    };
};

template <>
struct Table<RemoveTask> {
    static constexpr const char* location = "zelto::blockchain::RemoveTask::parse()";
    static constexpr auto fields = std::tuple{
        Field{"id", &RemoveTask::id},
        Field{"state", &RemoveTask::state},
        Field{"position_id", &RemoveTask::position_id},
        Field{"result", &RemoveTask::result},
        Field{"fail_reason", &RemoveTask::fail_reason},
        Field{"note", &RemoveTask::note},
    };
};

// Reading one reported value, by the member's type.
void read(const nlohmann::json& value, const std::string& what, uid& out) { out = uid(json_text(value, what)); }

void read(const nlohmann::json& value, const std::string& what, std::shared_ptr<const Token>& out) {
    out = Tokens::get_by_symbol(json_text(value, what));
}

void read(const nlohmann::json& value, const std::string& what, asset& out) { out = asset(json_double(value, what)); }

void read(const nlohmann::json& value, const std::string& what, std::string& out) { out = json_text(value, what); }

// Enums and 32-bit integers both come through json_int and a static_cast.
template <typename Number>
requires std::is_enum_v<Number> || std::is_same_v<Number, std::int32_t>
void read(const nlohmann::json& value, const std::string& what, Number& out) {
    out = static_cast<Number>(json_int(value, what));
}

}  // namespace

template <typename Kind>
std::string BlockchainTask<Kind>::FailReasonToString(const FailReason& reason) {
    switch (reason) {
        case FailReason::UNSPECIFIED: return "unspecified";
        case FailReason::MALFORMED: return "malformed";
        case FailReason::TRANSPORT_ERROR: return "transport error";
    }
    // Reached by a reason outside the three listed values, such as one cast from an unexpected
    // report integer.
    return "unknown";
}

template <typename Kind>
Kind BlockchainTask<Kind>::parse(const std::string& text) {
    try {
        const auto report = parse_peer_json(text);
        Kind task;
        std::apply(
            [&](const auto&... field) {
                (read(json_member(report, field.key, "the report"), std::string("\"") + field.key + "\"",
                      task.*(field.member)),
                 ...);
            },
            Table<Kind>::fields);
        return task;
    } catch (const std::exception& e) {
        throw zelto::exception(commons::printable(e.what()), commons::printable(text), Table<Kind>::location);
    }
}

template <typename Kind>
bool BlockchainTask<Kind>::update(const Kind& other) {
    // The cast compiles only because Kind derives from BlockchainTask<Kind>, which lets the base
    // reach the derived members.
    auto& self = static_cast<Kind&>(*this);
    bool changed = false;
    std::apply(
        [&](const auto&... field) {
            const auto take = [&](const auto& f) {
                if (self.*(f.member) == other.*(f.member)) return;
                self.*(f.member) = other.*(f.member);
                changed = true;
            };
            (take(field), ...);
        },
        Table<Kind>::fields);
    // Example: two reports that differ only in state and note copy those two members and return
    // true, while identical reports assign nothing and return false.
    return changed;
}

template class BlockchainTask<SwapTask>;
template class BlockchainTask<MintTask>;
template class BlockchainTask<RemoveTask>;

}  // namespace zelto::blockchain
