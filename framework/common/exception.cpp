/*
 * Both types start their trace with the location. The exception type skips an empty location,
 * while error always stores it, even when it is empty.
 */
#include "framework/common/exception.hpp"

namespace zelto {

exception::exception(const std::string& message, const std::string& location) : std::runtime_error(message) {
    if (!location.empty()) trace.push_back(location);
}

exception::exception(const std::string& message, const std::string& input, const std::string& location)
    : exception(message, location) {
    input_text = input;
}

error::error(const std::string& message, const std::string& location) : std::logic_error(message), trace{location} {}

}  // namespace zelto
