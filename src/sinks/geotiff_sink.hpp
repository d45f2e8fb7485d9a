#pragma once
#include <gdal.h>

#include "sinks/chunk_sink.hpp"

namespace pf {

// Writes each chunk's band planes to bands 1 .. `bands` of `dataset`, under the
// process-wide output lock. The dataset must outlive the run.
ChunkSink make_geotiff_sink(GDALDatasetH dataset, int bands);

}  // namespace pf
