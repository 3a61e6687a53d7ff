/*
 * Runs wrk as a child process and turns the summary it prints into a WrkResult. `run_wrk` looks up
 * the program, runs it with `--latency` and a bounded wait, and passes its output to
 * `parse_wrk_output`, which picks out fields with regular expressions. `ran` becomes true only
 * when a "Requests/sec" line is found. Every failure (no wrk, a hung run, no summary) leaves `ran`
 * false and keeps the text that explains it in `output`.
 */
#include "bench/wrk_run.hpp"

#include <algorithm>
#include <regex>

#include "bench/reference_relay.hpp"
#include "tests/support/child_process.hpp"

namespace zelto::bench {

namespace {

// "1.23ms", "850.00us", "1.05s" in milliseconds.
double duration_ms(const std::string& number, const std::string& unit) {
    // The callers' regex allows only us, ms, s and m, so only "ms" falls through unchanged. For
    // example, "850.00us" gives 0.85 and "1.05s" gives 1050.
    const double value = std::stod(number);
    if (unit == "us") return value / 1000.0;
    if (unit == "s") return value * 1000.0;
    if (unit == "m") return value * 60000.0;
    return value;
}

// Adds every integer in the text. For a socket-error line such as "connect 0, read 3, write 0,
// timeout 12" this gives 15.
long sum_of_numbers(const std::string& text) {
    long sum = 0;
    static const std::regex number(R"((\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
        sum += std::stol((*it)[1]);
    return sum;
}

}  // namespace

WrkResult parse_wrk_output(const std::string& output) {
    WrkResult result;
    result.output = output;
    std::smatch match;
    static const std::regex rate(R"(Requests/sec:\s+([0-9.]+))");
    // The newline and indentation tie the match to the rows of the latency distribution.
    static const std::regex p50(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)");
    static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
    static const std::regex non2xx(R"(Non-2xx or 3xx responses:\s+(\d+))");
    static const std::regex socket_errors(R"(Socket errors:([^\n]*))");
    // Without a rate line the result stays not ran, with zeros and the raw output.
    if (!std::regex_search(output, match, rate)) return result;
    result.requests_per_second = std::stod(match[1]);
    if (std::regex_search(output, match, p50)) result.p50_ms = duration_ms(match[1], match[2]);
    if (std::regex_search(output, match, p99)) result.p99_ms = duration_ms(match[1], match[2]);
    if (std::regex_search(output, match, non2xx)) result.errors += std::stol(match[1]);
    if (std::regex_search(output, match, socket_errors)) result.errors += sum_of_numbers(match[1]);
    result.ran = true;
    return result;
}

WrkResult run_wrk(const std::string& url, int connections, int seconds) {
    const auto wrk = find_program("wrk");
    if (wrk.empty()) {
        WrkResult missing;
        missing.output = "wrk is not installed (bench/setup installs it)";
        return missing;
    }
    // Uses one thread per connection, up to 4: 50 connections use 4 threads and 1 connection uses
    // 1. wrk cannot have more threads than connections.
    const int threads = std::clamp(connections, 1, 4);
    testing::ChildProcess run(wrk.string(),
                              {"--latency", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                               std::to_string(seconds) + "s", "--timeout", "10s", url},
                              {{"PATH", "/usr/bin:/bin"}});
    // Allows 30 seconds past the run length. A run that outlasts this is reported with whatever it
    // printed.
    if (!run.wait_exit(std::chrono::seconds(seconds + 30))) {
        WrkResult stuck;
        stuck.output = "wrk did not end\n" + run.output();
        return stuck;
    }
    return parse_wrk_output(run.output());
}

}  // namespace zelto::bench
