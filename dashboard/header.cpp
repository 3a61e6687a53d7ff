/*
 * Prints the start-up banner, with an optional address and device line.
 */
#include "dashboard/header.hpp"

#include <iostream>
#include <string>

#include "framework/common/version.hpp"

namespace zelto::dashboard {

void print_header(const InstanceConfiguration& conf) {
    const std::string stars(50, '*');
    std::cout << stars << std::endl;
    std::cout << "* ZT-DASHBOARD version " << version::as_string() << "             *" << std::endl;
    if (!conf.address.empty()) {
        const auto used = conf.address.size() + conf.device.size();
        // Pads the address and device to 46 columns so the line matches the 50 stars; a 9-byte
        // address and 5-byte device give a gap of 32. Longer pairs get no gap and overrun.
        const std::size_t gap = used >= 46 ? 0 : 46 - used;
        std::cout << "* " << conf.address << std::string(gap, ' ') << conf.device << " *" << std::endl;
    }
    std::cout << stars << std::endl;
}

}  // namespace zelto::dashboard
