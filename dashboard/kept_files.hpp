#pragma once

#include <cstdint>
#include <functional>

#include "dashboard/file_writer.hpp"
#include "dashboard/state.hpp"

namespace zelto::dashboard {

// The files the dashboard keeps, by their index in the process's file writer.
enum class kept : std::size_t { registry = 0, fundings = 1 };

// The process's file writer (file_writer.hpp) of registry.json and fundings.json: made at its first
// use and never destroyed, since links' threads may note changes while the process ends.
// - registry.json: written as soon as a change is noted (registrations wait for it); after a write the
//   instance list is published, at most once a second (the supervision pass publishes it each second as
//   well; a list of a thousand instances is made under the registry lock, so not more often).
// - fundings.json: at most four writes a second, each followed by the fundings table's publication,
//   which only follows a write.
file_writer& shared_file_writer();

// Notes, under the view that made it, a change that `file` is to hold; `after` runs once it is on disk.
// Returns the change's number (file_writer::changed).
std::uint64_t note_change(const registry_view& view, kept file, std::function<void()> after = {});

// The number of the last registry change that is on disk: an instance added by a later one is not
// shown to browsers yet.
std::uint64_t registry_changes_written();

// The number of the last registry change noted; under a view, no other can be noted meanwhile.
std::uint64_t registry_changes_noted(const registry_view& view);

// Waits until every change noted so far is written and told. For tests; not under a view.
void wait_files_written();

}  // namespace zelto::dashboard
