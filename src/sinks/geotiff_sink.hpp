#pragma once
#include "io/geotiff_output.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// Hands each chunk's band planes to `writer`, which must outlive the run.
ChunkSink make_geotiff_sink(GeoTiffWriter& writer);

}  // namespace pf
