#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dashboard/state.hpp"
#include "framework/ipn/server/ipn_server.hpp"

namespace zelto::dashboard {

// What each list to browsers may take (the instance list, the unit list, the fundings content): a
// quarter of what a browser session may hold unsent before it is closed, so that a session that is sent
// all of them at once, and the live feed beside, stays within its bound.
inline constexpr std::size_t LIST_BUDGET = ipn::Server::SEND_QUEUE_LIMIT / 4;

// What a browser that has just become ready is sent at once: the instance list, the unit list and the
// fundings table (layout, then content). The server's I/O threads must never wait for the registry lock
// (a rewrite under it may wait seconds for a slow disk), so these texts are kept ready: published under
// the lock, as one immutable value swapped whole, and read without it.
//
// When they are published:
// - each list just before any broadcast of it (the instance list every supervision pass and on every
//   requested status change, the unit list every pass, the fundings on every change of the table), so
//   a browser that has received a broadcast is never then sent an older snapshot;
// - the instance list also after the changes that no broadcast follows at once (a registration, a
//   link's report about its record, a configurator's announcement).
// The unit list's values change with every statistics record and are published with the pass: a new
// browser is sent what every other browser was sent last.

// Publishes one part; the view is the proof that the caller holds the registry lock, which keeps the
// publications in the order of the changes.
void publish_instance_list(const registry_view& view, std::string text);
void publish_unit_list(const registry_view& view, std::string text);
void publish_fundings(const registry_view& view, std::string layout, std::string content);
// Publishes the instance list as the state holds it now (transitional statuses timed out as for a
// broadcast).
void publish_instance_list(registry_view& view);
// Publishes every part from the state as it is (at start, after loading, and for tests).
void publish_snapshots(registry_view& view);

// The published texts for a new browser, in the order instance list, unit list, fundings layout,
// fundings content: each the bus text form ("#" text) that the relay to browsers would carry, with
// `sender` as its sender. Takes no registry lock: any thread may call it. Before anything is published
// they are the texts of an empty state. The other browsers are not sent them: they receive the lists
// each second and the fundings on a change.
std::vector<std::string> snapshot_texts(const std::string& sender);

}  // namespace zelto::dashboard
