/*
 * Records processing steps on a chain and validates them; no pixel is computed here. Each
 * recording method fills one ChainOp and passes it to with_op, which runs check_step and then
 * appends the step to a copy of the chain. check_step also has to hold for steps built elsewhere,
 * so it derives dependent fields again and compares them with the recorded ones. An error is
 * thrown before the new chain exists, so the receiver stays usable.
 */
#include "chain/chain.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "chain/stack_chain.hpp"
#include "common/paths.hpp"
#include "io/dataset_probe.hpp"

namespace pf {
namespace {

std::string pair_text(double a, double b) {
    std::ostringstream out;
    out << a << ", " << b;
    return out.str();
}

// Expects has_extent to be settled already, because the bounds are looked at only when it is set.
void check_reproject_arguments(const ReprojectParams& p) {
    if (!(std::isfinite(p.res_x) && std::isfinite(p.res_y) && p.res_x >= 0 && p.res_y >= 0))
        throw std::invalid_argument(
            "reproject: res_x and res_y must be finite and not negative (got " +
            pair_text(p.res_x, p.res_y) + ")");
    // Zero stands for "derive it", so it must hold for both axes: 0, 0 and 30, 30 pass, while 30,
    // 0 is refused.
    if ((p.res_x == 0) != (p.res_y == 0))
        throw std::invalid_argument("reproject: give both res_x and res_y, or neither (got " +
                                    pair_text(p.res_x, p.res_y) + ")");
    if (!p.has_extent) return;
    const bool finite = std::isfinite(p.te_xmin) && std::isfinite(p.te_ymin) &&
                        std::isfinite(p.te_xmax) && std::isfinite(p.te_ymax);
    // Finiteness is tested separately because minus infinity < infinity would pass the ordering
    // test. Equal bounds, such as 5 and 5, fail it too, so an extent always has some width and
    // height.
    if (!finite || !(p.te_xmin < p.te_xmax) || !(p.te_ymin < p.te_ymax))
        throw std::invalid_argument(
            "reproject: the extent needs finite te_xmin < te_xmax and te_ymin < te_ymax (got x " +
            pair_text(p.te_xmin, p.te_xmax) + ", y " + pair_text(p.te_ymin, p.te_ymax) + ")");
}

void check_band(const char* step, std::int32_t band) {
    if (band < 1)
        throw std::invalid_argument(std::string(step) + ": band must be 1 or more (got " +
                                    std::to_string(band) + ")");
}

// `last` is itself a valid code. Callers pass the constant for the highest code they accept, so a
// code added after it is refused until the call is changed.
void check_code(const char* step, const char* field, std::int32_t code, std::int32_t last) {
    if (code < 0 || code > last)
        throw std::invalid_argument(std::string(step) + ": " + field + " code " +
                                    std::to_string(code) + " is not one of 0 to " +
                                    std::to_string(last));
}

// Two names a and b give ['a', 'b'], and an empty list gives [].
std::string list_text(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return "[" + text + "]";
}

// A field a recording method derives from the others must be what it derives.
template <class Value>
void check_derived(const char* step, const char* field, const Value& recorded, const Value& derived,
                   const std::string& recorded_text, const std::string& derived_text) {
    // The texts come from the caller because Value may be a list or a flag, which has no common
    // conversion to text.
    if (!(recorded == derived))
        throw std::invalid_argument(std::string(step) + ": " + field + " = " + recorded_text +
                                    " does not follow from the other fields (they give " +
                                    derived_text + ")");
}

// Parses the recorded options again and compares the fields the parser may rewrite. The average
// flag is first turned back into the mode name the parser takes. A window the parser would adjust
// therefore counts as a mismatch and is not silently corrected.
void check_texture(const GlcmParams& p) {
    const GlcmParams derived =
        parse_glcm_options(p.features, p.window, p.levels, p.average ? "average" : "separate",
                           p.log_scale, p.val_min, p.val_max);
    check_derived("texture", "features", p.features, derived.features, list_text(p.features),
                  list_text(derived.features));
    check_derived("texture", "window", p.window, derived.window, std::to_string(p.window),
                  std::to_string(derived.window));
    check_derived("texture", "output_bands", p.output_bands, derived.output_bands,
                  std::to_string(p.output_bands), std::to_string(derived.output_bands));
}

struct KindName {
    OpKind kind;
    const char* name;
};
// Both name lookups read this table, so a new kind needs an entry here: without one its name comes
// out as "unknown" and cannot be read back.
constexpr KindName kKindNames[] = {{OpKind::algebra, "algebra"},     {OpKind::clip, "clip"},
                                   {OpKind::reproject, "reproject"}, {OpKind::focal, "focal"},
                                   {OpKind::terrain, "terrain"},     {OpKind::texture, "texture"}};

}  // namespace

const char* op_kind_name(OpKind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind) return k.name;
    return "unknown";
}

