/*
 * Reads the two start-up JSON files under `commons::PATH`: the main file for address, device and
 * OS, and the dashboard's own file for port, comment and users. `read_json_file` turns any failure
 * to read or parse into a `startup_error` built from texts specific to each file. Each reader
 * checks every key into locals before assigning any, so a bad file throws and leaves `conf` and
 * `users` as they were.
 */
#include "dashboard/configuration.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "framework/common/commons.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/whole_file.hpp"

namespace zelto::dashboard {

namespace {

using nlohmann::json;

// The two messages for one file: the whole text for a file that cannot be read, and a prefix put
// before parse and type errors.
struct file_texts {
    std::string unreadable;
    std::string parse_prefix;
};

// Reads and parses a configuration file strictly (no comments). A file that opens but cannot be
// read through (a folder, an I/O error) counts as unreadable.
json read_json_file(const std::string& path, const file_texts& texts) {
    const auto content = commons::read_whole_file(path);
    if (!content) throw startup_error{texts.unreadable};
    try {
        // Either kind of parser failure becomes a `startup_error` that carries the parser's own
        // message after the prefix.
        return parse_peer_json(*content);
    } catch (const json::exception& e) {
        throw startup_error{texts.parse_prefix + e.what()};
    } catch (const std::invalid_argument& e) {
        throw startup_error{texts.parse_prefix + e.what()};
    }
}

// The text value of `key`, or "" when absent or when the top level is not an object.
std::string text_key(const json& doc, const char* key, const file_texts& texts) {
    // A present key holding a non-text throws. For example, "address": 5 gives "... key "address"
    // must hold a text, not number".
    if (!doc.is_object() || !doc.contains(key)) return {};
    const auto& value = doc.at(key);
    if (!value.is_string()) {
        throw startup_error{texts.parse_prefix + "key \"" + key + "\" must hold a text, not " + value.type_name()};
    }
    return value.get<std::string>();
}

}  // namespace

std::string main_configuration_path() { return commons::PATH + "configuration.json"; }
std::string instance_configuration_path() { return commons::PATH + "dashboard/configuration.json"; }

void read_main_configuration(InstanceConfiguration& conf) {
    const auto path = main_configuration_path();
    const file_texts texts{"Can't read main configuration file \"" + path + "\"",
                           "Error while parsing the main configuration file \"" + path + "\"\r"};
    const json doc = read_json_file(path, texts);
    // Read all three before storing any, so a bad file leaves the record as it was.
    auto address = text_key(doc, "address", texts);
    auto device = text_key(doc, "device", texts);
    auto os = text_key(doc, "os", texts);
    conf.address = std::move(address);
    conf.device = std::move(device);
    conf.os = std::move(os);
}

int read_instance_configuration(InstanceConfiguration& conf) {
    std::map<std::string, std::string> ignored;
    return read_instance_configuration(conf, ignored);
}

int read_instance_configuration(InstanceConfiguration& conf, std::map<std::string, std::string>& users) {
    const auto path = instance_configuration_path();
    const file_texts texts{"Can't read instance's configuration file \"" + path +
                               "\"\rIs dashboard application installed on this machine?",
                           "Error while parsing the instance's configuration file \"" + path + "\"\r"};
    const json doc = read_json_file(path, texts);
    // This default holds when "port" is absent or the top level is not an object.
    int port = 443;
    if (doc.is_object() && doc.contains("port")) {
        const auto& value = doc.at("port");
        if (!value.is_number()) {
            throw startup_error{texts.parse_prefix + "key \"port\" must hold a number, not " + value.type_name()};
        }
        // Any JSON number is taken, cut toward zero to an integer; only 1..65535 names a port.
        const double number = value.get<double>();
        // Checked before the cast, which would be undefined for out-of-range values. For example,
        // 8443.9 gives 8443 and 65535.7 gives 65535, while 0.5 truncates to 0 and is refused, as
        // is 70000.
        if (!std::isfinite(number) || std::trunc(number) < 1 || std::trunc(number) > 65535) {
            throw startup_error{texts.parse_prefix + "key \"port\" must be a port number from 1 to 65535, not " +
                                value.dump()};
        }
        port = static_cast<int>(std::trunc(number));
    }
    auto comment = text_key(doc, "comment", texts);
    std::map<std::string, std::string> read_users;
    if (doc.is_object() && doc.contains("users")) {
        const auto& value = doc.at("users");
        if (!value.is_object()) {
            throw startup_error{texts.parse_prefix + "key \"users\" must hold an object of user names and password " +
                                "hashes, not " + value.type_name()};
        }
        // The first entry with a non-text or empty hash throws, before any user is stored.
        for (const auto& [name, hash] : value.items()) {
            if (!hash.is_string() || hash.get<std::string>().empty()) {
                throw startup_error{texts.parse_prefix + "user \"" + name +
                                    "\" must have a non-empty password hash text, not " +
                                    (hash.is_string() ? std::string("an empty text") : std::string(hash.type_name()))};
            }
            read_users[name] = hash.get<std::string>();
        }
    }
    // The users map is replaced whole, so a file without "users" empties it.
    conf.comment = std::move(comment);
    users = std::move(read_users);
    return port;
}

}  // namespace zelto::dashboard
