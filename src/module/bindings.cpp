// The Python surface of pixforge. Bindings that run the engine release the
// interpreter lock while it works (other Python threads go on, and Ctrl-C
// stops the run); the engine's own threads never call into Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "chain/chain.hpp"
#include "chain/chain_record.hpp"
#include "chain/stack_chain.hpp"
#include "chain/terminals.hpp"
#include "common/gdal_drivers.hpp"
#include "common/zeroed_allocator.hpp"
#include "engine/chunk_progress.hpp"
#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "module/chunk_stream.hpp"
#include "module/interruptible_call.hpp"
#include "module/io_bindings.hpp"
#include "neighbourhood/focal_options.hpp"
#include "sinks/zone_result.hpp"
#include "warp/resampling.hpp"

namespace py = pybind11;
using namespace pf;

// Asks hybrid-graphics drivers to run the process on the discrete GPU.
extern "C" {
// Default visibility keeps the symbol exported even where the rest of the module is built with
// hidden symbols; a lookup by name from outside could not find it otherwise.
__attribute__((visibility("default"))) std::uint32_t NvOptimusEnablementCuda = 1;
}

namespace {

// Held as non-const for the binding library; Chain has no mutating members.
using ChainPtr = std::shared_ptr<Chain>;

// Moves a chain into the kind of holder that class_<Chain, ChainPtr> is registered with. The step
// methods below return through here, so a step hands Python a new object and leaves the chain it
// was called on unchanged.
ChainPtr share(Chain chain) { return std::make_shared<Chain>(std::move(chain)); }

// A step as (kind name, {field: value}); the fields are those visit_fields names.
py::tuple step_state(const ChainOp& op) {
    // The visitor is called with a field's name and its typed value, and the assignment into the
    // dict converts that value to a Python object. Storing the kind by its name keeps the state
    // independent of the numbers behind OpKind. step_from_state reads this pair back.
    py::dict fields;
    visit_fields(op, [&](const char* name, const auto& field) { fields[name] = field; });
    return py::make_tuple(op_kind_name(op.kind), fields);
}

// Reads the fields `visit` walks from a record's dict: a field missing, of the
// wrong type, or one the record does not have is refused, naming it.
template <class Visit>
void read_fields(const py::dict& fields, const std::string& what, Visit&& visit) {
    // Two passes make the match exact. The visit demands that the dict hold each field it walks
    // and converts the value; the loop after it looks for keys the visit did not name. For a
    // record whose only field is radius, {"radius": 2, "size": 3} gets through the first pass and
    // is refused by the second with "has no field 'size'".
    std::vector<std::string> names;
    visit([&](const char* name, auto& field) {
        if (!fields.contains(name))
            throw py::value_error(what + " lacks its field '" + name + "'");
        try {
            // The type to convert to is taken from the field itself. A text where an integer
            // belongs, or a number too large for that integer, raises cast_error before the
            // assignment, so the field keeps its old value and the caller gets a ValueError that
            // shows the offending one.
            field = fields[name].cast<std::decay_t<decltype(field)>>();
        } catch (const py::cast_error&) {
            throw py::value_error(what + " field '" + name + "' cannot hold " +
                                  std::string(py::repr(fields[name])));
        }
        names.push_back(name);
    });
    for (const auto& [key, value] : fields)
        if (std::find(names.begin(), names.end(), std::string(py::str(key))) == names.end())
            throw py::value_error(what + " has no field " + std::string(py::repr(key)));
}

ChainOp step_from_state(const py::handle& state) {
    const auto pair = state.cast<py::tuple>();
    ChainOp op;
    // The kind goes in before the fields: the op that visit_fields receives then already says
    // which step it is, and the text of a refusal can name it.
    op.kind = op_kind_from_name(pair[0].cast<std::string>());
    read_fields(pair[1].cast<py::dict>(), std::string("pickled ") + op_kind_name(op.kind) + " step",
                [&](auto&& visit) { visit_fields(op, visit); });
    return op;
}

// Used both for the steps of a chain and for the scene steps of a stack. The list keeps the order
// in which the steps were recorded, and chain_from_state restores them in that order.
py::list steps_state(const std::vector<ChainOp>& ops) {
    py::list steps;
    for (const ChainOp& op : ops) steps.append(step_state(op));
    return steps;
}

// A chain's picklable state: its source (a path, or a stack's fields and scene
// steps), masked, and every step's fields, so chains travel to other processes
// (Dask workers) and come back the same.
py::tuple chain_state(const Chain& chain) {
    // Stays None for a chain that reads a file, and chain_from_state tells the two sources apart
    // by that. For a stack it becomes a pair: the fields of the reduction, and the steps its
    // scenes take before they are reduced.
    py::object stack = py::none();
    if (const StackReduction* reduction = chain.stack()) {
        py::dict fields;
        visit_fields_of_stack(*reduction,
                              [&](const char* name, const auto& field) { fields[name] = field; });
        stack = py::make_tuple(fields, steps_state(reduction->scene_ops));
    }
    // The positions are a contract with chain_from_state: 0 is the path, 1 masked, 2 the steps and
    // 3 the stack or None. A change of order or length here needs the same change there, and
    // pickles written earlier would no longer load.
    return py::make_tuple(chain.path(), chain.masked(), steps_state(chain.ops()), stack);
}

// Every field passes the checks the recording methods make (Chain's
// constructors and with_op), and any refusal is a ValueError.
Chain chain_from_state(const py::tuple& state) try {
    // Checked before anything is indexed, so the four positions read below exist.
    if (state.size() != 4) throw py::value_error("not a pickled pixforge Chain");
    const bool masked = state[1].cast<bool>();
    // Built from the path for either kind of source. For a stack this first chain is provisional
    // and is replaced below, which leaves one variable onto which the later steps are replayed.
    Chain chain(state[0].cast<std::string>(), masked);
    if (!state[3].is_none()) {
        const auto stack_state = state[3].cast<py::tuple>();
        auto reduction = std::make_shared<StackReduction>();
        read_fields(stack_state[0].cast<py::dict>(), "pickled stack reduction",
                    [&](auto&& visit) { visit_fields_of_stack(*reduction, visit); });
        // The scene steps are put in before the reduction is handed to Chain, which receives it
        // whole; it is moved away there and not touched again in this function.
        for (const py::handle step : stack_state[1].cast<py::list>())
            reduction->scene_ops.push_back(step_from_state(step));
        chain = Chain(std::move(reduction), masked);
    }
    // Replays the steps through with_op, each on the chain that the steps before it gave, just as
    // a caller's own method calls would build it.
    for (const py::handle step : state[2].cast<py::list>())
        chain = chain.with_op(step_from_state(step));
    return chain;
} catch (const std::exception& refused) {
    // The try block spans the whole function body, so a failed cast, an error raised by Python and
    // a refusal by Chain or with_op all arrive here. They leave as one exception type with their
    // own text kept.
    throw py::value_error(refused.what());
}

// The source and every step with the fields it records, in the order they run.
std::string chain_repr(const Chain& chain) {
    // "name=value, ..." of the fields a visitor walks, leaving out `skip`.
    const auto arguments = [](const auto& visit_record, const char* skip = "") {
        // Takes the walk over the fields as a callable, so it does not depend on one record type.
        // Values are shown by Python's repr, which quotes texts and puts lists in brackets, and
        // `skip` is compared by name. For fields t0 = 0 and t1 = -1 the text is "t0=0, t1=-1".
        std::string text;
        visit_record([&](const char* name, const auto& field) {
            if (std::string(name) == skip) return;
            text += (text.empty() ? "" : ", ") + std::string(name) + "=" +
                    py::repr(py::cast(field)).template cast<std::string>();
        });
        return text;
    };
    // A step as the call that makes it: codes as the names the method takes,
    // fields the method derives (has_extent, output_bands) left out.
    const auto call = [&](const ChainOp& op) {
        std::string text;
        visit_fields(op, [&](const char* field, const auto& value) {
            const std::string name = field;
            // Starts as the plain Python form of the field and is replaced below where the method
            // takes something else, such as a name in place of a code. The fields dropped on the
            // next line are outcomes of the other arguments, and showing them would suggest that a
            // caller can pass them.
            py::object shown = py::cast(value);
            if (name == "has_extent" || name == "output_bands") return;
            if (op.kind == OpKind::focal && name == "stat")
                shown = py::str(focal_stat_name(op.focal_params.stat));
            if (op.kind == OpKind::focal && name == "shape")
                shown = py::str(focal_shape_name(op.focal_params.shape));
            // Looks the code up in the same table that gives the resampling names. A code that
            // matches no entry is left as its number, so the repr still shows it.
            if (op.kind == OpKind::reproject && name == "resampling")
                for (const ResamplingName& r : kResamplingNames)
                    if (r.code == op.reproject_params.resampling) shown = py::str(r.name);
            // The record and the method do not share all their names. The field `expressions` is
            // shown as the argument `expression`, and the texture flag `average` appears as
            // direction_mode='average' or direction_mode='separate'.
            std::string label = name == "expressions" ? "expression" : name;
            if (op.kind == OpKind::texture && name == "average") {
                label = "direction_mode";
                shown = py::str(op.texture_params.average ? "average" : "separate");
            }
            text += (text.empty() ? "" : ", ") + label + "=" + py::repr(shown).cast<std::string>();
        });
        return std::string(".") + op_kind_name(op.kind) + "(" + text + ")";
    };
    // A file chain reads like pixforge.open('a.tif', masked=True) followed by its steps. A stack
    // reads like pixforge.open_stack([...]), then the steps of its scenes, then .temporal(...),
    // then the steps taken on the reduced result. masked is shown only when it is True, as False
    // is the default.
    std::string text;
    const std::string masked = chain.masked() ? ", masked=True" : "";
    if (const StackReduction* stack = chain.stack()) {
        text = "pixforge.open_stack(" + py::repr(py::cast(stack->files)).cast<std::string>() +
               masked + ")";
        for (const ChainOp& op : stack->scene_ops) text += call(op);
        // The files already stand in open_stack(...), so they are left out of the arguments here.
        text += ".temporal(" +
                arguments([&](const auto& visit) { visit_fields_of_stack(*stack, visit); },
                          "files") +
                ")";
    } else {
        text = "pixforge.open(" + py::repr(py::str(chain.path())).cast<std::string>() + masked +
               ")";
    }
    for (const ChainOp& op : chain.ops()) text += call(op);
    return text;
}

// Passes the run's warnings to Python's warnings machinery (a filter that turns
// them into errors raises here).
void emit_warnings(const Warnings& warnings) {
    // Needs the interpreter lock, since it calls Python's C API; the bindings below call it after
    // their released sections have ended. When a filter turns a warning into an error, the first
    // such warning raises and those after it are not given. Stack level 1 attributes the warning
    // to the Python line that made the call.
    for (const std::string& warning : warnings)
        if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0)
            throw py::error_already_set();
}

