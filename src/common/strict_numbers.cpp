/*
 * Parses through strtol and strtof and turns their two failure signals into exceptions: an end
 * pointer that never moved, and ERANGE in errno.
 */
#include "common/strict_numbers.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace pf {

int parse_stoi(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // A successful strtol leaves errno alone, so an earlier ERANGE would otherwise look like this
    // call's.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    // Where long is 64 bits, 3000000000 parses without ERANGE and only the INT_MAX test stops it.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(value);
}

float parse_stof(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin) throw std::invalid_argument("invalid stof argument");
    if (errno == ERANGE) throw std::out_of_range("stof argument out of range");
    return value;
}

}  // namespace pf
