/*
 * Keeps header fields as an ordered vector of name/value pairs. Every lookup compares names
 * through same_name, without regard to ASCII case.
 */
#include "framework/ipn/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace zelto::ipn {

namespace {

// Sizes are compared first. tolower receives unsigned char values, since a negative char is
// outside its domain.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

void HttpFields::set(const std::string& name, const std::string& value) {
    const auto first =
        std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return same_name(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(name, value);
        return;
    }
    // The first match keeps its place and its name's spelling and takes the new value. Example:
    // [A:1, a:2, B:x] with set("a","3") becomes [A:3, B:x].
    first->second = value;
    // Searching from the element after `first` removes only the later duplicates.
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const auto& f) { return same_name(f.first, name); }),
                  fields_.end());
}

void HttpFields::insert(const std::string& name, const std::string& value) { fields_.emplace_back(name, value); }

std::string HttpFields::get(const std::string& name) const {
    for (const auto& f : fields_) {
        if (same_name(f.first, name)) return f.second;
    }
    // "" is returned both for an absent field and for one whose value is empty; contains() tells
    // them apart.
    return {};
}

bool HttpFields::contains(const std::string& name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return same_name(f.first, name); });
}

void HttpFields::erase(const std::string& name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const auto& f) { return same_name(f.first, name); }),
                  fields_.end());
}

}  // namespace zelto::ipn
