#pragma once
// Every field of a chain's records, named once: pickling, repr and the tests
// walk a step's fields through visit_fields, so they never disagree on what a
// step holds.
#include "chain/chain.hpp"

namespace pf {

// Calls visit(name, field) for every field the step's kind records, in order
// (the kind itself is not a field). `Op` is ChainOp or const ChainOp.
template <class Op, class Visitor>
void visit_fields(Op& op, Visitor&& visit) {
    switch (op.kind) {
        case OpKind::algebra:
            visit("expressions", op.expressions);
            break;
        case OpKind::clip:
            visit("geojson", op.clip_geojson);
            visit("crs", op.clip_crs);
            break;
        case OpKind::reproject: {
            auto& p = op.reproject_params;
            visit("target_crs", p.target_crs);
            visit("res_x", p.res_x);
            visit("res_y", p.res_y);
            visit("resampling", p.resampling);
            visit("nodata", p.nodata);
            visit("has_extent", p.has_extent);
            visit("te_xmin", p.te_xmin);
            visit("te_ymin", p.te_ymin);
            visit("te_xmax", p.te_xmax);
            visit("te_ymax", p.te_ymax);
            break;
        }
        case OpKind::focal: {
            auto& p = op.focal_params;
            visit("stat", p.stat);
            visit("radius", p.radius);
            visit("shape", p.shape);
            visit("clamp_border", p.clamp_border);
            break;
        }
        case OpKind::terrain: {
            auto& p = op.terrain_params;
            visit("metrics", p.metrics);
            visit("unit", p.unit);
            visit("sun_azimuth", p.sun_azimuth);
            visit("sun_altitude", p.sun_altitude);
            visit("method", p.method);
            visit("band", op.band);  // cell sizes and metric bits follow from these when it runs
            break;
        }
        case OpKind::texture: {
            auto& p = op.texture_params;
            visit("features", p.features);
            visit("window", p.window);
            visit("levels", p.levels);
            visit("average", p.average);
            visit("log_scale", p.log_scale);
            visit("val_min", p.val_min);
            visit("val_max", p.val_max);
            visit("output_bands", p.output_bands);
            visit("band", op.band);
            break;
        }
    }
}

// The same for a stack reduction's own fields (its scene steps are steps).
template <class Stack, class Visitor>
void visit_fields_of_stack(Stack& stack, Visitor&& visit) {
    visit("files", stack.files);
    visit("op", stack.op);
    visit("t0", stack.t0);
    visit("t1", stack.t1);
    visit("time_values", stack.time_values);
}

}  // namespace pf
