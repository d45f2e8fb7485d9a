#pragma once

namespace pf {

// Registers GDAL's drivers once per process; cheap to call again.
void register_gdal_drivers();

}  // namespace pf
