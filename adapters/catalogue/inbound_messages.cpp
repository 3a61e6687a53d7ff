#include "adapters/catalogue/inbound_messages.hpp"

#include <algorithm>

#include "framework/common/utf8.hpp"

namespace zelto::ipn::adapters {

std::string_view inbound_message_name(std::uint16_t topic) {
    const auto at = std::find_if(inbound_catalogue.begin(), inbound_catalogue.end(),
                                 [topic](const CatalogueEntry& entry) { return entry.topic == topic; });
    return at == inbound_catalogue.end() ? std::string_view{} : at->name;
}

bool is_secret_topic(std::uint16_t topic) {
    return std::find(secret_topics.begin(), secret_topics.end(), topic) != secret_topics.end();
}

std::string log_dump(const RawEvent& message) {
    if (!is_secret_topic(message.topic)) return zelto::commons::printable(message.dump());
    return zelto::commons::printable(RawEvent(message.topic, message.payload.empty() ? "" : "********").dump());
}

std::map<std::string, std::string> Broadcast_OrderbookChannelsList::get_list() const {
    std::map<std::string, std::string> list;
    for (const auto& entry : items) {
        const auto tab = entry.find('\t');
        if (tab == std::string::npos) {
            list[entry] = entry;
        } else {
            list[entry.substr(0, tab)] = entry.substr(tab + 1);
        }
    }
    return list;
}

zelto::currency::Currency<zelto::currency::CONT> Broadcast_Position::get_value() const {
    return zelto::currency::Currency<zelto::currency::CONT>(value);
}

std::int32_t Broadcast_PositionTokens::id() const { return int_item(0, "id"); }
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::amount0() const {
    return number_item<zelto::currency::ASSET>(1, "amount0");
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::amount1() const {
    return number_item<zelto::currency::ASSET>(2, "amount1");
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::fee0() const {
    return number_item<zelto::currency::ASSET>(3, "fee0");
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_PositionTokens::fee1() const {
    return number_item<zelto::currency::ASSET>(4, "fee1");
}

std::string Broadcast_MAM_Autoconversion::asset_from() const { return text_item(0, "asset_from"); }
std::string Broadcast_MAM_Autoconversion::asset_to() const { return text_item(1, "asset_to"); }
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_MAM_Autoconversion::price() const {
    return number_item<zelto::currency::ASSET>(2, "price");
}

std::string Broadcast_AmendOrderFailed::get_reason() const { return text_item(3, "get_reason"); }

zelto::uid Broadcast_OrderCancellationRequestRejected::get_req_id() const { return uid_item(0, "get_req_id"); }
std::string Broadcast_OrderCancellationRequestRejected::get_reason() const { return text_item(1, "get_reason"); }

zelto::Letter Broadcast_Letter::get() const { return static_cast<zelto::Letter>(value); }

std::chrono::system_clock::time_point Broadcast_Funding::get_timestamp() const { return ms_item(0, "get_timestamp"); }
zelto::currency::Currency<zelto::currency::PERCENT> Broadcast_Funding::get_rate() const {
    return number_item<zelto::currency::PERCENT>(1, "get_rate");
}
zelto::currency::Currency<zelto::currency::ASSET> Broadcast_Funding::get_cost() const {
    return number_item<zelto::currency::ASSET>(2, "get_cost");
}

std::string Broadcast_JournalRecord::message() const { return text_item(0, "message"); }
std::int32_t Broadcast_JournalRecord::type() const { return int_item(1, "type"); }

}  // namespace zelto::ipn::adapters