// A JSON text as the Python value it stands for; None for an empty text.
py::object from_json(const std::string& text) {
    if (text.empty()) return py::none();
    // Python's own parser keeps the JSON types apart: the text 7 becomes the int 7, while "7" in
    // quotes becomes a str. Zone ids and properties depend on this, as they are held as JSON text
    // until somebody reads them.
    return py::module_::import("json").attr("loads")(text);
}

// A path given as str or os.PathLike (pathlib.Path), as its text.
std::string path_text(const py::object& path) {
    // os.fspath returns a str unchanged and asks a path object for its text, and it raises
    // TypeError itself for anything else. It may also return bytes, which is why the result is
    // checked once more on the next line. This calls into Python, so it has to happen before a
    // binding releases the lock.
    const py::object text = py::module_::import("os").attr("fspath")(path);
    if (!py::isinstance<py::str>(text))
        throw py::type_error("a path must be a str or os.PathLike of str, got " +
                             py::repr(path).cast<std::string>());
    return text.cast<std::string>();
}

// The output options of save_local / save_s3; creation_options is None, a dict
// or a list of "KEY=VALUE" texts.
OutputOptions output_options(const std::string& dtype, const py::object& creation_options,
                             bool cog, std::optional<double> nodata) {
    // The forms a caller may use are brought down to one list of texts before parsing.
    // {"COMPRESS": "ZSTD", "ZSTD_LEVEL": 9} gives "COMPRESS=ZSTD" and "ZSTD_LEVEL=9"; keys and
    // values pass through str(), so a number may stand for its text. None leaves the list empty.
    std::vector<std::string> items;
    if (py::isinstance<py::dict>(creation_options)) {
        for (const auto& [key, value] : creation_options.cast<py::dict>())
            items.push_back(py::str(key).cast<std::string>() + "=" +
                            py::str(value).cast<std::string>());
    } else if (!creation_options.is_none()) {
        // A str counts as a sequence in Python, so without the first test "COMPRESS=ZSTD" would be
        // taken apart into single letters.
        if (py::isinstance<py::str>(creation_options) || !py::isinstance<py::sequence>(creation_options))
            throw py::type_error("creation_options must be a dict or a list of \"KEY=VALUE\" texts");
        for (const py::handle item : creation_options) items.push_back(py::str(item).cast<std::string>());
    }
    OutputOptions options;
    options.type = output_type_by_name(dtype);
    options.creation = parse_creation_options(items);
    options.cog = cog;
    options.nodata = nodata;
    // Runs last because it judges the options together, with type, creation options, cog and
    // nodata all set. save_local and save_s3 build their options before they start the run, so a
    // refusal here costs no computing.
    check_output_options(options);
    return options;
}

// One expression or a list of them.
std::vector<std::string> expressions_of(const py::object& expression) {
    // The str test has to come first: a str is a sequence too, and "B1+B2" would otherwise turn
    // into five expressions of one character each.
    if (py::isinstance<py::str>(expression)) return {expression.cast<std::string>()};
    if (py::isinstance<py::sequence>(expression)) {
        std::vector<std::string> list;
        // Items are checked one by one so that the message can show the one that is not a str. An
        // empty list passes through here as an empty vector, and what that means is left to the
        // algebra call.
        for (const py::handle item : expression) {
            if (!py::isinstance<py::str>(item))
                throw py::type_error("algebra: every expression must be a str, got " +
                                     py::repr(item).cast<std::string>());
            list.push_back(item.cast<std::string>());
        }
        return list;
    }
    throw py::type_error("algebra: expression must be a str or a list of str, got " +
                         py::repr(expression).cast<std::string>());
}

// The part that describe() and get_info() have in common; both add their own keys to the dict it
// returns. The geotransform becomes a list of floats, and an empty WKT stays an empty str instead
// of None.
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

// The extent a grid covers: xmin, ymin, xmax, ymax over its four corners.
py::tuple grid_bounds(const DatasetInfo& grid) {
    // Applies the geotransform to the corners of the grid and takes the extremes. All four are
    // needed because with rotation terms in g[2] and g[4], or with a negative row step, any corner
    // may hold an extreme. With g = {100, 10, 0, 200, 0, -10} and 3 x 2 pixels, x runs from 100 to
    // 130 and y from 200 down to 180, so the result is (100, 180, 130, 200).
    const double* g = grid.geotransform;
    double xs[4], ys[4];
    int corner = 0;
    for (const double col : {0.0, double(grid.width)})
        for (const double row : {0.0, double(grid.height)}) {
            xs[corner] = g[0] + col * g[1] + row * g[2];
            ys[corner++] = g[3] + col * g[4] + row * g[5];
        }
    return py::make_tuple(*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
                          *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4));
}

// The EPSG code GDAL identifies a WKT as, or None.
py::object epsg_code(const std::string& wkt) {
    OGRSpatialReference srs;
    if (wkt.empty() || srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) return py::none();
    // The returned code is not looked at, because the authority read afterwards decides: an
    // identification that fails just leaves no EPSG authority to find, unless the WKT named one
    // itself.
    srs.AutoIdentifyEPSG();
    // A null key asks for the authority of the whole system, not of a part such as its datum. Both
    // pointers may be null, and an authority other than EPSG counts as no code, so the text that
    // reaches atoi is the one EPSG entry.
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (!authority || !code || std::string(authority) != "EPSG") return py::none();
    return py::int_(std::atoi(code));
}

// A float32 array of `bands` x height x width values (band axis dropped for
// one band) that owns `values` through a capsule: no copy.
template <typename Vector>
py::array adopt_as_array(Vector&& values, std::int32_t width, std::int32_t height) {
    using Owned = std::decay_t<Vector>;
    // The product is taken in size_t, since a grid of 50000 x 50000 has 2.5 billion pixels and
    // would overflow 32 bits. The band count follows from the length: 2400 values on a grid 30
    // wide and 20 high make 4 bands and the shape (4, 20, 30). An empty plane counts as one band,
    // which avoids a division by zero.
    const std::size_t plane = std::size_t(width) * height;
    const std::size_t bands = plane ? values.size() / plane : 1;
    // Moving the vector to the heap gives it an address that outlives this call, while its buffer
    // of values stays where it was. The unique_ptr covers the moment until the capsule exists: if
    // creating the capsule throws, the vector is still freed.
    auto held = std::make_unique<Owned>(std::move(values));
    Owned* owned = held.get();
    py::capsule owner(owned, [](void* p) { delete static_cast<Owned*>(p); });
    held.release();  // the capsule owns it now
    std::vector<py::ssize_t> shape = {height, width};
    if (bands > 1) shape.insert(shape.begin(), py::ssize_t(bands));
    // With a base object given, the array points into the vector's buffer and holds a reference to
    // the capsule. The vector is freed when the last array or view that rests on it is gone, so
    // nothing else may resize or free it.
    return py::array_t<float>(shape, owned->data(), owner);
}

