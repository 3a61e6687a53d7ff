#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zelto::bench {

// The benchmarks' one table: a row per load with the dashboard's figure, the reference's and
// their ratio (dashboard / reference). Rows are appended to a tab-separated file as they are
// measured, so the benchmark programs of one run share the table (scripts/bench prints it).
class FiguresTable {
public:
    struct Row {
        std::string load;
        std::string dashboard;
        std::string reference;
        std::string ratio;
    };

    // Without a file the rows are only kept for print().
    explicit FiguresTable(std::optional<std::filesystem::path> file = std::nullopt);

    void add(Row row);
    const std::vector<Row>& rows() const { return rows_; }
    // The rows as a Markdown table.
    void print(std::ostream& out) const;
    static void print(std::ostream& out, const std::vector<Row>& rows);
    // Reads a file of rows written by add().
    static std::vector<Row> read(const std::filesystem::path& file);

private:
    std::optional<std::filesystem::path> file_;
    std::vector<Row> rows_;
};

// Number texts for the table.
namespace figure {
std::string fixed(double value, int decimals);
// Three significant digits at most, with a unit that fits: "850 µs", "2.3 ms", "1.3 s".
std::string duration_ms(double milliseconds);
std::string microseconds(double value);
// "1,234,567"
std::string count(std::uint64_t value);
// "26.5k", "1.3k", "980"
std::string rate(double per_second);
// "12.5 MiB", "130 KiB"
std::string kib(double value);
std::string percent(double value);
// "3.8x" for dashboard / reference; "-" when either is not a positive number.
std::string ratio(double dashboard, double reference);
}  // namespace figure

}  // namespace zelto::bench
