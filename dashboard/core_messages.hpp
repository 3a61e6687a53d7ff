#pragma once

#include "framework/ipn/catalogue_message.hpp"

// The IPN messages the dashboard receives from robot cores.
namespace zelto::ipn::cores {

#define ZELTO_CORE_MESSAGES(X)                                   \
    X(39895, Broadcast_QuotedSymbols, ::zelto::ipn::StringEvent) \
    X(31406, Broadcast_TemplateName, ::zelto::ipn::StringEvent)

ZELTO_CORE_MESSAGES(ZELTO_IPN_MESSAGE)

inline constexpr CatalogueEntry catalogue[] = {ZELTO_CORE_MESSAGES(ZELTO_IPN_CATALOGUE_ENTRY)};

}  // namespace zelto::ipn::cores