// The Python side of a chunk stream. Dropping it closes the queue, so a
// producer waiting for room gives up and its run ends.
struct ChunkStreamHandle {
    // Shared with the run that fills it, so the queue outlives whichever side lets go first.
    std::shared_ptr<ChunkQueue> queue;
    explicit ChunkStreamHandle(std::shared_ptr<ChunkQueue> q) : queue(std::move(q)) {}
    ChunkStreamHandle(ChunkStreamHandle&&) = default;
    // The destructor closes the queue, so the end of a copy would cut off the stream that the
    // original is still reading. Moving is allowed and leaves the source with a null queue, which
    // the destructor passes over.
    ChunkStreamHandle(const ChunkStreamHandle&) = delete;
    ~ChunkStreamHandle() {
        if (queue) queue->close();  // a moved-from handle holds nothing
    }

    // Waits for the next finished chunk in short turns. A turn ends with a chunk, with the end of
    // the stream, or with neither after kSignalPoll, and in the last case pending signals are
    // handled before the wait goes on. Returns a dict for a chunk and None at the end; __next__
    // builds on that.
    py::object next() {
        Chunk chunk;
        for (;;) {
            ChunkQueue::Popped popped;
            {
                // The lock is released for the wait alone, so other Python threads go on
                // meanwhile. It is held again before the result is looked at, since what follows
                // creates Python objects and may raise.
                py::gil_scoped_release unlocked;
                popped = queue->pop_for(chunk, kSignalPoll);
            }
            if (popped == ChunkQueue::Popped::chunk) break;
            if (popped == ChunkQueue::Popped::ended) {
                // Warnings that the run found after its last chunk would be lost if they were
                // given only along with chunks.
                emit_warnings(queue->take_warnings());
                return py::none();
            }
            // Ctrl-C while waiting: the stream stays as it is, ready to be read on.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        emit_warnings(queue->take_warnings());
        py::dict out;
        out["y_offset"] = chunk.y_offset;
        out["width"] = chunk.width;
        out["height"] = chunk.height;
        // The pixels are moved into the array and not copied. The chunk is a local of this call,
        // so the array becomes their only owner, and reading further does not change arrays
        // already handed out.
        out["data"] = adopt_as_array(std::move(chunk.data), chunk.width, chunk.height);
        // The function returns py::object while `out` is a py::dict; the move passes its reference
        // on instead of taking a second one.
        return std::move(out);
    }
};

}  // namespace

