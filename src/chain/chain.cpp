#include "chain/chain.hpp"

namespace pf {

Chain Chain::with_op(ChainOp op) const {
    Chain next = *this;
    next.ops_.push_back(std::move(op));
    return next;
}

Chain Chain::algebra(const std::string& expression) const {
    ChainOp op;
    op.kind = OpKind::algebra;
    op.expression = expression;
    return with_op(std::move(op));
}

Chain Chain::clip(const std::string& geojson) const {
    ChainOp op;
    op.kind = OpKind::clip;
    op.clip_geojson = geojson;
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
    p.resampling = resampling == "nearest" ? kResampleNearest : kResampleBilinear;
    p.has_extent = te_xmin != 0 || te_xmax != 0;  // NaN compares unequal to 0
    if (p.has_extent) {
        p.te_xmin = te_xmin;
        p.te_ymin = te_ymin;
        p.te_xmax = te_xmax;
        p.te_ymax = te_ymax;
    }
    return with_op(std::move(op));
}

DatasetInfo output_grid(const Chain& chain) {
    DatasetInfo source = probe_dataset(chain.path());
    for (const ChainOp& op : chain.ops())
        if (op.kind == OpKind::reproject)
            return compute_reprojected_grid(source, op.reproject_params);
    return source;
}

}  // namespace pf
