#include "adapters/pipeline_link.hpp"

#include <exception>

#include "framework/common/codes.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/peer_report.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"
#include "framework/journal/journal.hpp"

namespace zelto::adapters {

void report_pipeline_failure(const std::string& location) {
    // What failed may quote an adapter's texts: they are quoted bounded and printable.
    console::exception(commons::bounded_failure(location), "");
}

namespace {

// A pipeline's line quotes an adapter's texts (order ids, notes, reasons): however long they are,
// the line stays within this many bytes.
constexpr std::size_t LINE_LIMIT = 1024;

}  // namespace

void pipeline_log(const std::string& line) { console::log(commons::bounded_quote(line, LINE_LIMIT)); }

void pipeline_warning(const PipelineLink& link, const std::string& text) {
    pipeline_warning(link, "adapter pipeline warning", text);
}

void pipeline_warning(const PipelineLink& link, const std::string& kind, const std::string& text) {
    if (!commons::report_throttle::instance().allow(commons::peer_kind(kind, link.peer()))) return;
    console::warning(commons::bounded_quote(text, LINE_LIMIT), "WARNING");
}

void pipeline_journal(const std::string& text) {
    zelto::journal::verbose(text, zelto::JournalRecordTopic::GENERAL, zelto::uid(0UL), "");
}

}  // namespace zelto::adapters