// Collects the names while searching, so the list is complete by the time the loop ends without a
// match.
OpKind op_kind_from_name(const std::string& name) {
    std::string names;
    for (const KindName& k : kKindNames) {
        if (name == k.name) return k.kind;
        names += names.empty() ? k.name : std::string(", ") + k.name;
    }
    throw std::invalid_argument("unknown step '" + name + "' (steps: " + names + ")");
}

// A null stack_ is what marks a file source. The check reads path_, since the parameter has been
// moved from.
Chain::Chain(std::string path, bool masked) : path_(std::move(path)), masked_(masked) {
    require_no_nul(path_);
}

// Each known kind returns from inside the switch, so reaching its end means that the kind has no
// case.
void check_step(const ChainOp& op) {
    switch (op.kind) {
        case OpKind::algebra:
            if (op.expressions.empty())
                throw std::invalid_argument("algebra: give at least one expression");
            return;
        case OpKind::clip:  // the polygons and their CRS are read when the chain runs
            return;
        case OpKind::reproject: {
            const ReprojectParams& p = op.reproject_params;
            check_code("reproject", "resampling", p.resampling, kResampleAverage);
            // One non-zero x bound is enough: te_xmin 0 with te_xmax 100 counts as an extent,
            // while 0 and 0 does not.
            const bool extent = p.te_xmin != 0 || p.te_xmax != 0;  // as reproject() decides
            check_derived("reproject", "has_extent", p.has_extent, extent,
                          p.has_extent ? "True" : "False", extent ? "True" : "False");
            // check_reproject_arguments skips the bounds when there is no extent, so stray y
            // bounds would otherwise be ignored without a word.
            if (!extent && (p.te_ymin != 0 || p.te_ymax != 0))
                throw std::invalid_argument(
                    "reproject: te_ymin and te_ymax are set without te_xmin or te_xmax");
            check_reproject_arguments(p);
            return;
        }
        case OpKind::focal: {
            const FocalParams& p = op.focal_params;
            check_code("focal", "stat", p.stat, kFocalRange);
            check_code("focal", "shape", p.shape, kFocalCircle);
            // "mean" and "square" only satisfy the parser, as the recorded codes were checked
            // above. The parsed result is dropped; the call matters for what it throws.
            parse_focal_options("mean", p.radius, "square", p.clamp_border);  // its radius check
            return;
        }
        case OpKind::terrain: {
            check_band("terrain", op.band);
            const TerrainParams& p = op.terrain_params;
            // Parsing goes into a scratch block, so the recorded step stays untouched and its
            // metric list can be compared with the parsed one.
            TerrainParams parsed;  // the names and angles; cell sizes come when it runs
            parse_terrain_options(parsed, p.metrics, p.unit, p.sun_azimuth, p.sun_altitude,
                                  p.method, DatasetInfo{});
            check_derived("terrain", "metrics", p.metrics, parsed.metrics, list_text(p.metrics),
                          list_text(parsed.metrics));
            return;
        }
        case OpKind::texture:
            check_band("texture", op.band);
            check_texture(op.texture_params);
            return;
    }
    // Reached by values outside the enumerators, for example 1, which a cast from a stored number
    // can produce.
    throw std::invalid_argument("unknown step kind " + std::to_string(std::int32_t(op.kind)));
}

