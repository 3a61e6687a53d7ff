/*
 * Keeps the texts that a newly ready browser is sent in one immutable struct behind an atomic
 * shared pointer. Writers hold the registry lock, copy the current struct, edit their parts and
 * swap the copy in. snapshot_texts loads it once without any lock and wraps each text as a
 * dashboard broadcast event with the given sender.
 */
#include "dashboard/snapshots.hpp"

#include <atomic>
#include <memory>

#include "dashboard/dashboard_events.hpp"
#include "dashboard/fundings_view.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"

namespace zelto::dashboard {

namespace {

struct published_texts {
    // Before the first publication the lists read as JSON null and the fundings as empty arrays.
    std::string instance_list = "null";
    std::string unit_list = "null";
    std::string fundings_layout = "[]";
    std::string fundings_content = "[]";
};

// Never destroyed: a server thread may read it while the process ends.
std::atomic<std::shared_ptr<const published_texts>>& published() {
    // Allocated and never deleted, so readers on server threads still find it during static
    // destruction.
    static auto* const texts =
        new std::atomic<std::shared_ptr<const published_texts>>(std::make_shared<const published_texts>());
    return *texts;
}

// Replaces the published value by a copy that `change` has edited. Writers hold the registry lock, so
// no two of them interleave and none loses another's part.
template <typename Change>
void republish(Change change) {
    // A reader that loaded the old pointer keeps that whole struct alive and unchanged until it
    // drops it.
    auto next = std::make_shared<published_texts>(*published().load());
    change(*next);
    published().store(std::move(next));
}

std::string text_of(const messaging::event& snapshot, const std::string& sender) {
    auto record = snapshot.raw_event();
    record->sender = sender;
    return record->dump();
}

}  // namespace

void publish_instance_list(const registry_view&, std::string text) {
    republish([&](published_texts& texts) { texts.instance_list = std::move(text); });
}

void publish_unit_list(const registry_view&, std::string text) {
    republish([&](published_texts& texts) { texts.unit_list = std::move(text); });
}

void publish_fundings(const registry_view&, std::string layout, std::string content) {
    republish([&](published_texts& texts) {
        texts.fundings_layout = std::move(layout);
        texts.fundings_content = std::move(content);
    });
}

void publish_instance_list(registry_view& view) { publish_instance_list(view, instance_list_text(view)); }

void publish_snapshots(registry_view& view) {
    // All four texts are built before the swap, so a reader sees either every old part or every
    // new one.
    auto instances = instance_list_text(view);
    auto units = unit_list_text(view);
    auto layout = fundings_layout_text(view);
    auto content = fundings_content_text(view);
    republish([&](published_texts& texts) {
        texts.instance_list = std::move(instances);
        texts.unit_list = std::move(units);
        texts.fundings_layout = std::move(layout);
        texts.fundings_content = std::move(content);
    });
}

std::vector<std::string> snapshot_texts(const std::string& sender) {
    namespace dbd = messaging::dashboard;
    // One load, so the four texts come from the same publication even if a writer swaps meanwhile.
    const auto texts = published().load();
    return {text_of(dbd::ev_broadcast_dbd_record(texts->instance_list), sender),
            text_of(dbd::ev_broadcast_dbd_unit(texts->unit_list), sender),
            text_of(dbd::ev_broadcast_dbd_fundings_layout(texts->fundings_layout), sender),
            text_of(dbd::ev_broadcast_dbd_fundings_content(texts->fundings_content), sender)};
}

}  // namespace zelto::dashboard
