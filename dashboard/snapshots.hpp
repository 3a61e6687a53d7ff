#pragma once

#include <string>
#include <vector>

namespace zelto::dashboard {

// What a browser that has just become ready is sent at once: the instance list, the unit list and the
// fundings table (layout, then content), in that order, taken under one registry view. Each is the
// bus text form ("#" text) that the relay to browsers would carry, with `sender` as its sender. The
// other browsers are not sent them: they receive the lists each second and the fundings on a change.
std::vector<std::string> snapshot_texts(const std::string& sender);

}  // namespace zelto::dashboard
