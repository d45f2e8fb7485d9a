/*
 * Guards GDAL's global driver registration with a once-flag.
 */
#include "common/gdal_drivers.hpp"

#include <gdal.h>

#include <mutex>

namespace pf {

void register_gdal_drivers() {
    static std::once_flag registered;
    // Concurrent first callers wait here until registration finishes.
    std::call_once(registered, [] { GDALAllRegister(); });
}

}  // namespace pf
