// Feeds arbitrary texts to the readers of the dashboard's files. The input's first byte picks the file:
// 0 the registry, 1 the fundings file, 2 the main configuration, 3 the dashboard's configuration; the
// rest is the file's text. A reader may only load the file or refuse it with its own error; a registry or
// fundings file that loads writes a text that loads again and writes back to the same text. Anything
// else is a crash.

#include <algorithm>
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

#include "dashboard/adapter_slave.hpp"
#include "dashboard/configuration.hpp"
#include "dashboard/fundings_file.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/slave.hpp"
#include "dashboard/state.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/instance_configuration.hpp"
#include "fuzz/temporary_folder.hpp"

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

// Records for the registry's text: building one builds its link or its adapter client, which takes far
// longer than a run should, so they are built once, without their links, and reused.
std::shared_ptr<slave> pooled_slave(std::size_t i) {
    static std::vector<std::shared_ptr<slave>> pool;
    while (pool.size() <= i) {
        pool.push_back(std::make_shared<slave>("", "", 0, zelto::application::CORE));
        pool.back()->client.reset();
    }
    return pool[i];
}

std::shared_ptr<adapter_slave> pooled_adapter(std::size_t i) {
    static std::vector<std::shared_ptr<adapter_slave>> pool;
    while (pool.size() <= i) {
        pool.push_back(std::make_shared<adapter_slave>(nullptr, "", "", 0));
        pool.back()->client.reset();
    }
    return pool[i];
}

// The most records of each list a round trip builds; a larger file is only read.
constexpr std::size_t MAX_SLAVES = 16;
constexpr std::size_t MAX_ADAPTERS = 16;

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
    const auto adapter = static_cast<int>(zelto::application::ADAPTER);
    const auto slaves = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const registry_entry& e) { return e.type != adapter; }));
    if (slaves > MAX_SLAVES || entries.size() - slaves > MAX_ADAPTERS) return std::nullopt;

    registry_view view;
    view->slaves.clear();  // the pools keep the records
    view->adapters.clear();
    for (const auto& e : entries) {
        if (e.type == adapter) {
            auto record = pooled_adapter(view->adapters.size());
            record->id = e.id;
            record->host = e.host;
            record->port = e.port;
            record->status = e.status;
            view->adapters.push_back(std::move(record));
        } else {
            auto record = pooled_slave(view->slaves.size());
            record->id = e.id;
            record->host = e.host;
            record->port = e.port;
            record->type = static_cast<zelto::application>(e.type);
            record->status = e.status;
            view->slaves.push_back(std::move(record));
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
    zelto::commons::PATH = zelto::fuzzing::temporary_folder("zelto-files-fuzz");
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
