#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "framework/common/codes.hpp"
#include "framework/ipn/catalogue_message.hpp"

// The session messages with which an IPN client and server set up a connection and its
// subscriptions. Topic 4 is unused.
//
// Table: topic, class, base, kind. PLAIN rows are made whole by the table; OWN rows get their
// topic and base from the table and add their own members below.
#define ZELTO_IPN_SESSION_MESSAGES(X)            \
    X(1, IPN_Handshake, StringVectorEvent, OWN)  \
    X(2, IPN_Ready, VoidEvent, PLAIN)            \
    X(3, IPN_Subscribe, IntegerVectorEvent, OWN) \
    X(5, IPN_UnitID, IntegerEvent, PLAIN)        \
    X(6, IPN_DeviceName, StringEvent, PLAIN)     \
    X(7, IPN_OSName, StringEvent, PLAIN)         \
    X(8, IPN_Comment, StringEvent, PLAIN)

#define ZELTO_IPN_SESSION_DECLARE(TOPIC, NAME, BASE, KIND) ZELTO_IPN_SESSION_DECLARE_##KIND(TOPIC, NAME, BASE)
#define ZELTO_IPN_SESSION_DECLARE_PLAIN(TOPIC, NAME, BASE) ZELTO_IPN_MESSAGE(TOPIC, NAME, BASE)
#define ZELTO_IPN_SESSION_DECLARE_OWN(TOPIC, NAME, BASE)      \
    namespace table {                                         \
    using NAME = ::zelto::ipn::CatalogueMessage<TOPIC, BASE>; \
    }
#define ZELTO_IPN_SESSION_ENTRY(TOPIC, NAME, BASE, KIND) ZELTO_IPN_CATALOGUE_ENTRY(TOPIC, NAME, BASE)

namespace zelto::ipn::ev {

ZELTO_IPN_SESSION_MESSAGES(ZELTO_IPN_SESSION_DECLARE)

inline constexpr std::array session_catalogue{ZELTO_IPN_SESSION_MESSAGES(ZELTO_IPN_SESSION_ENTRY)};

// Items: application code (decimal), identity, version, user, password; an empty one is sent as " ".
class IPN_Handshake : public table::IPN_Handshake {
public:
    zelto::application application = zelto::application::NONE;
    std::string identity;
    std::string version;
    std::string user;
    std::string password;

    IPN_Handshake(const zelto::application& application, const std::string& identity, const std::string& version,
                  const std::string& user, const std::string& password);
    // Throws zelto::exception for fewer than five items and std::invalid_argument or
    // std::out_of_range when item 0 is not a 32-bit number. Items after the fifth are kept in
    // `items` and otherwise ignored.
    explicit IPN_Handshake(std::shared_ptr<RawEvent> raw);

    void parse(std::shared_ptr<RawEvent> raw) override;
};

// The topics the sender subscribes to.
class IPN_Subscribe : public table::IPN_Subscribe {
public:
    explicit IPN_Subscribe(unsigned short subscribed_topic);
    explicit IPN_Subscribe(std::vector<int> topics);
};

}  // namespace zelto::ipn::ev
