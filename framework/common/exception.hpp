#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {

// A run-time failure; may carry the text whose handling failed.
class exception : public std::runtime_error {
public:
    std::vector<std::string> trace;
    std::string input_text;

    exception(const std::string& message, const std::string& location);
    exception(const std::string& message, const std::string& input_text, const std::string& location);
    exception(const exception& other) = default;
    exception& operator=(const exception& other) = default;
};

// A logic error: something the program itself got wrong.
class error : public std::logic_error {
public:
    std::vector<std::string> trace;

    error(const std::string& message, const std::string& location);
};

}  // namespace zelto
