#pragma once
#include <stdexcept>
#include <string>

namespace pf {

// A path with a NUL byte would be cut short by every C API below us and name
// another file: refused as Python's own open() refuses it.
inline void require_no_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

}  // namespace pf
