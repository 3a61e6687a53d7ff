#pragma once

#include <cstdint>
#include <string_view>

#include "framework/ipn/typed_events.hpp"

namespace zelto::ipn {

// A concrete IPN message: a typed base with a fixed topic. Every catalogue of messages is a table of
// topic, name and base fed to ZELTO_IPN_MESSAGE, so a class is one table row.
template <std::uint16_t Topic, typename Base>
class CatalogueMessage : public Base {
public:
    static constexpr std::uint16_t topic = Topic;

    using Base::Base;

    std::uint16_t get_topic() const override { return Topic; }
};

// One row of a catalogue table, kept as data so that tests can check the table against the classes.
struct CatalogueEntry {
    std::uint16_t topic;
    std::string_view name;
    std::string_view base;
};

}  // namespace zelto::ipn

// Declares the message class NAME: the base BASE with topic TOPIC and the base's constructors.
#define ZELTO_IPN_MESSAGE(TOPIC, NAME, BASE)                                 \
    class NAME : public ::zelto::ipn::CatalogueMessage<TOPIC, BASE> {        \
    public:                                                                  \
        using ::zelto::ipn::CatalogueMessage<TOPIC, BASE>::CatalogueMessage; \
    };

// The CatalogueEntry of one table row.
#define ZELTO_IPN_CATALOGUE_ENTRY(TOPIC, NAME, BASE) ::zelto::ipn::CatalogueEntry{TOPIC, #NAME, #BASE},
