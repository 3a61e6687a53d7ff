// Feeds arbitrary texts to the readers of the dashboard's files. The input's first byte picks the file:
// 0 the registry, 1 the fundings file, 2 the main configuration, 3 the dashboard's configuration; the
// rest is the file's text. A reader may only load the file or refuse it with its own error; a registry or
// fundings file that loads writes a text that loads again and writes back to the same text. Anything
// else is a crash.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/configuration.hpp"
#include "dashboard/fundings_file.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/slave.hpp"
#include "dashboard/state.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/instance_configuration.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelto::dashboard;

void check(bool condition) {
    if (!condition) std::abort();
}

void write(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The registry's text after loading `text`'s records, or nothing when the file does not load. The
// records are built without their links, which loading at start would run.
std::optional<std::string> registry_round(const std::string& text) {
    std::vector<registry_entry> entries;
    try {
        entries = read_registry_entries(json::parse(text, nullptr, true, false));
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    reset_registry_state();
    registry_view view;
    for (const auto& e : entries) {
        if (e.type == static_cast<int>(zelto::application::ADAPTER)) {
            view->adapters.push_back(std::make_shared<adapter_slave>(e.id, e.host, e.port, e.status));
        } else {
            view->slaves.push_back(
                std::make_shared<slave>(e.id, e.host, e.port, static_cast<zelto::application>(e.type), e.status));
        }
    }
    return registry_text(view);
}

// The fundings file's text after loading `text`, or nothing when the file does not load.
std::optional<std::string> fundings_round(const std::string& text) {
    std::map<int, FundingsTableRecordTask> task;
    std::vector<FundingsTableRecord> table;
    try {
        read_fundings_document(json::parse(text, nullptr, true, false), task, table);
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    reset_registry_state();
    registry_view view;
    view->funding_task = std::move(task);
    view->fundings_table = std::move(table);
    return fundings_file_text(view);
}

template <typename Round>
void check_round_trip(Round round, const std::string& text) {
    const auto written = round(text);
    if (!written) return;
    const auto again = round(*written);
    check(again.has_value() && *again == *written);
}

void read_configuration(bool main_file, const std::string& text) {
    const auto path = main_file ? main_configuration_path() : instance_configuration_path();
    write(path, text);
    zelto::InstanceConfiguration conf;
    try {
        if (main_file) {
            read_main_configuration(conf);
        } else {
            std::map<std::string, std::string> users;
            const int port = read_instance_configuration(conf, users);
            check(port >= 1 && port <= 65535);
        }
    } catch (const startup_error& e) {
        check(!e.message.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.setstate(std::ios::badbit);  // the readers report refused files on the console
    char pattern[] = "/tmp/zelto-files-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    zelto::commons::PATH = std::string(pattern) + "/";
    static const std::string removed = pattern;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(removed, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check_round_trip(registry_round, text); break;
        case 1: check_round_trip(fundings_round, text); break;
        case 2: read_configuration(true, text); break;
        default: read_configuration(false, text); break;
    }
    return 0;
}
