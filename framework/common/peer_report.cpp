/*
 * Rebuilds the exception being handled into a bounded, printable report and prints it through the
 * console, unless the throttle holds back its kind.
 */
#include "framework/common/peer_report.hpp"

#include <exception>
#include <stdexcept>

#include "framework/common/console.hpp"
#include "framework/common/report_throttle.hpp"
#include "framework/common/utf8.hpp"

namespace zelto::commons {

std::string peer_kind(const std::string& what, const std::string& peer) { return what + " from " + peer; }

zelto::exception bounded_failure(const std::string& location) {
    std::vector<std::string> trace;
    std::string message;
    std::string input;
    try {
        // Rethrowing the current exception lets it be sorted by type. Outside a catch block, this
        // would terminate the program.
        throw;
    } catch (const zelto::exception& e) {
        message = e.what();
        input = e.input_text;
        trace = e.trace;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown exception";
    }
    if (!location.empty()) trace.push_back(location);
    // The location is left empty here because the trace, with the location already appended,
    // replaces the report's trace whole.
    zelto::exception report(bounded_quote_lines(message), input.empty() ? std::string() : bounded_quote(input), "");
    report.trace = std::move(trace);
    return report;
}

void report_peer_failure(const std::string& kind, const std::string& where) {
    // When the throttle holds the report back, the function returns before rethrowing.
    if (!report_throttle::instance().allow(kind)) return;
    try {
        throw;
    } catch (const zelto::exception&) {
        console::exception(bounded_failure(), where);
    } catch (const std::exception& e) {
        // A plain std::exception becomes a runtime_error carrying only its bounded message.
        console::exception(std::runtime_error(bounded_quote_lines(e.what())), where);
    } catch (...) {
        console::exception(bounded_failure(), where);
    }
}

}  // namespace zelto::commons
