#pragma once
#include <pybind11/pybind11.h>

namespace pf {

// Adds the internal submodule pixforge._io.
void bind_io_diagnostics(pybind11::module_& m);

}  // namespace pf
