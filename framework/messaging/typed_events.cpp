/*
 * Lays out and reads back the US-separated payloads of the typed events: a symbol or connector
 * with its value, and string lists. Each parse reads into locals and assigns the members only
 * after the number conversion returns, so a payload that throws leaves the event as it was.
 */
#include "framework/messaging/typed_events.hpp"

namespace zelto::messaging {

std::pair<std::string, std::string> split_symbol(const std::string& payload) {
    const auto at = payload.find(US);
    if (at == std::string::npos) return {payload, payload};
    return {payload.substr(0, at), payload.substr(at + 1)};
}

void symbol_double_event::parse(raw_event_ptr record) {
    auto [read_symbol, text] = split_symbol(record->payload);
    const double read_value = number_text::to_double(text);
    symbol = std::move(read_symbol);
    value = read_value;
}

std::string string_vector_event::join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += US;
        text += item.empty() ? std::string(" ") : item;
    }
    // Every item is preceded by US, so the first one is dropped: {"a", ""} becomes "a" US " ".
    if (!text.empty()) text.erase(0, 1);
    return text;
}

std::vector<std::string> string_vector_event::split(const std::string& payload) {
    std::vector<std::string> items;
    std::size_t from = 0;
    while (from < payload.size()) {
        const auto at = payload.find(US, from);
        const auto end = at == std::string::npos ? payload.size() : at;
        std::string item = payload.substr(from, end - from);
        // Undoes join's placeholder for an empty item.
        if (item == " ") item.clear();
        items.push_back(std::move(item));
        // After a final US, from equals the size, so "a" US gives one item.
        from = at == std::string::npos ? payload.size() : at + 1;
    }
    return items;
}

namespace exchange {

void connector_double_event::parse(raw_event_ptr record) {
    auto [read_connector, text] = split_symbol(record->payload);
    const double read_value = number_text::to_double(text);
    connector = std::move(read_connector);
    value = read_value;
}

}  // namespace exchange

}  // namespace zelto::messaging
