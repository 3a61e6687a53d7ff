#pragma once

#include <string>

namespace zelto::version {

// The build version text: year.month.day.hourminute of the build, or "UNKNOWN".
std::string as_string();

// The same rule applied to a date text in the form of __DATE__ and a time text in the form of __TIME__.
std::string from_build_texts(const std::string& date, const std::string& time);

}  // namespace zelto::version
