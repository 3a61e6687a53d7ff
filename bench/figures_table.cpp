/*
 * Builds the benchmarks' shared table of rows and the number texts that fill it. add() turns tabs
 * and newlines in each field into spaces, appends the row as one tab-separated line to the
 * optional file and keeps it in memory. read() parses such a file back into rows, and the static
 * print() renders any rows as a Markdown table. The figure functions turn raw measurements into
 * short texts with a fitting unit and give "-" for non-finite input, so rows from separate
 * programs read alike.
 */
#include "bench/figures_table.hpp"

#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace zelto::bench {

namespace {

// A tab would split a field and a newline would split a row in the file that read() parses, so
// both become spaces.
std::string without_tabs(std::string text) {
    for (auto& c : text)
        if (c == '\t' || c == '\n') c = ' ';
    return text;
}

}  // namespace

FiguresTable::FiguresTable(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

void FiguresTable::add(Row row) {
    row = {without_tabs(row.load), without_tabs(row.dashboard), without_tabs(row.reference), without_tabs(row.ratio)};
    if (file_) {
        // The file is opened in append mode for each row, so rows from several programs of one run
        // accumulate in it; if it cannot be opened, the writes do nothing and the row is still
        // kept in memory.
        std::ofstream out(*file_, std::ios::app);
        out << row.load << '\t' << row.dashboard << '\t' << row.reference << '\t' << row.ratio << '\n';
    }
    rows_.push_back(std::move(row));
}

void FiguresTable::print(std::ostream& out) const { print(out, rows_); }

// This overload is static, so rows obtained from read() can be printed without a table object.
void FiguresTable::print(std::ostream& out, const std::vector<Row>& rows) {
    out << "| load | dashboard | reference | ratio |\n|---|---|---|---|\n";
    for (const auto& row : rows)
        out << "| " << row.load << " | " << row.dashboard << " | " << row.reference << " | " << row.ratio << " |\n";
}

std::vector<FiguresTable::Row> FiguresTable::read(const std::filesystem::path& file) {
    std::vector<Row> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Row row;
        // Missing fields stay empty: a line "a\tb" gives load "a", dashboard "b", and empty
        // reference and ratio.
        std::getline(fields, row.load, '\t');
        std::getline(fields, row.dashboard, '\t');
        std::getline(fields, row.reference, '\t');
        std::getline(fields, row.ratio, '\t');
        // A blank line has an empty load and is dropped.
        if (!row.load.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

namespace figure {

std::string fixed(double value, int decimals) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

namespace {

// Two decimals below 10, one below 100, none above.
std::string significant(double value) { return fixed(value, value < 10 ? 2 : value < 100 ? 1 : 0); }

}  // namespace

std::string duration_ms(double milliseconds) {
    if (!std::isfinite(milliseconds)) return "-";
    // Each unit is chosen so that the number shown stays at or above 1: 0.85 ms becomes 850 and
    // gives "850 µs", 2.5 gives "2.50 ms", and 1300 ms becomes 1.3 and gives "1.30 s".
    if (milliseconds < 1.0) return significant(milliseconds * 1000.0) + " µs";
    if (milliseconds < 1000.0) return significant(milliseconds) + " ms";
    return significant(milliseconds / 1000.0) + " s";
}

std::string microseconds(double value) {
    if (!std::isfinite(value)) return "-";
    // Values below one microsecond are shown as whole nanoseconds: 0.25 gives "250 ns".
    if (value < 1.0) return fixed(value * 1000.0, 0) + " ns";
    return significant(value) + " µs";
}

std::string count(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before every digit that has a multiple of three digits left from it to the
        // end. For "1234567" this happens at i = 1 (6 left) and at i = 4 (3 left), giving
        // "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return grouped;
}

std::string rate(double per_second) {
    if (!std::isfinite(per_second)) return "-";
    // 26500 becomes 26.5 and gives "26.5k". Below 1000 the value is shown whole, and below 10 with
    // one decimal, so 9.87 gives "9.9".
    if (per_second >= 1000.0) return significant(per_second / 1000.0) + "k";
    return fixed(per_second, per_second < 10 ? 1 : 0);
}

std::string kib(double value) {
    if (!std::isfinite(value)) return "-";
    // fabs lets a negative amount switch unit too: -2048 gives "-2.00 MiB".
    if (std::fabs(value) >= 1024.0) return significant(value / 1024.0) + " MiB";
    return significant(value) + " KiB";
}

std::string percent(double value) { return std::isfinite(value) ? significant(value) + " %" : "-"; }

std::string ratio(double dashboard, double reference) {
    // The negated comparisons also reject NaN, because NaN > 0 is false. Zero from a failed
    // measurement therefore gives "-" as well.
    if (!(dashboard > 0) || !(reference > 0) || !std::isfinite(dashboard) || !std::isfinite(reference)) return "-";
    const double r = dashboard / reference;
    // The decimals shrink as the ratio grows: 0.05 gives "0.050x", 3.8 gives "3.8x" and 42 gives
    // "42x".
    return (r < 0.1 ? fixed(r, 3) : r < 1 ? fixed(r, 2) : r < 10 ? fixed(r, 1) : fixed(r, 0)) + "x";
}

}  // namespace figure

}  // namespace zelto::bench
