#include "chain/chain.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "common/paths.hpp"
#include "io/dataset_probe.hpp"

namespace pf {
namespace {

std::string pair_text(double a, double b) {
    std::ostringstream out;
    out << a << ", " << b;
    return out.str();
}

void check_reproject_arguments(const ReprojectParams& p) {
    if (!(std::isfinite(p.res_x) && std::isfinite(p.res_y) && p.res_x >= 0 && p.res_y >= 0))
        throw std::invalid_argument(
            "reproject: res_x and res_y must be finite and not negative (got " +
            pair_text(p.res_x, p.res_y) + ")");
    if ((p.res_x == 0) != (p.res_y == 0))
        throw std::invalid_argument("reproject: give both res_x and res_y, or neither (got " +
                                    pair_text(p.res_x, p.res_y) + ")");
    if (!p.has_extent) return;
    const bool finite = std::isfinite(p.te_xmin) && std::isfinite(p.te_ymin) &&
                        std::isfinite(p.te_xmax) && std::isfinite(p.te_ymax);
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

struct KindName {
    OpKind kind;
    const char* name;
};
constexpr KindName kKindNames[] = {{OpKind::algebra, "algebra"},     {OpKind::clip, "clip"},
                                   {OpKind::reproject, "reproject"}, {OpKind::focal, "focal"},
                                   {OpKind::terrain, "terrain"},     {OpKind::texture, "texture"}};

}  // namespace

const char* op_kind_name(OpKind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind) return k.name;
    return "unknown";
}

OpKind op_kind_from_name(const std::string& name) {
    std::string names;
    for (const KindName& k : kKindNames) {
        if (name == k.name) return k.kind;
        names += names.empty() ? k.name : std::string(", ") + k.name;
    }
    throw std::invalid_argument("unknown step '" + name + "' (steps: " + names + ")");
}

Chain::Chain(std::string path, bool masked) : path_(std::move(path)), masked_(masked) {
    require_no_nul(path_);
}

Chain::Chain(std::shared_ptr<const StackReduction> stack, bool masked)
    : stack_(std::move(stack)), masked_(masked) {}

std::vector<std::string> Chain::source_files() const {
    return stack_ ? stack_->files : std::vector<std::string>{path_};
}

Chain Chain::with_op(ChainOp op) const {
    Chain next = *this;
    next.ops_.push_back(std::move(op));
    return next;
}

Chain Chain::algebra(const std::vector<std::string>& expressions) const {
    if (expressions.empty()) throw std::invalid_argument("algebra: give at least one expression");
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
    if (p.has_extent) {
        p.te_xmin = te_xmin;
        p.te_ymin = te_ymin;
        p.te_xmax = te_xmax;
        p.te_ymax = te_ymax;
    }
    check_reproject_arguments(p);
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
    check_band("terrain", band);
    ChainOp op;
    op.kind = OpKind::terrain;
    op.band = band;
    // The options are checked now; a file source must open now too.
    DatasetInfo grid;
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
    op.texture_params =
        parse_glcm_options(features, window, levels, direction_mode, log_scale, val_min, val_max);
    return with_op(std::move(op));
}

}  // namespace pf
