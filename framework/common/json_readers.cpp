#include "framework/common/json_readers.hpp"

#include "framework/common/commons.hpp"

namespace zelto {

namespace {

// Refuses a text whose arrays and objects nest deeper than `max_depth`, in one pass over its bytes.
// Brackets inside strings do not count; a text that is not JSON is left to the parser to refuse.
// (The JSON library's own depth hook, its parser callback, rescans the enclosing array after every
// object it ends: a list of 80,000 instruments then took seconds to read.)
void check_nesting(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (depth >= max_depth) {
                    throw std::invalid_argument("JSON value nested deeper than " + std::to_string(max_depth) +
                                                " levels");
                }
                ++depth;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
}

}  // namespace

nlohmann::json parse_peer_json(const std::string& text, int max_depth) {
    check_nesting(text, max_depth);
    try {
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::out_of_range& e) {
        // A number too large for any JSON number type: malformed input like any other.
        throw std::invalid_argument(std::string("JSON number out of range: ") + e.what());
    }
}

std::chrono::system_clock::time_point json_milliseconds(const nlohmann::json& value, const std::string& what) {
    const auto count = json_integer<std::int64_t>(value, what);
    try {
        return commons::time_point_from_milliseconds(count);
    } catch (const std::out_of_range& e) {
        throw std::invalid_argument(what + ": " + e.what());
    }
}

double json_double(const nlohmann::json& value, const std::string& what) {
    if (!value.is_number()) throw std::invalid_argument(what + " must be a number, not " + value.type_name());
    return value.get<double>();
}

std::string json_text(const nlohmann::json& value, const std::string& what) {
    if (!value.is_string()) throw std::invalid_argument(what + " must be a string, not " + value.type_name());
    return value.get<std::string>();
}

bool json_bool(const nlohmann::json& value, const std::string& what) {
    if (!value.is_boolean()) throw std::invalid_argument(what + " must be a boolean, not " + value.type_name());
    return value.get<bool>();
}

const nlohmann::json& json_member(const nlohmann::json& object, const char* key, const std::string& where) {
    if (!object.is_object()) {
        throw std::invalid_argument(where + " must be an object, not " + object.type_name());
    }
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument(where + " has no \"" + key + "\"");
    return *found;
}

std::optional<double> json_number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

}  // namespace zelto
