#pragma once
#include <gdal.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace pf {

// Whether a sample is its band's nodata value, decided as GDAL's nodata mask
// decides it: integer bands compare integers (the nodata value truncated to
// the band's type, and nothing matches when it lies outside the type's range),
// so an Int32 nodata of 16777217 does not also catch 16777216, its float twin;
// float bands compare as floats. A NaN nodata matches nothing: NaN is missing anyway.
class NodataMatch {
public:
    NodataMatch() = default;  // matches nothing

    // `data_type` is the band's GDALDataType code (14 for Int8 on any GDAL).
    NodataMatch(std::optional<double> nodata, std::int32_t data_type) {
        if (!nodata || std::isnan(*nodata)) return;
        struct Range {
            std::int32_t type;
            double lowest, highest;
        };
        static constexpr Range kIntegers[] = {
            {GDT_Byte, 0, 255},
            {14, -128, 127},
            {GDT_UInt16, 0, 65535},
            {GDT_Int16, -32768, 32767},
            {GDT_UInt32, 0, 4294967295.0},
            {GDT_Int32, -2147483648.0, 2147483647.0},
        };
        for (const Range& range : kIntegers) {
            if (range.type != data_type) continue;
            if (*nodata < range.lowest || *nodata > range.highest) return;
            value_ = std::trunc(*nodata);
            active_ = integer_ = true;
            return;
        }
        value_ = static_cast<float>(*nodata);  // floats, and what reads as floats
        active_ = true;
    }

    bool active() const { return active_; }

    // `sample` is the band's value exactly: an integer of up to 32 bits, or a
    // float sample, compared as the float it reads as.
    bool operator()(double sample) const {
        if (!active_) return false;
        return integer_ ? sample == value_ : static_cast<float>(sample) == value_;
    }

private:
    bool active_ = false;
    bool integer_ = false;
    double value_ = 0;
};

}  // namespace pf
