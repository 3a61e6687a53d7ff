#include "adapters/catalogue/inbound_message.hpp"

#include <exception>

#include "adapters/catalogue/inbound_messages.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::ipn::adapters {

namespace {

// Each line of a text made printable; the carriage returns that break a report into lines stay.
std::string printable_lines(const std::string& text) {
    std::string result;
    std::string::size_type start = 0;
    while (true) {
        const auto cr = text.find('\r', start);
        result += zelto::commons::printable(text.substr(start, cr == std::string::npos ? cr : cr - start));
        if (cr == std::string::npos) return result;
        result += '\r';
        start = cr + 1;
    }
}

}  // namespace

void rethrow_unreadable(std::uint16_t topic, const std::string& payload, const char* operation) {
    std::string cause;
    std::vector<std::string> trace;
    try {
        throw;
    } catch (const zelto::error&) {
        throw;
    } catch (const zelto::exception& e) {
        cause = e.what();
        trace = e.trace;
    } catch (const std::exception& e) {
        cause = e.what();
    } catch (...) {
        cause = "Unknown exception";
    }

    const std::string name(inbound_message_name(topic));
    const std::string location =
        "zelto::ipn::adapters::" + name + "::" + (operation ? std::string(operation) : name) + "()";
    std::string message = "Unreadable adapter message " + name + " (topic " + std::to_string(topic) + ")";
    if (operation) message += " in " + std::string(operation) + "()";

    const bool secret = is_secret_topic(topic);
    // A credential's payload could show through the cause's text as well (a reader may quote it).
    if (!secret) message += "\r" + printable_lines(cause);
    zelto::exception failure(message, secret ? std::string() : zelto::commons::printable(payload), "");
    failure.trace = std::move(trace);
    failure.trace.push_back(location);
    throw failure;
}

}  // namespace zelto::ipn::adapters
