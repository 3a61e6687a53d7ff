/*
 * Configures the process's file writer with two kept files, each placed at its kept enum index.
 * Each file has a copy callback, called with a registry view, that returns a closure to make the
 * file text later. Each also has a told callback that runs after a write. The fundings closure
 * records its copy as the newest write, so the broadcast after the write publishes the table that
 * was written. The free functions forward to the shared writer by file index.
 */
#include "dashboard/kept_files.hpp"

#include "dashboard/fundings_file.hpp"
#include "dashboard/fundings_view.hpp"
#include "dashboard/json_values.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/snapshots.hpp"

namespace zelto::dashboard {

namespace {

using namespace std::chrono_literals;

// The fundings as a write of fundings.json holds them.
struct fundings_copy {
    funding_task_map task;
    fundings_rows rows;
};

// The copy the newest write of fundings.json took; only the file writer's thread touches it.
std::shared_ptr<const fundings_copy>& newest_fundings_write() {
    // Allocated and never freed, so no static destructor touches it while the process ends.
    static auto* const newest = new std::shared_ptr<const fundings_copy>;
    return *newest;
}

std::vector<file_writer::kept_file> dashboard_files() {
    // Slots are filled by enum index, so the vector size and the kept values must stay in step.
    std::vector<file_writer::kept_file> files(2);
    auto& registry = files[static_cast<std::size_t>(kept::registry)];
    registry.name = "registry";
    registry.path = registry_path;
    // Records are copied under the view; only the returned closure serializes them.
    registry.copy = [](registry_view& view) {
        return [records = registry_records(view)] { return snapshot_text(records); };
    };
    registry.told = [] {
        // Takes its own view, since the told callback receives none.
        registry_view view;
        broadcast_slaves(view);
    };
    registry.told_spacing = 1s;
    auto& fundings = files[static_cast<std::size_t>(kept::fundings)];
    fundings.name = "fundings";
    fundings.path = fundings_path;
    fundings.copy = [](registry_view& view) {
        // Shared, so the text closure and newest_fundings_write hold the same copy without copying
        // the table again.
        auto copy = std::make_shared<const fundings_copy>(fundings_copy{view->funding_task, view->fundings_table});
        return [copy] {
            // Set as the text is made, before the told callback for this write reads it.
            newest_fundings_write() = copy;
            return fundings_file_text(copy->task, copy->rows);
        };
    };
    // Follows the write on the writer's thread: the table as that write held it, not as it may have
    // changed since.
    fundings.told = [] {
        // Empty until a fundings write has run, and then nothing is broadcast.
        if (const auto copy = newest_fundings_write()) broadcast_fundings_of(copy->task, copy->rows);
    };
    fundings.write_spacing = 250ms;
    return files;
}

}  // namespace

file_writer& shared_file_writer() {
    // Same never-freed pattern as the newest fundings copy, built with both file descriptions.
    static auto* const writer = new file_writer(dashboard_files());
    return *writer;
}

// The view is not read; requiring one ties noting a change to the view that made it.
std::uint64_t note_change(const registry_view&, kept file, std::function<void()> after) {
    return shared_file_writer().changed(static_cast<std::size_t>(file), std::move(after));
}

void when_registry_settled(registry_view& view, std::uint64_t change, std::function<void()> after) {
    // A false result means the change is settled already, so `after` is deferred to the view's
    // release.
    if (!shared_file_writer().when_settled(static_cast<std::size_t>(kept::registry), change, after)) {
        view.after_release(std::move(after));
    }
}

std::uint64_t registry_changes_written() {
    return shared_file_writer().written(static_cast<std::size_t>(kept::registry));
}

std::uint64_t registry_changes_settled() {
    return shared_file_writer().settled(static_cast<std::size_t>(kept::registry));
}

void wait_files_written() { shared_file_writer().wait_idle(); }

std::vector<std::string> write_files_before_exit(std::chrono::steady_clock::time_point deadline) {
    return shared_file_writer().write_pending(deadline);
}

}  // namespace zelto::dashboard
