#include "adapters/pipeline_link.hpp"

#include <exception>

#include "framework/common/codes.hpp"
#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/common/utf8.hpp"
#include "framework/journal/journal.hpp"

namespace zelto::adapters {

void report_pipeline_failure(const std::string& location) {
    try {
        throw;
    } catch (const zelto::exception& e) {
        zelto::exception report(e);
        report.trace.push_back(location);
        console::exception(report, "");
    } catch (const std::exception& e) {
        console::exception(zelto::exception(e.what(), location), "");
    } catch (...) {
        console::exception(zelto::exception("Unknown exception", location), "");
    }
}

void pipeline_log(const std::string& line) { console::log(commons::printable(line)); }

void pipeline_warning(const std::string& text) { console::warning(commons::printable(text), "WARNING"); }

void pipeline_journal(const std::string& text) {
    zelto::journal::verbose(text, zelto::JournalRecordTopic::GENERAL, zelto::uid(0UL), "");
}

}  // namespace zelto::adapters
