#pragma once
#include <cpl_error.h>

namespace pf {

// GDAL prints failures to stderr by default; where the engine reports a
// failure as an exception, this keeps GDAL quiet for the scope.
class QuietGdalErrors {
public:
    QuietGdalErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdalErrors() { CPLPopErrorHandler(); }
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

}  // namespace pf
