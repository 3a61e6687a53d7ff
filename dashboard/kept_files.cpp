#include "dashboard/kept_files.hpp"

#include "dashboard/fundings_file.hpp"
#include "dashboard/fundings_view.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/snapshots.hpp"

namespace zelto::dashboard {

namespace {

using namespace std::chrono_literals;

std::vector<file_writer::kept_file> dashboard_files() {
    std::vector<file_writer::kept_file> files(2);
    auto& registry = files[static_cast<std::size_t>(kept::registry)];
    registry.name = "registry";
    registry.path = registry_path;
    registry.text = [](registry_view& view) { return registry_text(view); };
    registry.told = [](registry_view& view) { broadcast_slaves(view); };
    registry.told_spacing = 250ms;
    auto& fundings = files[static_cast<std::size_t>(kept::fundings)];
    fundings.name = "fundings";
    fundings.path = fundings_path;
    fundings.text = [](registry_view& view) { return fundings_file_text(view); };
    fundings.told = [](registry_view& view) { broadcast_fundings(view); };
    fundings.write_spacing = 250ms;
    return files;
}

}  // namespace

file_writer& shared_file_writer() {
    static auto* const writer = new file_writer(dashboard_files());
    return *writer;
}

std::uint64_t note_change(const registry_view&, kept file, std::function<void()> after) {
    return shared_file_writer().changed(static_cast<std::size_t>(file), std::move(after));
}

std::uint64_t registry_changes_written() {
    return shared_file_writer().written(static_cast<std::size_t>(kept::registry));
}

void wait_files_written() { shared_file_writer().wait_idle(); }

}  // namespace zelto::dashboard
