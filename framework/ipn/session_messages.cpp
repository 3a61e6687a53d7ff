/*
 * Builds and reads the handshake and the subscribe message. The handshake's five items are
 * mirrored in named fields, and the subscribe message is a list of topic numbers. The handshake
 * writes the application as a decimal code first, in the order that parse reads the items back by
 * index.
 */
#include "framework/ipn/session_messages.hpp"

#include <utility>

#include "framework/common/exception.hpp"

namespace zelto::ipn::ev {

IPN_Handshake::IPN_Handshake(const zelto::application& application_, const std::string& identity_,
                             const std::string& version_, const std::string& user_, const std::string& password_)
    : application(application_), identity(identity_), version(version_), user(user_), password(password_) {
    items = {NumberText::integer(static_cast<int>(application)), identity, version, user, password};
}

IPN_Handshake::IPN_Handshake(std::shared_ptr<RawEvent> raw) { IPN_Handshake::parse(raw); }

void IPN_Handshake::parse(std::shared_ptr<RawEvent> raw) {
    static const char* const location = "zelto::ipn::ev::IPN_Handshake::parse()";
    auto list = ItemList::read(payload_of(raw, location));
    if (list.size() < 5) {
        // The payload stays out of the message: it may hold a password.
        throw zelto::exception("Incomplete handshake\r" + std::to_string(list.size()) + " of 5 items", location);
    }
    // The code is read before anything is assigned, so a code that is not a number throws and
    // leaves the message unchanged.
    const auto code = NumberText::read_integer(list[0]);
    std::string read_identity = list[1], read_version = list[2], read_user = list[3], read_password = list[4];
    // Only moves from here on: the fields change together or not at all.
    items = std::move(list);
    application = static_cast<zelto::application>(code);
    identity = std::move(read_identity);
    version = std::move(read_version);
    user = std::move(read_user);
    password = std::move(read_password);
}

// A single topic becomes a one-item list; for example, 7 gives {7}.
IPN_Subscribe::IPN_Subscribe(unsigned short subscribed_topic) { items = {static_cast<int>(subscribed_topic)}; }

IPN_Subscribe::IPN_Subscribe(std::vector<int> topics) { items = std::move(topics); }

}  // namespace zelto::ipn::ev
