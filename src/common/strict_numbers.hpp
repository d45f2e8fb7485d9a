#pragma once
#include <string>

namespace pf {

// Number conversions with the standard library's stoi/stof rules (leading white
// space skipped, trailing characters ignored) and fixed error texts that do not
// depend on the C++ library in use:
//   invalid_argument "invalid stoi argument" / "invalid stof argument"
//   out_of_range     "stoi argument out of range" / "stof argument out of range"
int parse_stoi(const std::string& text);
float parse_stof(const std::string& text);

}  // namespace pf
