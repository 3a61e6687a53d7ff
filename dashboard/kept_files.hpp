#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Notes, under the view that made it, a change that `file` is to hold; `after` runs once the write that
// holds it is settled. Returns the change's number (file_writer::changed).
std::uint64_t note_change(const registry_view& view, kept file, std::function<void()> after = {});

// Runs `after` once the registry write that holds change `change` is settled, on the writer's thread;
// when it is settled already, once `view` is released. Waits for nothing.
void when_registry_settled(registry_view& view, std::uint64_t change, std::function<void()> after);

// The number of the last registry change stored on disk.
std::uint64_t registry_changes_written();

// The number of the last registry change whose write is settled (stored, or tried and failed): browsers
// are shown a change once it is settled, not before.
std::uint64_t registry_changes_settled();

// Waits until every change noted so far is settled and told. For tests; not under a view.
void wait_files_written();

// At the end of the process: has every change noted so far stored on disk, waiting at most until
// `deadline`; returns the paths of the files whose last changes may be missing. Not under a view.
std::vector<std::string> write_files_before_exit(std::chrono::steady_clock::time_point deadline);

}  // namespace zelto::dashboard
