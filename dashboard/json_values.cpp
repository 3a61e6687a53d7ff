#include "dashboard/json_values.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <streambuf>
#include <utility>

namespace zelto::dashboard {

std::string snapshot_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void snapshot_array_text::add(const std::string& item) {
    text_ += text_.empty() ? '[' : ',';
    text_ += item;
}

std::string snapshot_array_text::take() && {
    if (text_.empty()) return snapshot_text(nullptr);
    text_ += ']';
    return std::move(text_);
}

namespace {

// A stream buffer that keeps nothing and counts what is written to it.
class counting_buffer : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++count;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

}  // namespace

std::size_t snapshot_text_size(const nlohmann::json& value) {
    // The stream writer is the one behind dump(), compact, without escaping non-ASCII characters; it
    // refuses invalid UTF-8, which snapshot_text replaces: such a value is measured by its text.
    try {
        counting_buffer counter;
        std::ostream out(&counter);
        out << value;
        return counter.count;
    } catch (const nlohmann::json::type_error&) {
        return snapshot_text(value).size();
    }
}

std::int32_t truncate_to_int32(double value) {
    if (std::isnan(value)) return 0;
    const double whole = std::trunc(value);
    if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(whole);
}

}  // namespace zelto::dashboard
