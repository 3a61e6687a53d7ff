// Feeds the dashboard's bus handlers a sequence of records decoded from the input, against a registry
// with one core ("c1", unit 7), its unit and a funding task for that unit. Each input line is one record:
// its first byte picks the handler (in the order of the subscription table), its second the sender (its
// value modulo 4) and how a control request is answered (the rest of it, even: an answer, odd: a failed
// request), the rest is the payload. A handler may refuse a record by throwing, as the bus allows; after
// every record each snapshot a new browser is sent still serialises to a bus text whose payload is JSON,
// the fundings file's text loads and writes back to the same text, a fundings file on disk still loads
// and a registry file on disk still loads. Anything else is a crash.
//
// The requests to start, stop, restart and kill an instance go to a stand-in of the control endpoint
// that records them, never over the network; each must name a valid host and its action.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "dashboard/control.hpp"
#include "dashboard/fundings_file.hpp"
#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/slave.hpp"
#include "dashboard/snapshots.hpp"
#include "dashboard/state.hpp"
#include "dashboard/subscriptions.hpp"
#include "dashboard/unit.hpp"
#include "framework/common/clock.hpp"
#include "framework/common/codes.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"
#include "framework/common/whole_file.hpp"
#include "framework/messaging/raw_event.hpp"
#include "fuzz/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelto::dashboard;

void check(bool condition) {
    if (!condition) std::abort();
}

// Whether the control endpoint's stand-in answers the next request or fails it.
// Read by the control lanes' threads, which send the requests.
std::atomic<bool> control_fails{false};

// The control endpoint as the handlers reach it: a request must name a valid host, port 45000, one of
// the four actions and the instance's id; it is answered, or failed as a transfer that went wrong.
nlohmann::json control_stand_in(const std::string& url, const json& body) {
    static const std::string scheme = "https://", port = ":45000/";
    check(url.rfind(scheme, 0) == 0);
    const auto host_end = url.rfind(port);
    check(host_end != std::string::npos && host_end >= scheme.size());
    check(zelto::dashboard::is_valid_instance_host(url.substr(scheme.size(), host_end - scheme.size())));
    const auto action = url.substr(host_end + port.size());
    check(action == "start" || action == "stop" || action == "restart" || action == "kill");
    check(body.is_object() && body.size() == 1 && body.contains("id") && body["id"].is_string());
    if (control_fails) throw zelto::exception("Connection refused", "zelto::http::http_post_json()");
    return json{{"done", true}};
}

const std::vector<std::string> SENDERS{"c1", "c2", "browser", ""};

// The core of the fixture. Building a record builds its link, which takes far longer than a run should:
// it is built once, without its link, and made fresh again for every run.
std::shared_ptr<slave> fixture_core() {
    static const auto core = [] {
        auto record = std::make_shared<slave>("c1", "127.0.0.1", 9001, zelto::application::CORE);
        record->client.reset();
        return record;
    }();
    auto& c = *core;
    c.status = slave_status::offline;
    c.creator = "CLI";
    c.exchange = 0;
    for (auto* field : {&c.letter, &c.account, &c.device, &c.os, &c.comment, &c.core_address, &c.core_id, &c.eg_address,
                        &c.quoted_symbols, &c.template_name, &c.api_key, &c.api_passphrase, &c.api_secret}) {
        field->clear();
    }
    c.unit_id = 7;
    c.status_changed_at = zelto::clock::now();
    return core;
}

void set_up_fixture() {
    reset_registry_state();
    std::error_code ignored;
    fs::remove(fundings_path(), ignored);
    fs::remove(registry_path(), ignored);
    auto u = std::make_shared<unit>();
    u->unit_id = 7;
    u->core_id = "c1";
    u->template_name = "tpl";
    registry_view view;
    view->slaves.push_back(fixture_core());
    view->units.push_back(u);
    view->funding_task[7] = {1, 1, 1};
}

// Reads a fundings file's text into a fresh task and table and writes them back.
std::string fundings_written_back(const std::string& text) {
    std::map<int, FundingsTableRecordTask> task;
    std::vector<FundingsTableRecord> table;
    try {
        read_fundings_document(json::parse(text, nullptr, true, false), task, table);
    } catch (const std::exception&) {
        std::abort();
    }
    registry_state state;
    state.funding_task = std::move(task);
    state.fundings_table = std::move(table);
    // The writer takes a view; swap the loaded state in under it, then back.
    registry_view view;
    std::swap(view->funding_task, state.funding_task);
    std::swap(view->fundings_table, state.fundings_table);
    auto written = fundings_file_text(view);
    std::swap(view->funding_task, state.funding_task);
    std::swap(view->fundings_table, state.fundings_table);
    return written;
}

// Texts that have passed one of the checks below. Each check depends on the text alone, and most records
// change nothing, so a text met again is not checked again. Bounded, so that a long run stays small.
class CheckedTexts {
public:
    bool first_time(const std::string& text) {
        if (texts.size() >= 4096) texts.clear();
        return texts.insert(text).second;
    }

private:
    std::unordered_set<std::string> texts;
};

void check_state() {
    static CheckedTexts snapshots, fundings_round_trips, fundings_files, registry_files;
    {
        registry_view view;
        publish_snapshots(view);
    }
    for (const auto& text : snapshot_texts("dashboard")) {
        if (!snapshots.first_time(text)) continue;
        try {
            const zelto::messaging::raw_event back(text, "");
            (void)json::parse(back.payload);
        } catch (const std::exception&) {
            std::abort();
        }
    }
    std::string text;
    {
        const registry_view view;
        text = fundings_file_text(view);
    }
    if (fundings_round_trips.first_time(text)) check(fundings_written_back(text) == text);
    if (const auto saved = zelto::commons::read_whole_file(fundings_path()); saved && fundings_files.first_time(*saved))
        (void)fundings_written_back(*saved);
    if (const auto saved = zelto::commons::read_whole_file(registry_path());
        saved && registry_files.first_time(*saved)) {
        try {
            (void)read_registry_entries(zelto::parse_peer_json(*saved));
        } catch (const std::exception&) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.setstate(std::ios::badbit);  // the handlers report refused records on the console
    zelto::commons::PATH = zelto::fuzzing::temporary_folder("zelto-bus-fuzz");
    fs::create_directories(zelto::commons::PATH + "dashboard");
    control_sender() = control_stand_in;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    set_up_fixture();
    std::size_t start = 0;
    for (int records = 0; start < input.size() && records < 64; ++records) {
        auto end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const auto line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2) continue;

        const auto& handlers = dashboard_subscriptions();
        const auto& row = handlers[static_cast<std::uint8_t>(line[0]) % handlers.size()];
        const auto second = static_cast<std::uint8_t>(line[1]);
        auto record = std::make_shared<zelto::messaging::raw_event>(SENDERS[second % SENDERS.size()]);
        control_fails = (second / SENDERS.size()) % 2 == 1;
        record->topic = row.topic;
        record->payload = line.substr(2);
        try {
            row.handler(record);
        } catch (const std::exception&) {
            // A refused record: the bus reports it and carries on.
        }
        check_state();
    }
    return 0;
}
