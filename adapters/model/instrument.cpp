/*
 * Builds an Instrument from one JSON object of the adapter's instrument list. Each key goes
 * through the shared JSON readers, so every error names the key in quotes and the object as "the
 * instrument".
 */
#include "adapters/model/instrument.hpp"

#include <nlohmann/json.hpp>

#include "framework/common/json_readers.hpp"

namespace zelto {

Instrument::Instrument(const nlohmann::json& object) {
    const std::string where = "the instrument";
    auto member = [&](const char* key) -> const nlohmann::json& { return json_member(object, key, where); };
    auto what = [](const char* key) { return std::string("\"") + key + "\""; };
    id = json_text(member("id"), what("id"));
    ticker = json_text(member("ticker"), what("ticker"));
    tick_size = json_double(member("tick_size"), what("tick_size"));
    lot_size = json_double(member("lot_size"), what("lot_size"));
    contract_type = json_int(member("contract_type"), what("contract_type"));
    multiplier = json_double(member("multiplier"), what("multiplier"));
    is_futures = json_bool(member("is_futures"), what("is_futures"));
    // Checked with contains first, because json_member throws for an absent key; when the key is
    // absent, favorite keeps false.
    if (object.contains("favorite")) favorite = json_bool(member("favorite"), what("favorite"));
    currency = json_text(member("currency"), what("currency"));
}

}  // namespace zelto
