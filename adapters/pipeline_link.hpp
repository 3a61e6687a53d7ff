#pragma once

#include <memory>
#include <string>

#include "framework/ipn/raw_event.hpp"

namespace zelto::adapters {

// What the order and task pipelines need of the adapter they drive: the state their validation
// reads, the letter their texts name, the link that carries their messages, and the worker that
// drives them. The adapter client is one; tests and the fuzzer use a fake that records what would
// be sent.
//
// Called by the worker thread during a pass, by the In Queue thread in the report handlers (texts
// and wake only), and by the owner's threads in the requests (wake only). Every operation must be
// safe to call from any thread.
class PipelineLink {
public:
    virtual ~PipelineLink() = default;

    virtual bool is_connected() const = 0;
    virtual bool is_operative() const = 0;
    virtual bool is_emergency_mode() const = 0;
    // The adapter's letter as its texts write it: "A" to "D", or "" for none.
    virtual std::string letter_text() const = 0;
    // Names the adapter in the kinds of the throttled reports its input causes ("<host>:<port>").
    virtual std::string peer() const { return "adapter " + letter_text(); }
    // Hands a message to the link. Dropped without a report while the link is down; a failure to
    // queue it throws.
    virtual void notify(const std::shared_ptr<zelto::ipn::RawEvent>& message) = 0;
    // Told that a pass has work: an order or a task has come, or a report has changed one so that a
    // pass acts on it. The client wakes its worker; a link that nobody drives ignores it. Called with
    // a pipeline's lock held, on any thread: it may only notify.
    virtual void wake_worker() {}
};

// Reports the exception being handled (call it only inside a catch block) with the console's
// exception block, `location` after its trace and its texts quoted bounded and printable
// (commons::bounded_failure); an object that is not a std::exception is reported as "Unknown
// exception".
void report_pipeline_failure(const std::string& location);

// The console log line of a pipeline, with the peer's texts in it made printable; a line longer than
// 1 KiB (an adapter's long texts) is cut, with its length said (commons::bounded_quote).
void pipeline_log(const std::string& line);
// A warning block of a pipeline about an adapter's report, made printable and cut likewise; throttled per
// adapter (`link`'s peer), so an adapter that keeps reporting wrongly cannot flood the console.
void pipeline_warning(const PipelineLink& link, const std::string& text);
// The same, throttled as a kind of its own (one that a flood of its own may reach without holding back
// the pipeline's other warnings).
void pipeline_warning(const PipelineLink& link, const std::string& kind, const std::string& text);
// A verbose journal record of a pipeline: topic 0, routine id 0, no instance id.
void pipeline_journal(const std::string& text);

}  // namespace zelto::adapters