// The pointer must not be null, because it is dereferenced here without a test. After the move
// only stack_ may be used, not the parameter.
Chain::Chain(std::shared_ptr<const StackReduction> stack, bool masked)
    : stack_(std::move(stack)), masked_(masked) {
    check_stack_reduction(*stack_);
}

// path_ is empty for a stack, so callers that need file names should come here instead of path().
std::vector<std::string> Chain::source_files() const {
    return stack_ ? stack_->files : std::vector<std::string>{path_};
}

// Validation comes before the copy, so a refused step costs no copy. The copy duplicates the
// recorded steps but shares the stack reduction through its pointer.
Chain Chain::with_op(ChainOp op) const {
    check_step(op);
    Chain next = *this;
    next.ops_.push_back(std::move(op));
    return next;
}

Chain Chain::algebra(const std::vector<std::string>& expressions) const {
    ChainOp op;
    op.kind = OpKind::algebra;
    op.expressions = expressions;
    return with_op(std::move(op));
}

Chain Chain::clip(const std::string& geojson, const std::string& crs) const {
    ChainOp op;
    op.kind = OpKind::clip;
    op.clip_geojson = geojson;
    op.clip_crs = crs;
    return with_op(std::move(op));
}

Chain Chain::reproject(const std::string& target_crs, double res_x, double res_y,
                       const std::string& resampling, double nodata, double te_xmin, double te_ymin,
                       double te_xmax, double te_ymax) const {
    ChainOp op;
    op.kind = OpKind::reproject;
    ReprojectParams& p = op.reproject_params;
    p.target_crs = target_crs;
    p.res_x = res_x;
    p.res_y = res_y;
    p.nodata = nodata;
    p.resampling = parse_resampling(resampling);
    p.has_extent = te_xmin != 0 || te_xmax != 0;  // NaN compares unequal to 0
    // Without an extent the block keeps its default bounds, which is the form check_step expects.
    if (p.has_extent) {
        p.te_xmin = te_xmin;
        p.te_ymin = te_ymin;
        p.te_xmax = te_xmax;
        p.te_ymax = te_ymax;
    }
    return with_op(std::move(op));
}

Chain Chain::focal(const std::string& stat, std::int32_t radius, const std::string& shape,
                   bool clamp_border) const {
    ChainOp op;
    op.kind = OpKind::focal;
    op.focal_params = parse_focal_options(stat, radius, shape, clamp_border);
    return with_op(std::move(op));
}

Chain Chain::terrain(const std::vector<std::string>& metrics, const std::string& unit,
                     double sun_azimuth, double sun_altitude, const std::string& method,
                     std::int32_t band) const {
    // with_op checks the band again; testing it first makes a bad band fail before the file is
    // opened.
    check_band("terrain", band);
    ChainOp op;
    op.kind = OpKind::terrain;
    op.band = band;
    // The options are checked now; a file source must open now too.
    DatasetInfo grid;
    // A stack has no single file to probe, so its options are parsed against a default grid.
    if (!stack_) grid = probe_dataset(path_);
    parse_terrain_options(op.terrain_params, metrics, unit, sun_azimuth, sun_altitude, method,
                          grid);
    return with_op(std::move(op));
}

Chain Chain::texture(const std::vector<std::string>& features, std::int32_t window,
                     std::int32_t levels, const std::string& direction_mode, bool log_scale,
                     double val_min, double val_max, std::int32_t band) const {
    check_band("texture", band);
    ChainOp op;
    op.kind = OpKind::texture;
    op.band = band;
    // The stored block is parsed once more inside with_op, so the parser must return its own
    // output unchanged. If a second pass altered features, window or output_bands, the step would
    // be refused.
    op.texture_params =
        parse_glcm_options(features, window, levels, direction_mode, log_scale, val_min, val_max);
    return with_op(std::move(op));
}

}  // namespace pf
