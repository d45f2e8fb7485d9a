// The Python surface of pixforge. Bindings that run the engine release the
// interpreter lock while it works (other Python threads go on, and Ctrl-C
// stops the run); the engine's own threads never call into Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>

#include "chain/chain.hpp"
#include "chain/terminals.hpp"
#include "common/gdal_drivers.hpp"
#include "engine/memory_budget.hpp"
#include "module/chunk_stream.hpp"
#include "module/interruptible_call.hpp"
#include "sinks/zone_result.hpp"

namespace py = pybind11;
using namespace pf;

// Asks hybrid-graphics drivers to run the process on the discrete GPU.
extern "C" {
__attribute__((visibility("default"))) std::uint32_t NvOptimusEnablementCuda = 1;
}

namespace {

// Held as non-const for the binding library; Chain has no mutating members.
using ChainPtr = std::shared_ptr<Chain>;

ChainPtr share(Chain chain) { return std::make_shared<Chain>(std::move(chain)); }

py::dict info_dict(const DatasetInfo& grid) {
    py::dict info;
    info["width"] = grid.width;
    info["height"] = grid.height;
    py::list geotransform;
    for (double v : grid.geotransform) geotransform.append(v);
    info["geotransform"] = geotransform;
    info["crs"] = py::str(grid.projection_wkt);
    return info;
}

// A float32 array of `bands` x height x width values (band axis dropped for
// one band) that owns `values` through a capsule: no copy.
py::array adopt_as_array(std::vector<float>&& values, std::int32_t width, std::int32_t height) {
    const std::size_t plane = std::size_t(width) * height;
    const std::size_t bands = plane ? values.size() / plane : 1;
    auto held = std::make_unique<std::vector<float>>(std::move(values));
    std::vector<float>* owned = held.get();
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    held.release();  // the capsule owns it now
    std::vector<py::ssize_t> shape = {height, width};
    if (bands > 1) shape.insert(shape.begin(), py::ssize_t(bands));
    return py::array_t<float>(shape, owned->data(), owner);
}

// The Python side of a chunk stream. Dropping it closes the queue, so a
// producer waiting for room gives up and its run ends.
struct ChunkStreamHandle {
    std::shared_ptr<ChunkQueue> queue;
    explicit ChunkStreamHandle(std::shared_ptr<ChunkQueue> q) : queue(std::move(q)) {}
    ChunkStreamHandle(ChunkStreamHandle&&) = default;
    ChunkStreamHandle(const ChunkStreamHandle&) = delete;
    ~ChunkStreamHandle() {
        if (queue) queue->close();  // a moved-from handle holds nothing
    }

    py::object next() {
        Chunk chunk;
        for (;;) {
            ChunkQueue::Popped popped;
            {
                py::gil_scoped_release unlocked;
                popped = queue->pop_for(chunk, kSignalPoll);
            }
            if (popped == ChunkQueue::Popped::chunk) break;
            if (popped == ChunkQueue::Popped::ended) return py::none();
            // Ctrl-C while waiting: the stream stays as it is, ready to be read on.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        py::dict out;
        out["y_offset"] = chunk.y_offset;
        out["width"] = chunk.width;
        out["height"] = chunk.height;
        out["data"] = adopt_as_array(std::move(chunk.data), chunk.width, chunk.height);
        return std::move(out);
    }
};

}  // namespace

// The interpreter check (module compiled for this interpreter's version, else
// ImportError "Python version mismatch: ...") is made by pybind11's entry point
// before this body runs.
PYBIND11_MODULE(pixforge, m) {
    register_gdal_drivers();
    refresh_host_ram_budget();
    // A stream still running at exit is stopped before the process tears down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release unlocked;
        stop_all_chunk_streams();
    }));

    m.def(
        "open", [](const std::string& path) { return share(Chain(path)); }, py::arg("path"),
        "Open a GeoTIFF and return a lazy Chain.");

    py::class_<Chain, ChainPtr>(m, "Chain")
        .def(
            "algebra",
            [](const Chain& c, const std::string& expression) {
                return share(c.algebra(expression));
            },
            py::arg("expression"))
        .def(
            "clip",
            [](const Chain& c, const std::string& geojson) { return share(c.clip(geojson)); },
            py::arg("geojson"))
        .def("get_info",
             [](const Chain& c) {
                 DatasetInfo grid;
                 {
                     py::gil_scoped_release unlocked;
                     grid = output_grid(c);
                 }
                 return info_dict(grid);
             })
        .def(
            "reproject",
            [](const Chain& c, const std::string& target_crs, double res_x, double res_y,
               const std::string& resampling, double nodata, double te_xmin, double te_ymin,
               double te_xmax, double te_ymax) {
                return share(c.reproject(target_crs, res_x, res_y, resampling, nodata, te_xmin,
                                         te_ymin, te_xmax, te_ymax));
            },
            py::arg("target_crs"), py::arg("res_x") = 0.0, py::arg("res_y") = 0.0,
            py::arg("resampling") = "bilinear", py::arg("nodata") = -9999.0,
            py::arg("te_xmin") = 0.0, py::arg("te_ymin") = 0.0, py::arg("te_xmax") = 0.0,
            py::arg("te_ymax") = 0.0)
        .def(
            "save_local",
            [](const Chain& c, const std::string& path, bool verbose) {
                run_interruptibly(
                    [&](const CancelToken& cancel) { save_local(c, path, verbose, cancel); });
            },
            py::arg("path"), py::arg("verbose") = false)
        .def(
            "to_memory",
            [](const Chain& c, bool verbose) {
                std::shared_ptr<RasterResult> result;
                run_interruptibly(
                    [&](const CancelToken& cancel) { result = to_memory(c, verbose, cancel); });
                return result;
            },
            py::arg("verbose") = false)
        .def(
            "iter_begin",
            [](const Chain& c, int buf_chunks) {
                return ChunkStreamHandle(start_chunk_stream(c, buf_chunks));
            },
            py::arg("buf_chunks") = 4);

    py::class_<RasterResult, std::shared_ptr<RasterResult>>(m, "RasterResult")
        .def_readonly("width", &RasterResult::width)
        .def_readonly("height", &RasterResult::height)
        .def_readonly("bands", &RasterResult::bands)
        .def_property_readonly("proj", [](const RasterResult& r) { return py::str(r.proj); })
        .def_property_readonly("data", [](const RasterResult& r) {
            std::vector<float> copy = r.data;
            return adopt_as_array(std::move(copy), r.width, r.height);
        });

    py::class_<ZoneResult>(m, "ZoneResult")
        .def_readonly("zone_id", &ZoneResult::zone_id)
        .def_readonly("mean", &ZoneResult::mean)
        .def_readonly("min", &ZoneResult::min)
        .def_readonly("max", &ZoneResult::max)
        .def_readonly("std_dev", &ZoneResult::std_dev)
        .def_readonly("count", &ZoneResult::count)
        .def_readonly("sum", &ZoneResult::sum)
        .def("to_dict", [](const ZoneResult& z) {
            py::dict d;
            d["zone_id"] = z.zone_id;
            d["mean"] = z.mean;
            d["min"] = z.min;
            d["max"] = z.max;
            d["std_dev"] = z.std_dev;
            d["count"] = z.count;
            d["sum"] = z.sum;
            return d;
        });

    py::class_<ChunkStreamHandle>(m, "ChunkQueue")
        .def("next", &ChunkStreamHandle::next,
             "Return the next chunk dict {y_offset, width, height, data} or None at EOF.");
}
