// Feeds arbitrary requests to the dashboard's HTTP handler, on plain request values without any network:
// the input's first line is the request target, the rest its body. A file outside the web application
// tree is never served, every answer to "/register" is JSON, and a record it accepts passes the checks and
// is found in a registry file that still reads. Anything else is a crash.
//
// Accepted records would start links to their instances: the records are made with their links turned
// off, so nothing leaves the process.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "dashboard/instance_checks.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/routes.hpp"
#include "dashboard/state.hpp"
#include "framework/common/commons.hpp"
#include "framework/common/whole_file.hpp"
#include "framework/ipn/http_message.hpp"
#include "fuzz/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelto::dashboard;

// Texts of the files outside the web tree: a served body never holds them.
const std::string OUTSIDE = "outside-the-web-tree";

std::string web_root;  // the canonical web application tree

void check(bool condition) {
    if (!condition) std::abort();
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

void check_accepted(const std::string& body) {
    const auto request = json::parse(body, nullptr, true, false);
    const auto id = request.at("id").get<std::string>();
    const auto host = request.at("host").get<std::string>();
    check(is_valid_instance_id(id) && is_valid_instance_host(host));
    const auto port = request.at("port").get<std::int64_t>();
    check(port >= 1 && port <= 65535);
    check(request.at("type").is_number_integer());

    const auto file = zelto::commons::read_whole_file(registry_path());
    check(file.has_value());
    std::vector<registry_entry> entries;
    try {
        entries = read_registry_entries(json::parse(*file, nullptr, true, false));
    } catch (const std::exception&) {
        std::abort();
    }
    bool found = false;
    for (const auto& e : entries) found = found || (e.id == id && e.host == host && e.port == port);
    check(found);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every registration is logged: a quiet console keeps the run fast and its output readable.
    std::cout.setstate(std::ios::badbit);
    const auto root = fs::canonical(zelto::fuzzing::temporary_folder("zelto-http-fuzz"));
    write(root / "webapp/dashboard/index.html", "<html>");
    write(root / "webapp/dashboard/app.js", "js");
    write(root / "webapp/dashboard/a b.css", "spaced");
    write(root / "webapp/controls/index.html", "controls");
    write(root / "webapp/core/main.js", "core");
    write(root / "webapp/corebook.html", "top of the tree");
    write(root / "configuration.json", OUTSIDE);
    write(root / "dashboard/configuration.json", OUTSIDE);
    write(root / "webapp.json", OUTSIDE);
    web_root = (root / "webapp").string();
    zelto::commons::PATH = root.string() + "/";
    set_links_enabled(false);
    reset_registry_state();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto line_end = text.find('\n');
    zelto::ipn::HttpRequest request;
    request.target = text.substr(0, line_end);
    request.body = line_end == std::string::npos ? "" : text.substr(line_end + 1);
    request.method = request.body.empty() ? "GET" : "POST";

    const auto where = resolve_route(request.target);
    zelto::ipn::HttpResponse response;
    const bool answered = on_http_request(request, response);
    switch (where.what) {
        case route::kind::file: {
            std::error_code error;
            const auto file = fs::weakly_canonical(where.file, error).string();
            check(!error && file.rfind(web_root + "/", 0) == 0);
            check(!answered || response.content() != OUTSIDE);
            break;
        }
        case route::kind::registration: {
            check(answered);
            json answer;
            try {
                answer = json::parse(response.body);
            } catch (const json::exception&) {
                std::abort();
            }
            check(answer.is_object() && answer.contains("done") && answer["done"].is_boolean());
            if (answer["done"].get<bool>()) check_accepted(request.body);
            break;
        }
        case route::kind::none: check(!answered && response.body.empty()); break;
    }

    // A bounded registry keeps every run as fast as the first.
    bool full = false;
    {
        const registry_view view;
        full = view->slaves.size() + view->adapters.size() > 32;
    }
    if (full) reset_registry_state();
    return 0;
}