// The interpreter check (module compiled for this interpreter's version, else
// ImportError "Python version mismatch: ...") is made by pybind11's entry point
// before this body runs.
PYBIND11_MODULE(pixforge, m) {
    // Done once at import, ahead of the calls below that open rasters: GDAL can open only the
    // formats whose drivers are registered.
    register_gdal_drivers();
    refresh_host_ram_budget();
    m.doc() =
        "pixforge: raster processing in chunks of whole rows, on the GPU where there is one.\n\n"
        "Open a GeoTIFF (a local path or s3://bucket/key), describe a lazy chain of steps and "
        "run it once:\n\n"
        "    import pixforge\n"
        "    chain = pixforge.open(\"scene.tif\").algebra(\"(B4 - B3) / (B4 + B3)\").focal(\"mean\", 2)\n"
        "    chain.save_local(\"ndvi.tif\")          # or to_memory(), save_s3(), iter_begin()\n\n"
        "Steps: algebra, clip, reproject, focal, terrain, texture; each works on the bands and "
        "grid of the step before. Terminals: to_memory, save_local, save_s3, zonal_stats, "
        "iter_begin, to_xarray; to_dask for Dask. open_stack(files).temporal(op) reduces a "
        "series of scenes over time. describe(path) reports a raster's layout, device() the "
        "backend runs use.";
    m.attr("__version__") = PIXFORGE_VERSION;
    m.attr("gdal_version") = GDALVersionInfo("RELEASE_NAME");
    // A stream still running at exit is stopped before the process tears down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // Stopping may have to wait for threads at work, and the printer set below takes the
        // interpreter lock. Waiting with the lock held could block on a thread that is itself
        // waiting to print.
        py::gil_scoped_release unlocked;
        stop_all_chunk_streams();
    }));
    // Progress and notes go through Python's sys.stdout, flushed, so they stay
    // in order with the caller's prints (and follow a redirected sys.stdout).
    set_message_printer([](const std::string& text) {
        // A message can arrive when the interpreter has already shut down, and asking for its lock
        // then is not allowed, so such a message is dropped.
        if (!Py_IsInitialized()) return;
        // The runs that print have released the lock, and the message may come from a thread that
        // did not hold it, so it is taken here for the time of the write.
        py::gil_scoped_acquire locked;
        try {
            const py::object out = py::module_::import("sys").attr("stdout");
            // sys.stdout is None where the process has no console to write to.
            if (out.is_none()) return;
            out.attr("write")(text);
            out.attr("flush")();
        } catch (const py::error_already_set&) {
            // A closed or broken stdout loses the progress, not the run.
        }
    });

    // Classes first, so every signature names them as Python types.
    py::class_<Chain, ChainPtr> chain(
        m, "Chain",
        "A lazy, immutable chain: a source (pixforge.open, or a temporal reduction) and the "
        "steps recorded on it. Every step returns a new chain; nothing is read until a "
        "terminal call (to_memory, save_local, save_s3, zonal_stats, iter_begin) or get_info.");
    // dynamic_attr gives instances a __dict__. The `data` property below relies on it to keep the
    // array it makes as the attribute _array; without it that assignment would raise.
    py::class_<RasterResult, std::shared_ptr<RasterResult>> raster_result(m, "RasterResult",
                                                                           py::dynamic_attr());
    py::class_<ZoneResult> zone_result(m, "ZoneResult");
    py::class_<ZonePartials> zone_partials(m, "ZonePartials");
    py::class_<ChunkStreamHandle> chunk_queue(m, "ChunkQueue");
    py::class_<StackChain, std::shared_ptr<StackChain>> stack_chain(
        m, "StackChain",
        "A series of scenes (pixforge.open_stack) with the steps every scene takes before it "
        "is reduced over time by temporal(), which gives a Chain.");
    bind_io_diagnostics(m);

    m.def(
        "open",
        [](const py::object& path, bool masked) { return share(Chain(path_text(path), masked)); },
        py::arg("path"), py::arg("masked") = false,
        "Open a GeoTIFF and return a lazy Chain.\n\n"
        "masked=True: a pixel equal to its band's nodata value (when the band has one) is a "
        "missing pixel and enters as NaN, as do NaN pixels. Every step treats missing pixels "
        "as its docstring says, and save_local/save_s3 write them as NaN with the file's nodata "
        "tagged NaN. masked=False (the default) reads the stored values as they are.");
    m.def(
        "open_stack",
        [](const std::vector<py::object>& paths, bool masked) {
            // The paths are turned into texts first because path_text calls into Python, which the
            // released block below must not do.
            std::vector<std::string> files;
            for (const py::object& path : paths) files.push_back(path_text(path));
            std::shared_ptr<StackChain> stack;
            {
                py::gil_scoped_release unlocked;  // probes every scene
                stack = std::make_shared<StackChain>(StackChain::open(files, masked));
            }
            return stack;
        },
        py::arg("files"), py::arg("masked") = false,
        "Open a series of co-registered scenes (same size), in time order, as a StackChain.\n\n"
        "masked=True: each scene's nodata pixels are missing (NaN); mean, std, min, max and "
        "trend reduce over the valid scenes of each pixel (the trend with their own time "
        "values), and diff, ratio and the anomalies are missing where an operand is.");
    m.def(
        "to_dask",
        [](py::object chain, py::object rows_per_block) {
            // The module is imported when the function is called, not along with pixforge, so Dask
            // is needed only by those who use it. The chain is passed on as the Python object it
            // is, and so is rows_per_block, with None left for the other side to interpret.
            return py::module_::import("pixforge_dask").attr("to_dask")(chain, rows_per_block);
        },
        py::arg("chain"), py::arg("rows_per_block") = py::none(),
        "A lazy dask.array.Array of the chain's result, (bands, height, width) or (height, "
        "width), float32, one task per block of rows (each a to_memory(rows=...) call, run "
        "wherever Dask's scheduler puts it). Needs dask: pip install .[dask].");
    m.def(
        "zonal_stats_dask",
        [](py::object chain, py::object geojson, py::object rows_per_block, py::object stats,
           py::object band, py::object crs) {
            // The arguments are passed by position and in another order than that of
            // Chain.zonal_stats: the block size comes third, before the statistics. The order here
            // has to follow the signature in pixforge_dask.
            return py::module_::import("pixforge_dask")
                .attr("zonal_stats_dask")(chain, geojson, rows_per_block, stats, band, crs);
        },
        py::arg("chain"), py::arg("geojson"), py::arg("rows_per_block") = py::none(),
        py::arg("stats") = py::none(), py::arg("band") = 1, py::arg("crs") = "",
        "chain.zonal_stats(geojson, stats, band, crs=crs) computed as Dask tasks, one per block "
        "of rows (Chain.zonal_partials), wherever Dask's scheduler puts them; the blocks' "
        "partials are merged in row order, so every run gives the same numbers. Needs dask.");
    m.def(
        "save_dask",
        [](py::object chain, py::object path, py::object rows_per_block) {
            // Like to_dask, this only forwards to pixforge_dask; the path stays whatever object
            // the caller gave and is not turned into a text here.
            return py::module_::import("pixforge_dask")
                .attr("save_dask")(chain, path, rows_per_block);
        },
        py::arg("chain"), py::arg("path"), py::arg("rows_per_block") = py::none(),
        "chain.save_local(path) computed as Dask tasks: each block of rows is written to a part "
        "file beside path (save_local(rows=...)), and a last task joins the parts into one "
        "tiled GeoTIFF with gdal_translate; the client never holds the array. Needs dask and "
        "GDAL's command-line tools; on a cluster, path must be on storage every worker shares.");
    m.def("device", &device::backend_description,
          "The device backend runs use and why, e.g. 'cpu (no CUDA device)' or 'cuda (device 0: "
          "<name>, compute 8.6)'. PIXFORGE_DEVICE=auto|cpu|cuda, read once per process, "
          "chooses it; 'cuda' without a usable GPU makes every run raise 'CUDA error: ...'.");
    m.def(
        "describe",
        [](const py::object& path_like) {
            // The text of the path is taken while the lock is held; the probe after it works on
            // the C++ string alone and can run without the lock.
            const std::string path = path_text(path_like);
            DatasetInfo info;
            {
                py::gil_scoped_release unlocked;
                info = probe_dataset(path);
            }
            py::dict out = info_dict(info);
            out["bands"] = info.band_count;
            out["data_type"] = data_type_name(info.data_type);
            out["block_width"] = info.block_width;
            out["block_height"] = info.block_height;
            out["tiled"] = info.tiled;
            out["interleave"] = info.interleave;
            out["compression"] = info.compression;
            out["predictor"] = info.predictor;
            // Keeps one entry per band, with None for a band that has no nodata value, so that
            // index 0 speaks of band 1. A value of 0 stays apart from a missing one because the
            // optional is tested, not the number.
            py::list nodata;
            for (const std::optional<double>& value : info.nodata)
                nodata.append(value ? py::object(py::float_(*value)) : py::object(py::none()));
            out["nodata"] = nodata;
            out["bounds"] = grid_bounds(info);
            out["epsg"] = epsg_code(info.projection_wkt);
            py::list descriptions, overviews;
            {
                // Opens the raster a second time for the band descriptions and the overviews,
                // which are read from the bands directly. The dataset lives in this block only and
                // is closed before the dict is returned.
                std::string why;
                const GdalDatasetPtr dataset = open_read_only(path, &why);
                if (!dataset) throw std::runtime_error("Cannot open: " + path);
                // GDAL counts bands from 1 but overviews from 0, hence the different loop limits
                // here and below.
                for (int b = 1; b <= dataset->GetRasterCount(); ++b)
                    descriptions.append(std::string(dataset->GetRasterBand(b)->GetDescription()));
                // Some datasets open without any band, for instance those that only list
                // subdatasets; there is no band 1 to ask for overviews then, and the list stays
                // empty.
                if (dataset->GetRasterCount() > 0) {
                    GDALRasterBand* first = dataset->GetRasterBand(1);
                    for (int o = 0; o < first->GetOverviewCount(); ++o)
                        overviews.append(py::make_tuple(first->GetOverview(o)->GetXSize(),
                                                        first->GetOverview(o)->GetYSize()));
                }
            }
            out["band_descriptions"] = descriptions;
            out["overviews"] = overviews;
            return out;
        },
        py::arg("path"),
        "Describe the raster at path (str or os.PathLike): width, height, geotransform, crs "
        "(WKT), epsg (the EPSG code GDAL identifies the CRS as, or None), bounds (xmin, ymin, "
        "xmax, ymax), bands, data_type, nodata (per band: the value, or None), "
        "band_descriptions, overviews ((width, height) of each, of band 1), block_width, "
        "block_height, tiled, interleave, compression and predictor.\n\n"
        "Raises RuntimeError('Cannot open: <path>') when GDAL cannot open it.");

    // A pickle of a chain holds the tuple of chain_state: its description, not pixels or an open
    // file. Loading replays it through chain_from_state, so a source named by a path has to be
    // reachable under that same path where the pickle is loaded.
    chain
        .def(py::pickle([](const Chain& c) { return chain_state(c); },
                        [](const py::tuple& state) { return share(chain_from_state(state)); }))
        .def("__repr__", &chain_repr)
        .def(
            "to_xarray",
            [](py::object self, py::object rows_per_block, bool lazy, bool squeeze,
               py::object name) {
                // Forwards to the Python module, imported at the time of the call. `self` is taken
                // as a Python object so that it can be passed on as it stands, and the arguments
                // go by position, so their order must follow the signature over there.
                return py::module_::import("pixforge_dask")
                    .attr("to_xarray")(self, rows_per_block, lazy, squeeze, name);
            },
            py::arg("rows_per_block") = py::none(), py::arg("lazy") = false,
            py::arg("squeeze") = true, py::arg("name") = py::none(),
            "The result as an xarray.DataArray named `name` (default \"band_data\"): y/x "
            "coordinates of pixel centres, a band dimension whose coordinate holds the band "
            "names (dropped for one band unless squeeze=False), the CRS in a spatial_ref "
            "coordinate and the result's nodata as _FillValue (rioxarray's conventions). "
            "lazy=True gives a Dask-backed array. Needs xarray (and dask).")
        .def(
            "algebra",
            [](const Chain& c, const py::object& expression) {
                // expressions_of turns a single str into a list of one, so Chain::algebra sees the
                // same type for both forms and gives one output band per entry.
                return share(c.algebra(expressions_of(expression)));
            },
            py::arg("expression"),
            "Band algebra on the chain's result so far: one output band per expression (a list gives several: NDVI and NDWI in one pass); successive algebra steps compose.\n"
            "\n"
            "Expressions: bands B1, B2, ... (1-based bands of the chain's result so far), numbers (1.5, 1e-3, -2), parentheses.\n"
            "Operators, weakest binding first:\n"
            "  |            logical or      (1 or 0; any non-zero value is true)\n"
            "  &            logical and     (1 or 0)\n"
            "  > < >= <= == !=  comparisons (1 or 0); they do not chain: write (a < b) & (b < c)\n"
            "  + -          add, subtract\n"
            "  * / %        multiply, divide, remainder (C fmod: sign of the left operand; x % 0 is NaN)\n"
            "  - ~          unary minus, logical not (~x is 1 where x is 0, else 0)\n"
            "  **           power, right-associative; -2 ** 2 is -4\n"
            "Operators of equal strength group left to right (except **).\n"
            "Functions: sqrt abs log log10 exp sin cos tan floor ceil (one argument),\n"
            "  min(a, b), max(a, b), where(cond, a, b) (a where cond is non-zero, else b).\n"
            "Division is exact; only a divisor that is exactly zero is replaced by 1e-6,\n"
            "so x / 0 is x * 1e6 and 0 / 0 is 0.\n"
            "NaN: arithmetic and the functions propagate it (min/max included); comparisons\n"
            "of NaN are false (!= true), and & | ~ where treat NaN as true.\n"
            "Masked chains (masked=True): a missing pixel stays missing through every op;\n"
            "comparisons, & | ~ and where's condition give a missing result for a missing\n"
            "operand; where(cond, a, b) is missing where cond is, or where the branch it picks is.")
        .def(
            "clip",
            [](const Chain& c, const std::string& geojson, const std::string& crs) {
                // An empty crs stands for "not given"; the choice among the CRS named in the
                // GeoJSON and that of the grid is then made further down.
                return share(c.clip(geojson, crs));
            },
            py::arg("geojson"), py::arg("crs") = "",
            "Keep the pixels whose centres lie inside the GeoJSON polygons, in every band; the "
            "rest become 0 (missing, NaN, in a masked chain).\n\n"
            "geojson: a Polygon, MultiPolygon or GeometryCollection, a Feature or a "
            "FeatureCollection (every polygonal geometry counts; points and lines cover "
            "nothing). The coordinates are in `crs` when given (EPSG code, WKT or PROJ text), "
            "else in the CRS the GeoJSON's \"crs\" member names, else in the CRS of the grid at "
            "this step (the target CRS after a reproject); they are transformed to that grid. "
            "Successive clips keep the pixels inside all of them. When no polygon overlaps the "
            "raster, the run warns (UserWarning) with both bounds.")
        .def("get_info",
             [](const Chain& c) {
                 // Declared outside the block below so that the values outlive it: they are
                 // computed without the lock and turned into Python objects with it.
                 ResultGrid result;
                 DatasetInfo source;
                 Warnings warnings;
                 {
                     py::gil_scoped_release unlocked;
                     result = output_grid(c, &warnings);
                     // A stack has no single source file to probe, so `source` stays as
                     // constructed and supplies no nodata values of a file.
                     if (!c.stack()) source = probe_dataset(c.path());
                 }
                 // Given before the dict is built, so when a filter makes errors of warnings the
                 // caller gets the exception and no dict.
                 emit_warnings(warnings);
                 const DatasetInfo& grid = result.grid;
                 py::dict info = info_dict(grid);
                 py::list nodata;  // per source band of a file: its nodata value, or None
                 for (const std::optional<double>& value : source.nodata)
                     nodata.append(value ? py::object(py::float_(*value)) : py::object(py::none()));
                 info["nodata"] = nodata;
                 info["masked"] = c.masked();
                 // Differs from "nodata" above: that list speaks of the bands of the source file,
                 // while this single value is the one a saved result would carry. Both can be
                 // None, or hold None, independently of each other.
                 info["result_nodata"] = result.nodata ? py::object(py::float_(*result.nodata))
                                                       : py::object(py::none());
                 info["bands"] = grid.band_count;
                 info["band_names"] = result.band_names;
                 return info;
             },
             "The result's grid, without running the chain: width, height, geotransform, crs "
             "(WKT), bands, band_names, result_nodata (what a saved result marks missing pixels "
             "with, or None), masked, and nodata (per band of the source file: its nodata "
             "value, or None). Raises as the run would for a step its input cannot take.")
        .def(
            "reproject",
            [](const Chain& c, const std::string& target_crs, double res_x, double res_y,
               const std::string& resampling, double nodata, double te_xmin, double te_ymin,
               double te_xmax, double te_ymax) {
                // The extent travels as four plain numbers, with zeros as defaults. Their order,
                // xmin, ymin, xmax, ymax, has to match between the declaration, the py::arg list
                // and this call, since swapping two doubles would still compile.
                return share(c.reproject(target_crs, res_x, res_y, resampling, nodata, te_xmin,
                                         te_ymin, te_xmax, te_ymax));
            },
            py::arg("target_crs"), py::arg("res_x") = 0.0, py::arg("res_y") = 0.0,
            py::arg("resampling") = "bilinear", py::arg("nodata") = -9999.0,
            py::arg("te_xmin") = 0.0, py::arg("te_ymin") = 0.0, py::arg("te_xmax") = 0.0,
            py::arg("te_ymax") = 0.0,
            "Reproject every band to target_crs (EPSG code, WKT or PROJ text; resolved offline).\n\n"
            "res_x, res_y: output pixel size in target units; both 0 derive the grid as gdalwarp "
            "does (square pixels over the input's footprint, its edges followed). The extent "
            "te_* counts when te_xmin or te_xmax is non-zero; an extent without a resolution "
            "takes about the input's pixel size, and a resolution without an extent keeps the "
            "derived extent (gdalwarp's -te and -tr). resampling: 'nearest' (the source pixel "
            "under each output pixel's centre), 'bilinear' (the four around it, exact weights), "
            "'cubic' (4 x 4 cubic convolution, a = -0.5; bilinear where it would reach past the "
            "raster) or 'average' (the source pixels the output pixel covers, weighted by "
            "area); any other name raises ValueError. Output pixels with no source get nodata. "
            "Later steps work on the reprojected grid, and successive reprojections compose. "
            "Bad resolutions or extents raise ValueError here; an unknown CRS raises "
            "RuntimeError when the grid is first needed, and a CRS without a map plane "
            "(geocentric, vertical; or a geocentric source) ValueError. In a masked chain, output pixels "
            "without a source are missing (NaN), and missing source pixels are left out of the "
            "bilinear, cubic and average weights, as gdalwarp leaves out nodata; a missing "
            "pixel under the centre gives a missing output. nodata then only names the value "
            "saved files are tagged with.")
        .def(
            "focal",
            [](const Chain& c, const std::string& stat, std::int32_t radius,
               const std::string& shape,
               bool clamp_border) { return share(c.focal(stat, radius, shape, clamp_border)); },
            py::arg("stat") = "mean", py::arg("radius") = 1, py::arg("shape") = "square",
            py::arg("clamp_border") = true,
            "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range.\n\n"
            "The window is the (2 radius + 1) square around each pixel, or with shape 'circle' "
            "the cells within radius of it; beyond the raster's edge the edge pixels repeat "
            "(whatever clamp_border says). std and variance are sample statistics; the median is "
            "exact for radius 1 (the 3 x 3 square, or the five cells of the radius-1 circle) and "
            "a 256-bin histogram estimate otherwise. The step filters every band of the chain's "
            "result so far. Unknown names or a negative radius raise ValueError naming the valid "
            "choices; a window too large for host memory raises MemoryError (naming it) when the "
            "chain runs, before anything is allocated. In a masked chain each statistic is taken "
            "over the window's valid pixels "
            "(the radius-1 median as numpy.nanmedian: the mean of the middle two for an even "
            "count); a window with none is missing.")
        .def(
            "terrain",
            [](const Chain& c, const std::vector<std::string>& metrics, const std::string& unit,
               double sun_azimuth, double sun_altitude, const std::string& method,
               std::int32_t band) {
                // A provisional chain with an empty path, needed because the variable must outlive
                // the block that releases the lock. The assignment inside replaces it; if
                // terrain() throws, the exception passes on and the provisional chain goes no
                // further.
                Chain next("");
                {
                    py::gil_scoped_release unlocked;  // probes the source
                    next = c.terrain(metrics, unit, sun_azimuth, sun_altitude, method, band);
                }
                return share(std::move(next));
            },
            py::arg("metrics") = std::vector<std::string>{}, py::arg("unit") = "degrees",
            py::arg("sun_azimuth") = 315.0, py::arg("sun_altitude") = 45.0,
            py::arg("method") = "horn", py::arg("band") = 1,
            "Terrain analysis of band `band` of the chain's result so far. metrics: "
            "slope/aspect/hillshade/tri/tpi/roughness/prof_curv/plan_curv/total_curv.\n\n"
            "One band per metric, in the order listed and named after it; no metrics means "
            "slope; a metric listed twice, or an unknown metric, unit or method, raises "
            "ValueError. unit ('degrees', 'radians', 'percent') applies to slope; method 'horn' "
            "or 'zevenbergen'. prof_curv and plan_curv are Zevenbergen-Thorne's second "
            "derivatives along the slope and along the contour over P^2 + Q^2: prof_curv is "
            "negative where the slope is concave upwards, plan_curv positive on laterally convex "
            "ground; total_curv is 2 (D + E), the Laplacian. aspect is the compass bearing (degrees clockwise from north) of "
            "the up-slope direction, -9999 on flat cells; many GIS tools report the down-slope "
            "bearing instead (add 180). hillshade lights the surface from sun_azimuth (compass "
            "degrees) at sun_altitude (both finite). Cell sizes come from the source's geotransform (metres "
            "for a geographic grid) of the grid at this step. Opens the source now. In a masked chain a pixel is "
            "missing when any pixel of its 3 x 3 window is (as gdaldem).")
        .def(
            "texture",
            [](const Chain& c, const std::vector<std::string>& features, std::int32_t window,
               std::int32_t levels, const std::string& direction_mode, bool log_scale,
               double val_min, double val_max, std::int32_t band) {
                // Features, window, levels and the rest are passed on as given. A refusal by
                // Chain::texture therefore surfaces at this call and not when the chain runs.
                return share(c.texture(features, window, levels, direction_mode, log_scale, val_min,
                                       val_max, band));
            },
            py::arg("features") = std::vector<std::string>{}, py::arg("window") = 11,
            py::arg("levels") = 32, py::arg("direction_mode") = "average",
            py::arg("log_scale") = false, py::arg("val_min") = 0.0, py::arg("val_max") = 0.0,
            py::arg("band") = 1,
            "GLCM texture features of band `band` of the chain's result so far: one band per "
            "Haralick feature asked for, in the order given.\n\n"
            "features (none: all 18, in this order): asm, contrast, correlation, variance, "
            "homogeneity, sum_average, sum_variance, sum_entropy, entropy, diff_variance, "
            "diff_entropy, dissimilarity, autocorrelation, max_probability, cluster_shade, "
            "cluster_prominence, imc1, imc2, averaged over the offsets (1,0), (1,1), (0,1), "
            "(-1,1); direction_mode 'separate' gives the features for each offset in turn (4x "
            "the bands, named e.g. contrast_dx1_dy0 ... contrast_dx-1_dy1); direction_mode must "
            "be 'average' or 'separate'. diff_variance is Haralick's difference variance (the "
            "variance of p-). Unknown or repeated features raise ValueError. An even window "
            "grows by one, up to 32767; levels 2 to 128. Values are quantised over "
            "[val_min, val_max] (finite; the data's range when both are 0), in decibels with "
            "log_scale. A window too large for host memory raises MemoryError when the chain "
            "runs. "
            "In a masked chain a pixel is missing when its window holds a missing pixel.")
        .def(
            "zonal_stats",
            [](const Chain& c, const std::string& geojson, const std::vector<std::string>& stats,
               std::int32_t band, bool verbose, const std::string& crs) {
                // Results and warnings are declared outside the lambda and filled through
                // references, since the run hands back nothing itself. They may be read only once
                // run_interruptibly has returned.
                std::vector<ZoneResult> results;
                Warnings warnings;
                // Runs the work with a token that tells it to stop, which is how Ctrl-C reaches a
                // long run. The lambda must not create or touch Python objects, as the interpreter
                // lock is released while it works; for that reason the arguments arrive as C++
                // strings and vectors.
                run_interruptibly([&](const CancelToken& cancel) {
                    results =
                        zonal_stats(c, geojson, crs, stats, band, verbose, cancel, &warnings);
                });
                // Here the lock is held again. The statistics are complete at this point, but a
                // warnings filter set to errors raises instead of returning them.
                emit_warnings(warnings);
                return results;
            },
            py::arg("geojson"), py::arg("stats") = std::vector<std::string>{}, py::arg("band") = 1,
            py::arg("verbose") = false, py::arg("crs") = "",
            "Zonal statistics of band `band` (1-based) of the chain's result: a list of "
            "ZoneResult.\n\n"
            "Zones: one per Feature of a FeatureCollection (or the Feature), in order, with the "
            "feature's id and properties on its result; of a bare geometry, a Polygon, each "
            "MultiPolygon member and each Polygon of a GeometryCollection. Zone ids are 1, 2, "
            "... in order. Each result has count, sum, mean, min, max and the population "
            "std_dev of the pixels inside (to_dict() gives a dict); a zone without a valid "
            "pixel has count 0 and NaN for the rest. A pixel belongs to a zone when its centre "
            "is inside; holes are outside; where zones overlap the later one counts. The "
            "polygons' CRS is `crs`, else the GeoJSON's \"crs\" member, else the grid's (as for "
            "clip); when no zone overlaps the raster the call warns. stats may name count, sum, "
            "mean, min, max and std_dev (every result carries all of them). Sums are "
            "accumulated in double precision; NaN pixels make sum and mean NaN and are skipped "
            "by min and max. In a masked chain missing pixels are skipped: count counts the "
            "valid ones. A band the result lacks raises ValueError.")
        .def(
            "zonal_partials",
            [](const Chain& c, const std::string& geojson, const std::vector<std::string>& stats,
               std::int32_t band, const std::string& crs, std::optional<std::pair<int, int>> rows) {
                // Gives no warnings of its own: they stay inside the partials, are pickled and
                // merged along with them, and come out when results() is called.
                ZonePartials partials;
                run_interruptibly([&](const CancelToken& cancel) {
                    // rows=(100, 200) is passed on as 100 and 200, the end not included. None
                    // becomes 0 and -1, where the negative end stands for all rows. The same
                    // convention serves save_local and to_memory.
                    partials = zonal_partials(c, geojson, crs, stats, band, rows ? rows->first : 0,
                                              rows ? rows->second : -1, cancel);
                });
                return partials;
            },
            py::arg("geojson"), py::arg("stats") = std::vector<std::string>{}, py::arg("band") = 1,
            py::arg("crs") = "", py::arg("rows") = py::none(),
            "The running statistics of every zone over output rows rows=(y0, y1) (all rows by "
            "default) of band `band`: a ZonePartials. Zones and arguments as for zonal_stats, "
            "rasterised on the whole grid; partials of the windows of a raster, merged in row "
            "order, give its zonal statistics. The window's pixels are taken in raster order, "
            "so its partials are the same on any machine. Warnings travel with the partials "
            "and are given by results().")
        .def(
            "with_resolved_ranges",
            [](const Chain& c) {
                // Holds an empty path until the run assigns the chain with its measured ranges.
                // Measuring means reading pixels, so it goes through run_interruptibly like a
                // terminal call and can be stopped with Ctrl-C.
                Chain resolved("");
                run_interruptibly(
                    [&](const CancelToken& cancel) { resolved = with_resolved_ranges(c, cancel); });
                return share(std::move(resolved));
            },
            "This chain with the value range of every texture step left automatic (val_min = "
            "val_max = 0) measured now and recorded as its val_min and val_max: the same "
            "result, but row windows (Dask blocks) no longer measure it each. Other chains come "
            "back as they are.")
        .def(
            "save_local",
            [](const Chain& c, const py::object& path_like, bool verbose, const std::string& dtype,
               const py::object& creation_options, bool cog, std::optional<double> nodata,
               std::optional<std::pair<int, int>> rows) {
                // The path and the options are settled first, while the lock is held, because both
                // read Python objects. It also means that a wrong type, an unknown creation option
                // or an options conflict is refused before the run begins.
                const std::string path = path_text(path_like);
                const OutputOptions options = output_options(dtype, creation_options, cog, nodata);
                Warnings warnings;
                run_interruptibly([&](const CancelToken& cancel) {
                    save_local(c, path, verbose, cancel, &warnings, options,
                               rows ? rows->first : 0, rows ? rows->second : -1);
                });
                // The file is in place by now. With a filter that turns warnings into errors the
                // call raises here even so, and the saved file remains.
                emit_warnings(warnings);
            },
            py::arg("path"), py::arg("verbose") = false, py::kw_only(),
            py::arg("dtype") = "Float32", py::arg("creation_options") = py::none(),
            py::arg("cog") = false, py::arg("nodata") = py::none(), py::arg("rows") = py::none(),
            "Run the chain and write the result to a GeoTIFF at path (str or os.PathLike), "
            "every band, named, with the chain's georeferencing.\n\n"
            "dtype: Byte, UInt16, Int16, UInt32, Int32, Float32 (default) or Float64 (numpy "
            "names too); GDAL rounds values to the nearest and clamps them to the type's range.\n"
            "creation_options: a dict or a list of \"KEY=VALUE\": COMPRESS (DEFLATE, the "
            "default, ZSTD, LZW, NONE), PREDICTOR (1, 2, 3; default 3 for floats, 2 for "
            "integers), ZLEVEL, ZSTD_LEVEL, BIGTIFF (default IF_SAFER), TILED (default YES), "
            "BLOCKSIZE (default 512), BLOCKXSIZE, BLOCKYSIZE. An unknown key raises ValueError.\n"
            "cog: write a Cloud Optimized GeoTIFF with overviews (GDAL's COG driver).\n"
            "nodata: the value missing (NaN) pixels are written as, tagged as the file's "
            "nodata. Without it the file carries the chain's nodata (NaN for a masked chain, "
            "the outside value of a final reprojection); an integer dtype that cannot hold "
            "it uses gdal_calc.py's default for the type (Byte 255, UInt16 65535, Int16 "
            "-32767, ...), and so do NaN pixels of an integer result, with a warning.\n\n"
            "The file is written beside path and renamed into place when complete: a failed "
            "run leaves what was there. A symbolic link is written through to its target; a "
            "path naming a directory, a device or the chain's own source raises ValueError.\n\n"
            "rows=(y0, y1) writes only output rows y0 .. y1 - 1: a GeoTIFF of that window, "
            "georeferenced to its first row (a window as for to_memory).")
        .def(
            "save_s3",
            [](const Chain& c, const std::string& s3_path, bool verbose, const std::string& dtype,
               const py::object& creation_options, bool cog, std::optional<double> nodata) {
                // Options are checked ahead of the run, as in save_local. This method has no row
                // window, so it uploads the whole result.
                const OutputOptions options = output_options(dtype, creation_options, cog, nodata);
                Warnings warnings;
                run_interruptibly([&](const CancelToken& cancel) {
                    save_s3(c, s3_path, verbose, cancel, &warnings, options);
                });
                emit_warnings(warnings);
            },
            py::arg("s3_path"), py::arg("verbose") = false, py::kw_only(),
            py::arg("dtype") = "Float32", py::arg("creation_options") = py::none(),
            py::arg("cog") = false, py::arg("nodata") = py::none(),
            "Run the chain and upload the result to S3 as a GeoTIFF.\n\n"
            "s3_path is \"/vsis3/bucket/key\" or \"s3://bucket/key\". The result is written "
            "to a temporary file (removed afterwards, whatever happens) and copied through "
            "GDAL, with the credentials, region and AWS_ENDPOINT_URL of the environment. "
            "dtype, creation_options, cog and nodata as for save_local.")
        .def(
            "to_memory",
            [](const Chain& c, bool verbose, std::optional<std::pair<int, int>> rows) {
                // A shared_ptr because RasterResult is registered with that holder; Python then
                // shares ownership of the result that the run made, and the pixels are not copied
                // on the way out. They become a numpy array only when `data` is first read.
                std::shared_ptr<RasterResult> result;
                Warnings warnings;
                run_interruptibly([&](const CancelToken& cancel) {
                    result = to_memory(c, verbose, cancel, rows ? rows->first : 0,
                                       rows ? rows->second : -1, &warnings);
                });
                emit_warnings(warnings);
                return result;
            },
            py::arg("verbose") = false, py::arg("rows") = py::none(),
            "Run the chain into a RasterResult (data: float32 numpy array).\n\n"
            "rows=(y0, y1) computes only output rows y0 .. y1 - 1, bit for bit those rows of "
            "the whole result, reading only the source rows they need (plus halos and "
            "reprojection windows). Raises RuntimeError('MemoryError: ...') when the result "
            "would not fit in memory (use iter_begin).")
        .def(
            "iter_begin",
            [](const Chain& c, int buf_chunks) {
                // Returns as soon as the run has been started. There is no warnings variable here
                // as in the other terminals, since nothing has run to its end yet; warnings travel
                // through the queue and are given by next(). The handle is moved into its Python
                // object, which from then on decides how long the stream lives.
                return ChunkStreamHandle(start_chunk_stream(c, buf_chunks));
            },
            py::arg("buf_chunks") = 4,
            "Start the run in the background and return a ChunkQueue of its chunks of whole "
            "rows, dicts {y_offset, width, height, data}, in completion order: for chunk in "
            "chain.iter_begin(). At most buf_chunks finished chunks wait for the reader; "
            "dropping or closing the stream cancels the run.");

    stack_chain
        .def(
            "algebra",
            [](const StackChain& s, const py::object& expression) {
                // Makes a new StackChain, as the Chain methods do for theirs, so one opened stack
                // can be the start of several different ones. The same holds for clip and
                // reproject below.
                return std::make_shared<StackChain>(s.algebra(expressions_of(expression)));
            },
            py::arg("expression"),
            "Band algebra applied to every scene before the reduction (a list of expressions "
            "gives one band each).")
        .def(
            "clip",
            [](const StackChain& s, const std::string& geojson, const std::string& crs) {
                return std::make_shared<StackChain>(s.clip(geojson, crs));
            },
            py::arg("geojson"), py::arg("crs") = "",
            "Clip every scene before the reduction (as Chain.clip).")
        .def(
            "reproject",
            [](const StackChain& s, const std::string& target_crs, double res_x, double res_y,
               const std::string& resampling, double nodata) {
                // Takes no extent, unlike Chain.reproject.
                return std::make_shared<StackChain>(
                    s.reproject(target_crs, res_x, res_y, resampling, nodata));
            },
            py::arg("target_crs"), py::arg("res_x") = 0.0, py::arg("res_y") = 0.0,
            py::arg("resampling") = "bilinear", py::arg("nodata") = -9999.0,
            "Reproject every scene onto scene 0's reprojected grid before the reduction.")
        .def(
            "temporal",
            [](const StackChain& s, const TemporalOpNames& op, std::int32_t t0, std::int32_t t1,
               const std::string& /*baseline*/, const std::vector<double>& time_values) {
                // The result is a Chain and no longer a StackChain: scene steps have to be
                // recorded before this call, and steps recorded after it work on the reduced
                // bands. `baseline` is accepted but has no name in the signature, since nothing
                // reads it.
                return share(s.temporal(op, t0, t1, time_values));
            },
            py::arg("op"), py::arg("t0") = 0, py::arg("t1") = -1, py::arg("baseline") = "mean",
            py::arg("time_values") = std::vector<double>{},
            "The reduction of the stack over time, as a lazy Chain: every band of the scenes' "
            "result (band 1 and up of each scene when no step was recorded) reduced pixel by "
            "pixel. A list of ops, e.g. [\"mean\", \"std\", \"trend\"], gives each op's bands "
            "in turn from one read of the stack, all with the same t0, t1 and time_values; an "
            "unknown name (RuntimeError), an empty list or a repeated name (ValueError) is "
            "refused.\n\n"
            "op: diff (t1 - t0), ratio (t1 / t0), anomaly_mean (t0 - mean), anomaly_baseline "
            "(t0 - t1), trend (least-squares slope over time_values, default 0 .. S-1), mean, "
            "std (population), min, max (NaN skipped). t0 and t1 index the scenes as Python "
            "indexes a list: negative ones count from the end (t1 = -1, the default, is the "
            "last scene), and one outside -S .. S-1 raises IndexError naming that range. "
            "time_values must be finite (ValueError naming the position); when all are equal "
            "the slope is undefined and the trend is NaN. baseline "
            "has no effect. A stack opened masked reduces over each pixel's valid scenes (the "
            "trend with their time values; missing with fewer than two distinct times), and diff, ratio and "
            "the anomalies are missing where an operand is. Nothing runs until a terminal "
            "method of the chain (or of a chain built on it): steps may follow, row windows "
            "read only their rows of every scene, and the chain pickles.");

    raster_result.doc() =
        "A chain's result in memory (to_memory): the pixels as .data, with the grid and "
        "georeferencing they lie on, their nodata and band names.";
    raster_result
        .def("__repr__",
             [](const RasterResult& r) {
                 // Joins the band names, quoted by Python's repr, so that a name containing a
                 // comma or a blank can still be told apart.
                 std::string names;
                 for (const std::string& name : r.band_names)
                     names += (names.empty() ? "" : ", ") + py::repr(py::str(name)).cast<std::string>();
                 // A single band gives for example "<RasterResult 1 band ['ndvi'] of 30 x 20
                 // float32, crs 32633, nodata None>". The CRS is shown by its EPSG number because
                 // the WKT would fill many lines, and as None when no code is identified. The
                 // pixels are not touched, so printing a result does not build the array.
                 return "<RasterResult " + std::to_string(r.bands) + " band" +
                        (r.bands == 1 ? "" : "s") + " [" + names + "] of " +
                        std::to_string(r.width) + " x " + std::to_string(r.height) +
                        " float32, crs " + py::repr(epsg_code(r.proj)).cast<std::string>() +
                        ", nodata " + (r.nodata ? py::repr(py::float_(*r.nodata)).cast<std::string>()
                                                : std::string("None")) + ">";
             })
        .def_readonly("width", &RasterResult::width, "Columns of the result.")
        .def_readonly("height", &RasterResult::height, "Rows held (of a row window: its rows).")
        .def_readonly("bands", &RasterResult::bands, "Bands of the result.")
        .def_property_readonly(
            "proj", [](const RasterResult& r) { return py::str(r.proj); },
            "The result's CRS as WKT (the same as crs).")
        .def_property_readonly(
            "crs", [](const RasterResult& r) { return py::str(r.proj); },
            "The result's CRS as WKT (the same as proj).")
        .def_property_readonly(
            "geotransform",
            [](const RasterResult& r) {
                // A tuple, so a caller cannot change entries in the belief that this alters the
                // result.
                return py::make_tuple(r.geotransform[0], r.geotransform[1], r.geotransform[2],
                                      r.geotransform[3], r.geotransform[4], r.geotransform[5]);
            },
            "GDAL's six coefficients of the rows held (a row window's own origin).")
        .def_property_readonly(
            "nodata",
            [](const RasterResult& r) {
                return r.nodata ? py::object(py::float_(*r.nodata)) : py::object(py::none());
            },
            "The value that marks pixels without data (NaN in a masked chain), or None.")
        .def_readonly("band_names", &RasterResult::band_names, "A name for each band.")
        .def_property_readonly(
            "data",
            [](py::object self) {
                // The pixels become the array on first access, without a copy;
                // every later access hands out that same array.
                if (py::hasattr(self, "_array")) return py::array(self.attr("_array"));
                // A reference to the C++ object inside the Python one, not a copy: the next line
                // takes the pixels out of the result itself.
                RasterResult& r = self.cast<RasterResult&>();
                py::array array = adopt_as_array(std::move(r.data), r.width, r.height);
                // After the move r.data is empty, so the array kept here is the only way to the
                // pixels. A second access that went past it would wrap an empty buffer in the
                // shape of the grid. The check for _array at the top depends on this name.
                self.attr("_array") = array;
                return array;
            },
            "The pixels as one float32 array, (height, width) for one band, (bands, height, "
            "width) otherwise: the same array, without a copy, at every access.");

    zone_result.doc() = "The statistics of one zone (zonal_stats), with its feature's id and "
                        "properties.";
    zone_result
        .def("__repr__",
             [](const ZoneResult& z) {
                 // Python's repr of a float gives the shortest digits that read back as the same
                 // number, such as 0.1, and "nan" for a zone without pixels; std::to_string would
                 // cut off after six decimals.
                 const auto number = [](double v) { return py::repr(py::float_(v)).cast<std::string>(); };
                 return "<ZoneResult zone " + std::to_string(z.zone_id) + " feature_id " +
                        py::repr(from_json(z.feature_id)).cast<std::string>() + ": count " +
                        std::to_string(z.count) + ", sum " + number(z.sum) + ", mean " +
                        number(z.mean) + ", min " + number(z.min) + ", max " + number(z.max) +
                        ", std_dev " + number(z.std_dev) + ">";
             })
        .def_readonly("zone_id", &ZoneResult::zone_id,
                      "The zone's number: 1 for the first polygonal feature, and so on.")
        .def_readonly("mean", &ZoneResult::mean, "Mean of the zone's pixels (NaN: none).")
        .def_readonly("min", &ZoneResult::min, "Smallest pixel value (NaN: none).")
        .def_readonly("max", &ZoneResult::max, "Largest pixel value (NaN: none).")
        .def_readonly("std_dev", &ZoneResult::std_dev,
                      "Population standard deviation of the pixels (NaN: none).")
        .def_readonly("count", &ZoneResult::count, "Pixels whose centre is in the zone.")
        .def_readonly("sum", &ZoneResult::sum, "Sum of the pixels, in double precision.")
        .def_property_readonly(
            "feature_id", [](const ZoneResult& z) { return from_json(z.feature_id); },
            "The zone's feature \"id\" (None when it has none, or for a bare geometry).")
        .def_property_readonly(
            "properties", [](const ZoneResult& z) { return from_json(z.properties); },
            "The zone's feature \"properties\" ({} for a bare geometry).")
        .def("to_dict", [](const ZoneResult& z) {
            // Builds a new dict on each call, so a caller may change it freely. The id and the
            // properties are parsed from their JSON text here, and the keys are the names of the
            // properties defined above; a field added there has to be added here by hand.
            py::dict d;
            d["zone_id"] = z.zone_id;
            d["feature_id"] = from_json(z.feature_id);
            d["properties"] = from_json(z.properties);
            d["mean"] = z.mean;
            d["min"] = z.min;
            d["max"] = z.max;
            d["std_dev"] = z.std_dev;
            d["count"] = z.count;
            d["sum"] = z.sum;
            return d;
        }, "The zone as a dict: zone_id, feature_id, properties and the statistics.");

    zone_partials.doc() =
        "The running statistics of every zone over some rows of a chain's result "
        "(Chain.zonal_partials): per zone, as numpy arrays, count, sum, the running mean and "
        "m2 (sum of squared deviations from it), min and max. Partials pickle, so Dask tasks "
        "compute them anywhere.";
    // Makes a getter out of a pointer to a member of ZoneAccumulator. The getter returns that
    // member for all zones as one numpy column, with the element type taken from the member, so
    // counts and sums keep their own types. The pointer is captured by value because the getter
    // outlives this call.
    const auto zone_column = [](auto member) {
        return [member](const ZonePartials& p) {
            py::array_t<std::decay_t<decltype(ZoneAccumulator{}.*member)>> column(
                py::ssize_t(p.zones.size()));
            // Copies the values out, one per zone and in the order of the zones. Writing to the
            // array therefore leaves the partials as they are, and two reads give two arrays.
            for (std::size_t z = 0; z < p.zones.size(); ++z)
                column.mutable_at(py::ssize_t(z)) = p.zones[z].*member;
            return column;
        };
    };
    // The one table of names and members. It drives the properties, the pickled state and the
    // reading of that state, so a statistic added here reaches all three, and renaming one changes
    // the keys that earlier pickles were written with.
    const auto zone_fields = std::make_tuple(
        std::pair{"count", &ZoneAccumulator::count}, std::pair{"sum", &ZoneAccumulator::sum},
        std::pair{"mean", &ZoneAccumulator::mean}, std::pair{"m2", &ZoneAccumulator::m2},
        std::pair{"min", &ZoneAccumulator::min}, std::pair{"max", &ZoneAccumulator::max});
    // Unpacks the table and defines one read-only property for each pair, with zone_column
    // supplying the getter.
    std::apply([&](const auto&... field) {
        (zone_partials.def_property_readonly(field.first, zone_column(field.second)), ...);
    }, zone_fields);
    zone_partials
        .def(py::pickle(
            [zone_fields, zone_column](const ZonePartials& p) {
                // Stores the zones by column and not by zone: one array for each statistic, next
                // to the lists of ids and properties, which have an entry per zone. The warnings
                // are a list of their own, whose length has nothing to do with the number of
                // zones.
                py::dict state;
                std::apply([&](const auto&... field) {
                    ((state[field.first] = zone_column(field.second)(p)), ...);
                }, zone_fields);
                // The count of zones is not stored separately; on loading it is read off the
                // length of this list, which makes the ids the measure for the other fields.
                state["ids"] = p.ids;
                state["properties"] = p.properties;
                state["warnings"] = p.warnings;
                return state;
            },
            [zone_fields](const py::dict& state) {
                // Reverses the state above. The ids, properties and warnings are read first, then
                // the statistics are filled in column by column. A missing key raises KeyError
                // from the dict itself.
                ZonePartials p;
                p.ids = state["ids"].cast<std::vector<std::string>>();
                p.properties = state["properties"].cast<std::vector<std::string>>();
                p.warnings = state["warnings"].cast<Warnings>();
                // Has to come before the columns are read, as they are written into existing zones
                // by index.
                p.zones.resize(p.ids.size());
                std::apply([&](const auto&... field) {
                    const auto fill = [&](const char* name, auto member) {
                        using T = std::decay_t<decltype(ZoneAccumulator{}.*member)>;
                        // The column is brought to the member's type, so an array of another
                        // numeric type is converted and not misread.
                        const auto column = state[name].template cast<py::array_t<T>>();
                        // Three ids with only two sums are refused here. Without the test, a
                        // column that is too long would lose its tail unnoticed, and the
                        // properties would no longer line up with the ids.
                        if (std::size_t(column.size()) != p.zones.size() ||
                            p.properties.size() != p.zones.size())
                            throw py::value_error("ZonePartials: the state's fields differ in length");
                        for (std::size_t z = 0; z < p.zones.size(); ++z)
                            p.zones[z].*member = column.at(py::ssize_t(z));
                    };
                    (fill(field.first, field.second), ...);
                }, zone_fields);
                return p;
            }))
        .def(
            "merge",
            [](const ZonePartials& p, const ZonePartials& later) {
                // The merge works on a copy, so neither of the two partials is changed and both
                // can be merged again elsewhere. The order matters: the argument must hold the
                // later rows, because floating-point sums depend on the order in which they are
                // added.
                ZonePartials merged = p;
                merged.merge(later);
                return merged;
            },
            py::arg("later"),
            "These partials joined by those of later rows of the same zones (Chan's "
            "combination of the means and m2), as new partials. Merging in row order gives "
            "the same numbers on every run.")
        .def(
            "results",
            [](const ZonePartials& p) {
                // The warnings come before the results, so a filter set to errors raises and no
                // results are returned. They stay in the partials, and a second call gives them
                // again.
                emit_warnings(p.warnings);
                return p.results();
            },
            "The ZoneResult of every zone, as zonal_stats gives them, over the rows merged; "
            "warns what the runs found doubtful.");

    chunk_queue.doc() =
        "A stream of a chain's result in chunks of whole rows (iter_begin), computed ahead on "
        "the engine's threads while the caller works on earlier ones; an iterator.";
    chunk_queue
        .def("next", &ChunkStreamHandle::next,
             "Return the next chunk dict {y_offset, width, height, data} or None at EOF.")
        .def("__iter__", [](py::object self) { return self; })
        .def(
            "__next__",
            [](ChunkStreamHandle& stream) {
                // Shares the waiting and the handling of Ctrl-C with next(). A chunk is a dict and
                // so not None, which makes None a clear sign that the stream has ended; it is
                // turned into StopIteration, which closes a for loop.
                py::object chunk = stream.next();
                if (chunk.is_none()) throw py::stop_iteration();
                return chunk;
            },
            "for chunk in chain.iter_begin(): the chunks in completion order.");
}
