#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelto {

// What this running instance tells about itself. Filled once at start, read-only afterwards.
struct InstanceConfiguration {
    std::string identity;
    std::string address;
    std::string device;
    std::string os;
    std::string comment;
    std::int32_t unit_id = 0;
    // Kept for the record layout the bundle shares; nothing in this program sets or reads them.
    bool reserved_flag_a = false;
    bool reserved_flag_b = false;
    std::chrono::days reserved_days{0};
};

}  // namespace zelto
