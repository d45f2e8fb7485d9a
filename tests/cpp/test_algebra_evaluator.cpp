// The raster algebra evaluator: the per-pixel interpreter (what a GPU thread
// runs) and the CPU backend's block VM behind launch_raster_algebra must give
// the documented values, and the same values as each other, for well-formed
// and malformed programs alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "algebra/algebra_kernels.hpp"
#include "algebra/algebra_math.hpp"
#include "algebra/instruction.hpp"
#include "engine/device.hpp"
#include "engine/device_cpu.hpp"

namespace pf {
namespace {

using Program = std::vector<Instruction>;
using Bands = std::vector<std::vector<float>>;  // one vector per band_list slot

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Taken from the backend's own constant, so the sizes below keep straddling the block boundary if
// the block length changes. A literal here would quietly stop testing the change from whole blocks
// to the tail.
constexpr std::uint64_t kBlock = detail::kAlgebraCpuBlockPixels;
// Single pixels, the GPU's n mod 4 remainder shapes, one whole CPU block, and
// whole blocks plus a ragged tail.
const std::vector<std::uint64_t> kSizes = {1, 3, 7, kBlock, kBlock + 1, 2 * kBlock + 389};

// The three builders fill the fields in the order op, value, band. The field an opcode has no use
// for gets a neutral 0.0f or -1, so a plain operator carries no valid band slot.
Instruction band(std::int32_t slot) { return {LOAD_BAND, 0.0f, slot}; }
Instruction constant(float value) { return {PUSH_CONST, value, -1}; }
Instruction op(std::int32_t code) { return {code, 0.0f, -1}; }

// The table borrows the data pointers of `bands`, with slot k at index k. It stays valid only
// while those vectors are neither resized nor destroyed, so both runners build it locally for each
// call.
std::vector<const float*> band_table(const Bands& bands) {
    std::vector<const float*> table;
    for (const auto& b : bands) table.push_back(b.data());
    return table;
}

// Calls the interpreter afresh for each pixel index, so no state passes from one pixel to the
// next. Other tests use this result as the reference for the block VM.
std::vector<float> run_per_pixel(const Program& program, const Bands& bands, std::uint64_t n) {
    const auto table = band_table(bands);
    std::vector<float> out(n);
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = evaluate_program_pixel(program.data(), static_cast<int>(program.size()),
                                        table.data(), i);
    return out;
}

// Guard floats on both sides of the output catch writes outside the n pixels;
// four of them keep the output 16-byte aligned.
constexpr std::size_t kGuard = 4;
// Exactly representable as a float, so the guard checks can compare with plain equality.
constexpr float kSentinel = -12345.75f;

// Runs the program through the launcher on a stream of its own, so calls from several threads
// share neither stream nor output buffer. The whole buffer starts as the sentinel, so a pixel the
// launch fails to write comes back as -12345.75 and fails the caller's value check.
std::vector<float> run_block_vm(const Program& program, const Bands& bands, std::uint64_t n) {
    const auto table = band_table(bands);
    std::vector<float> guarded(n + 2 * kGuard, kSentinel);
    device::Stream stream = device::stream_create();
    launch_raster_algebra(program.data(), static_cast<int>(program.size()), table.data(),
                          guarded.data() + kGuard, n, stream);
    // Must come before any read of `guarded`: the launch is complete, and a failure in it is
    // reported, only once the stream has been synchronized.
    device::stream_synchronize(stream);
    device::stream_destroy(stream);
    // With n = 1 the buffer holds 9 floats: guards at 0 to 3, the output at 4, guards at 5 to 8.
    // The upper index is therefore kGuard + n + g.
    for (std::size_t g = 0; g < kGuard; ++g) {
        EXPECT_EQ(guarded[g], kSentinel) << "write before the output, guard " << g;
        EXPECT_EQ(guarded[kGuard + n + g], kSentinel) << "write after the output, guard " << g;
    }
    return std::vector<float>(guarded.begin() + kGuard, guarded.begin() + kGuard + n);
}

// Two NaNs match whatever their sign or payload, since those bits are not part of the contract.
// Everything else is compared bytewise, which tells +0 from -0 where == would not.
bool same_bits(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// How a case's result is compared with its independently computed value.
enum class Match { exact, within_1e6_relative };

::testing::AssertionResult matches(Match how, float got, float want) {
    const bool ok = how == Match::exact ? same_bits(got, want)
                                        : std::fabs(got - want) <= 1e-6f * std::fabs(want);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// Slot 0 ("B1"): a ramp through zero; slot 1 ("B2"): never zero; slot 2:
// -1e-6, a divisor the old rule (add 1e-6) cancelled; slot 3: NaN at odd
// pixels, the index at even ones.
Bands standard_bands(std::uint64_t n) {
    Bands bands(4, std::vector<float>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        // Runs from -11.5 to 12.5 in steps of 0.25 and is exactly 0 where i % 97 is 46. All these
        // values are exact floats, so the expected results start from unrounded inputs.
        bands[0][i] = 0.25f * static_cast<float>(i % 97) - 11.5f;
        bands[1][i] = static_cast<float>(i % 13) + 1.0f;
        bands[2][i] = -0.000001f;
        // Pixel 0 holds 0, not a positive number, which is why the "NaN > 0" case below also asks
        // for i > 0.
        bands[3][i] = i % 2 == 1 ? kNaN : static_cast<float>(i);
    }
    return bands;
}

// One implementation under test. Both runners have this signature, so a test body written once
// against `run` covers the interpreter and the block VM alike.
struct Evaluator {
    const char* name;
    std::vector<float> (*run)(const Program&, const Bands&, std::uint64_t);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Evaluator. Failures then show the evaluator's name instead of the raw bytes of the struct.
void PrintTo(const Evaluator& evaluator, std::ostream* os) { *os << evaluator.name; }

class AlgebraEvaluatorTest : public ::testing::TestWithParam<Evaluator> {
protected:
    std::vector<float> run(const Program& program, const Bands& bands, std::uint64_t n) {
        return GetParam().run(program, bands, n);
    }
};

// `want` receives the same bands and pixel index as the program and computes the answer in plain
// C++, so the expected value does not pass through either evaluator.
struct ValueCase {
    const char* name;
    Program program;
    std::function<float(const Bands&, std::uint64_t)> want;
    Match match = Match::exact;
};

// Runs each case at each size on freshly built standard bands. It has to return void because the
// ASSERT macros return from the enclosing function; a failure ends this helper at the first wrong
// pixel rather than reporting thousands of them.
void check_cases(
    const std::vector<ValueCase>& cases,
    const std::function<std::vector<float>(const Program&, const Bands&, std::uint64_t)>& run) {
    for (const std::uint64_t n : kSizes) {
        const Bands bands = standard_bands(n);
        for (const auto& c : cases) {
            const std::vector<float> got = run(c.program, bands, n);
            // Checked before the loop so that got[i] cannot index past a short result.
            ASSERT_EQ(got.size(), n);
            for (std::uint64_t i = 0; i < n; ++i)
                ASSERT_TRUE(matches(c.match, got[i], c.want(bands, i)))
                    << c.name << ", n = " << n << ", pixel " << i;
        }
    }
}

// Programs are postfix, and the result is the bottom entry of the stack once the program ends. In
// the nested case ADD leaves b0 + 2, SUB leaves b1 - 3 above it, and MUL joins the two. Swapping
// the operands of SUB or DIV would change the values, so the order of popping is tested as well.
TEST_P(AlgebraEvaluatorTest, documented_values_at_every_size) {
    const std::vector<ValueCase> cases = {
        {"empty program writes zero", {}, [](const Bands&, std::uint64_t) { return 0.0f; }},
        {"two constants leave the bottom one",
         {constant(1.0f), constant(2.0f)},
         [](const Bands&, std::uint64_t) { return 1.0f; }},
        {"two bands leave the first",
         {band(0), band(1)},
         [](const Bands& b, std::uint64_t i) { return b[0][i]; }},
        {"operands keep their order",
         {band(0), band(1), op(SUB)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] - b[1][i]; }},
        {"nested arithmetic",
         {band(0), constant(2.0f), op(ADD), band(1), constant(3.0f), op(SUB), op(MUL)},
         [](const Bands& b, std::uint64_t i) { return (b[0][i] + 2.0f) * (b[1][i] - 3.0f); }},
        {"one over four",
         {constant(1.0f), constant(4.0f), op(DIV)},
         [](const Bands&, std::uint64_t) { return 0.25f; }},
        {"band over zero is the band over 1e-6",
         {band(0), constant(0.0f), op(DIV)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] / 1e-6f; }},
        {"band over negative zero is the band over 1e-6",
         {band(0), constant(-0.0f), op(DIV)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] / 1e-6f; }},
        {"zero over zero is zero",
         {constant(0.0f), constant(0.0f), op(DIV)},
         [](const Bands&, std::uint64_t) { return 0.0f; }},
        {"a divisor of 1e-6 divides exactly",
         {band(0), constant(1e-6f), op(DIV)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] / 1e-6f; }},
        {"a divisor of -1e-6 divides exactly",
         {band(0), band(2), op(DIV)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] / -1e-6f; }},
        {"a band divides exactly",
         {band(0), band(1), op(DIV)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] / b[1][i]; }},
        {"NaN propagates through +",
         {band(3), constant(1.0f), op(ADD)},
         [](const Bands&, std::uint64_t i) {
             return i % 2 == 1 ? kNaN : static_cast<float>(i) + 1.0f;
         }},
        {"NaN > 0 is false",
         {band(3), constant(0.0f), op(GT)},
         [](const Bands&, std::uint64_t i) { return i % 2 == 0 && i > 0 ? 1.0f : 0.0f; }},
        {"NaN != NaN is true",
         {band(3), band(3), op(NE)},
         [](const Bands&, std::uint64_t i) { return i % 2 == 1 ? 1.0f : 0.0f; }},
        {"NaN == NaN is false",
         {band(3), band(3), op(EQ)},
         [](const Bands&, std::uint64_t i) { return i % 2 == 1 ? 0.0f : 1.0f; }},
    };
    check_cases(cases, GetParam().run);
}

// Each pair carries its six expected answers. Any comparison with a NaN operand gives 0 except NE,
// which gives 1, and the two zeros count as equal.
TEST_P(AlgebraEvaluatorTest, comparisons_follow_ieee_and_nan_rules) {
    struct Pair {
        float a, b;
        float gt, lt, ge, le, eq, ne;
    };
    const std::vector<Pair> pairs = {
        {1.0f, 2.0f, 0, 1, 0, 1, 0, 1}, {2.0f, 1.0f, 1, 0, 1, 0, 0, 1},
        {2.0f, 2.0f, 0, 0, 1, 1, 1, 0}, {0.0f, -0.0f, 0, 0, 1, 1, 1, 0},
        {kNaN, 1.0f, 0, 0, 0, 0, 0, 1}, {1.0f, kNaN, 0, 0, 0, 0, 0, 1},
        {kNaN, kNaN, 0, 0, 0, 0, 0, 1}, {-kInf, kInf, 0, 1, 0, 1, 0, 1},
        {kInf, kInf, 0, 0, 1, 1, 1, 0},
    };
    // Tiled past one block so both the whole-block and the tail loops compare.
    const std::uint64_t n = 2 * kBlock + 389;
    Bands bands(2, std::vector<float>(n));
    // Pixel i gets pair i % 9, so neighbouring pixels differ and an evaluator that mixed up pixels
    // within a block would be caught.
    for (std::uint64_t i = 0; i < n; ++i) {
        bands[0][i] = pairs[i % pairs.size()].a;
        bands[1][i] = pairs[i % pairs.size()].b;
    }
    const struct {
        OpCode code;
        // A pointer to member selects the column of Pair that holds this opcode's answers, so one
        // loop serves all six comparisons.
        float Pair::*want;
    } ops[] = {{GT, &Pair::gt}, {LT, &Pair::lt}, {GE, &Pair::ge},
               {LE, &Pair::le}, {EQ, &Pair::eq}, {NE, &Pair::ne}};
    for (const auto& o : ops) {
        const std::vector<float> got = run({band(0), band(1), op(o.code)}, bands, n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const Pair& p = pairs[i % pairs.size()];
            // Bitwise, so false has to be +0 and true exactly 1; a result of -0 would fail.
            ASSERT_TRUE(same_bits(got[i], p.*o.want))
                << "op " << o.code << " on (" << p.a << ", " << p.b << "): " << got[i];
        }
    }
}

// Reflectances scaled by 1e-4, as surface reflectance products store them:
// sums of dark pixels are small, where adding 1e-6 to every divisor showed.
TEST_P(AlgebraEvaluatorTest, ndvi_of_scaled_reflectances_is_exact_float_division) {
    const std::uint64_t n = 2 * kBlock + 389;
    // The fixed seed gives both evaluators the same reflectances and makes a failing pixel
    // reproducible.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> counts(1, 10000);
    // Every seventh pixel is faint, a few counts only; every 101st is dark,
    // both bands 0, so its NDVI is 0 / 1e-6.
    const auto reflectance = [&](std::uint64_t i) {
        // Tested first, so a pixel that is a multiple of both 101 and 7 is dark, not faint. It
        // depends on i alone, so both bands are 0 at the same pixels.
        if (i % 101 == 0) return 0.0f;
        // Faint pixels hold 1 to 20 counts, that is 0.0001 to 0.002. With red at 1 count and near
        // infrared at 3, NDVI is 0.0002 / 0.0004 = 0.5; adding 1e-6 to the divisor would give
        // about 0.4988, far outside a bitwise match.
        return static_cast<float>(i % 7 == 0 ? counts(rng) % 20 + 1 : counts(rng)) * 1e-4f;
    };
    Bands bands(2, std::vector<float>(n));  // slot 0 = B3 (red), slot 1 = B4 (near infrared)
    for (std::uint64_t i = 0; i < n; ++i) {
        bands[0][i] = reflectance(i);
        bands[1][i] = reflectance(i);
    }
    const Program ndvi = {band(1), band(0), op(SUB), band(1), band(0), op(ADD), op(DIV)};
    const std::vector<float> got = run(ndvi, bands, n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float red = bands[0][i];
        const float nir = bands[1][i];
        const float sum = nir + red;
        // No reflectance is negative, so the sum is 0 only where both bands are 0. The program
        // then divides 0 by 1e-6, which is 0. Elsewhere this repeats the program's own float
        // operations, so equality to the bit is a fair demand.
        const float want = sum == 0.0f ? 0.0f : (nir - red) / sum;
        ASSERT_TRUE(same_bits(got[i], want)) << "pixel " << i << ": " << got[i] << " vs " << want;
    }
}

// The operands every op below is tried on: signs, both zeros, fractions,
// values far from zero, infinities and NaN, none of whose results of the ops
// tried is subnormal (the block VM flushes those).
const std::vector<float> kOperands = {-1e5f, -7.5f, -3.5f,  -1.0f, -0.0f, 0.0f,  0.25f, 1.0f,
                                      2.0f,  7.5f,  100.0f, 1e5f,  kInf,  -kInf, kNaN};

// numpy's truth of a float: anything but zero, NaN included.
bool truthy(float x) { return std::isnan(x) || x != 0.0f; }
float as_float(bool b) { return b ? 1.0f : 0.0f; }
bool either_nan(float a, float b) { return std::isnan(a) || std::isnan(b); }

// Equal values, NaN equal to NaN, +0 equal to -0: min and max of two zeros
// may give either.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Runs `program` over bands tiled past one block with the tuples of `columns`
// (column k is band slot k), checking each result against `want`.
void check_tuples(
    const Program& program, const std::vector<std::vector<float>>& columns,
    const std::function<float(const float*)>& want, bool signed_zeros,
    const std::function<std::vector<float>(const Program&, const Bands&, std::uint64_t)>& run) {
    // All columns must have the length of the first, since its size is used to index each of them.
    const std::size_t tuples = columns[0].size();
    // The larger of the two, so every tuple is tried at least once even if there were more tuples
    // than pixels.
    const std::uint64_t n = std::max<std::uint64_t>(2 * kBlock + 389, tuples);
    Bands bands(columns.size(), std::vector<float>(n));
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < columns.size(); ++k) bands[k][i] = columns[k][i % tuples];
    const std::vector<float> got = run(program, bands, n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Sized for WHERE, the widest op tried here. Slots without a column stay 0 and appear as
        // such in the failure message.
        float operands[3] = {};
        for (std::size_t k = 0; k < columns.size(); ++k) operands[k] = bands[k][i];
        const float expected = want(operands);
        // Callers pass false for MIN and MAX, where the sign of a zero result is left open; for
        // the other ops a wrong zero sign is a failure.
        const bool ok = signed_zeros ? same_bits(got[i], expected) : same_value(got[i], expected);
        ASSERT_TRUE(ok) << "opcode " << program.back().op << " of (" << operands[0] << ", "
                        << operands[1] << ", " << operands[2] << "): got " << got[i] << ", want "
                        << expected;
    }
}

// The expected values come from the scalar float functions of the standard library and are
// compared to the bit, so an evaluator using a faster approximation for LOG or SIN would fail
// here.
TEST_P(AlgebraEvaluatorTest, one_operand_ops_match_std_math) {
    const struct {
        OpCode code;
        float (*want)(float);
    } cases[] = {
        {NEG, [](float a) { return -a; }},
        {NOT, [](float a) { return as_float(!truthy(a)); }},
        {NOT_MISSING, [](float a) { return std::isnan(a) ? kNaN : as_float(a == 0.0f); }},
        {SQRT, [](float a) { return std::sqrt(a); }},
        {ABS, [](float a) { return std::fabs(a); }},
        {LOG, [](float a) { return std::log(a); }},
        {LOG10, [](float a) { return std::log10(a); }},
        {EXP, [](float a) { return std::exp(a); }},
        {SIN, [](float a) { return std::sin(a); }},
        {COS, [](float a) { return std::cos(a); }},
        {TAN, [](float a) { return std::tan(a); }},
        {FLOOR, [](float a) { return std::floor(a); }},
        {CEIL, [](float a) { return std::ceil(a); }},
    };
    for (const auto& c : cases) {
        // Copied out of the loop variable so the lambda below can capture the bare function
        // pointer by value.
        const auto want = c.want;
        check_tuples(
            {band(0), op(c.code)}, {kOperands}, [want](const float* x) { return want(x[0]); }, true,
            GetParam().run);
    }
}

// Tries every ordered pair of the 15 operands, 225 in all, so both (a, b) and (b, a) occur and an
// op that swaps its operands shows up.
TEST_P(AlgebraEvaluatorTest, two_operand_ops_match_std_math) {
    std::vector<float> left, right;
    for (const float a : kOperands)
        for (const float b : kOperands) {
            left.push_back(a);
            right.push_back(b);
        }
    const struct {
        OpCode code;
        float (*want)(float, float);
        bool signed_zeros;
    } cases[] = {
        {ADD, [](float a, float b) { return a + b; }, true},
        {SUB, [](float a, float b) { return a - b; }, true},
        {MUL, [](float a, float b) { return a * b; }, true},
        // Exact IEEE division; only a zero divisor, of either sign, becomes 1e-6.
        {DIV, [](float a, float b) { return b == 0.0f ? a / 1e-6f : a / b; }, true},
        {POW, [](float a, float b) { return std::pow(a, b); }, true},
        {MOD, [](float a, float b) { return std::fmod(a, b); }, true},
        {AND, [](float a, float b) { return as_float(truthy(a) && truthy(b)); }, true},
        {OR, [](float a, float b) { return as_float(truthy(a) || truthy(b)); }, true},
        {AND_MISSING,
         [](float a, float b) { return either_nan(a, b) ? kNaN : as_float(a != 0 && b != 0); },
         true},
        {OR_MISSING,
         [](float a, float b) { return either_nan(a, b) ? kNaN : as_float(a != 0 || b != 0); },
         true},
        // NaN-propagating, as numpy's minimum and maximum.
        {MIN, [](float a, float b) { return either_nan(a, b) ? kNaN : std::fmin(a, b); }, false},
        {MAX, [](float a, float b) { return either_nan(a, b) ? kNaN : std::fmax(a, b); }, false},
    };
    for (const auto& c : cases) {
        const auto want = c.want;
        check_tuples(
            {band(0), band(1), op(c.code)}, {left, right},
            [want](const float* x) { return want(x[0], x[1]); }, c.signed_zeros, GetParam().run);
    }
}

// Six conditions times three values for each branch give 54 tuples. A NaN condition is where the
// two ops part: WHERE counts it as true and takes the first value, while WHERE_MISSING returns
// NaN. NaN among the values checks that the branch not chosen does not leak into the result.
TEST_P(AlgebraEvaluatorTest, where_picks_by_the_truth_of_its_condition) {
    const std::vector<float> conditions = {-1.0f, -0.0f, 0.0f, 2.0f, kInf, kNaN};
    const std::vector<float> values = {3.0f, -4.0f, kNaN};
    std::vector<float> c, a, b;
    for (const float x : conditions)
        for (const float y : values)
            for (const float z : values) {
                c.push_back(x);
                a.push_back(y);
                b.push_back(z);
            }
    check_tuples(
        {band(0), band(1), band(2), op(WHERE)}, {c, a, b},
        [](const float* x) { return truthy(x[0]) ? x[1] : x[2]; }, true, GetParam().run);
    check_tuples(
        {band(0), band(1), band(2), op(WHERE_MISSING)}, {c, a, b},
        [](const float* x) { return std::isnan(x[0]) ? kNaN : (x[0] != 0.0f ? x[1] : x[2]); }, true,
        GetParam().run);
}

// Malformed programs: the evaluator skips every instruction that would take
// the stack below empty or past its 24 entries, and carries on.
TEST_P(AlgebraEvaluatorTest, malformed_programs_skip_what_does_not_fit) {
    // The pushes of 25 to 30 find the stack full and are skipped, leaving 1 at the bottom and 24
    // on top.
    Program thirty_pushes;
    for (int k = 1; k <= 30; ++k) thirty_pushes.push_back(constant(static_cast<float>(k)));
    Program thirty_pushes_summed = thirty_pushes;
    // Of these 29 additions the first 23 reduce 24 entries to one, 1 + 2 + ... + 24 = 300. The
    // last six are an operand short and are skipped, so the sum survives.
    for (int k = 1; k < 30; ++k) thirty_pushes_summed.push_back(op(ADD));
    Program full_then_band;  // 24 ones, a band load with no room, then 23 additions
    for (int k = 0; k < kAlgebraStackDepth; ++k) full_then_band.push_back(constant(1.0f));
    // The load must leave the full stack as it was. Had it replaced the top entry, the sum would
    // be 23 plus band 1, which differs from 24 wherever that band is not 1.
    full_then_band.push_back(band(1));
    for (int k = 1; k < kAlgebraStackDepth; ++k) full_then_band.push_back(op(ADD));
    const Program long_underflow(1000, op(DIV));

    // Also the result of a program that ends with nothing on the stack.
    const auto zero = [](const Bands&, std::uint64_t) { return 0.0f; };
    // A skipped instruction consumes nothing: WHERE with two operands leaves both, so the result
    // is still band 0. A load from slot -1 pushes nothing either, which is why the 5 after it ends
    // up at the bottom and becomes the result.
    const std::vector<ValueCase> cases = {
        {"operator on an empty stack", {op(ADD)}, zero},
        {"long run of operators on an empty stack", long_underflow, zero},
        {"underflow, then a valid program",
         {op(SUB), band(0), band(1), op(ADD)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] + b[1][i]; }},
        {"operator one operand short",
         {band(0), op(MUL)},
         [](const Bands& b, std::uint64_t i) { return b[0][i]; }},
        {"unary op on an empty stack, then a band",
         {op(NEG), op(SQRT), band(1)},
         [](const Bands& b, std::uint64_t i) { return b[1][i]; }},
        {"where one operand short",
         {band(0), band(1), op(WHERE)},
         [](const Bands& b, std::uint64_t i) { return b[0][i]; }},
        {"surplus operators",
         {band(0), band(1), op(ADD), op(ADD), op(DIV)},
         [](const Bands& b, std::uint64_t i) { return b[0][i] + b[1][i]; }},
        {"thirty pushes keep the first", thirty_pushes,
         [](const Bands&, std::uint64_t) { return 1.0f; }},
        {"thirty pushes summed: only 1..24 fit", thirty_pushes_summed,
         [](const Bands&, std::uint64_t) { return 300.0f; }},
        {"band load on a full stack", full_then_band,
         [](const Bands&, std::uint64_t) { return 24.0f; }},
        {"negative band slot",
         {band(-1), constant(5.0f)},
         [](const Bands&, std::uint64_t) { return 5.0f; }},
        {"opcodes outside the table",
         {op(99), constant(3.0f), op(-7), constant(4.0f), op(ADD)},
         [](const Bands&, std::uint64_t) { return 7.0f; }},
    };
    check_cases(cases, GetParam().run);
}

// Runs each TEST_P above once per evaluator. The names become part of the test names, so they must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothEvaluators, AlgebraEvaluatorTest,
                         ::testing::Values(Evaluator{"per_pixel", run_per_pixel},
                                           Evaluator{"block_vm", run_block_vm}),
                         [](const ::testing::TestParamInfo<Evaluator>& info) {
                             return std::string(info.param.name);
                         });

// Runs the enclosed code with subnormals flushed, as the CPU launcher does, so
// the per-pixel interpreter can be held to bit-for-bit agreement on data whose
// intermediate values may underflow.
class FlushedSubnormals {
public:
#if defined(__SSE__)
    // The new bits are ORed into the current control word, so the caller's rounding mode and
    // exception masks stay as they are. That word belongs to the thread, so other threads are
    // unaffected. Without SSE the class is empty and changes nothing.
    FlushedSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    // Writes back the whole saved word, also when the scope is left early, as by GTEST_SKIP below.
    ~FlushedSubnormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

// Random programs, well-formed or not, over data full of zeros, signed zeros,
// infinities and NaN: both evaluators must agree to the bit.
TEST(AlgebraBlockVm, agrees_bit_for_bit_with_per_pixel_interpreter) {
    std::mt19937 rng(7);
    // Three whole blocks and a tail of 17 pixels, so both paths of the block VM run in each trial.
    const std::uint64_t n = 3 * kBlock + 17;
    const float edge_values[] = {0.0f, -0.0f, 1.0f, -1.0f, -0.000001f, kInf, -kInf, kNaN};
    std::uniform_int_distribution<int> pick(0, 15);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    Bands bands(3, std::vector<float>(n));
    // About half the samples are drawn from the eight edge values, so the special cases of the ops
    // meet often instead of by rare chance.
    for (auto& b : bands)
        for (auto& x : b) x = pick(rng) < 8 ? edge_values[pick(rng) % 8] : value(rng);

    // Up to 40 instructions, more than the 24 stack entries, so random programs can overflow the
    // stack as well as underflow it.
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> opcode(-1, 41);  // one past each end of the table
    // The upper bound must stay at the last slot of `bands`, because a larger slot would read past
    // the pointer table. The -1 exercises the skipped load.
    std::uniform_int_distribution<int> slot(-1, 2);
    for (int trial = 0; trial < 200; ++trial) {
        Program program(length(rng));
        for (auto& ins : program) {
            // op() leaves value 0 and band -1; the two lines after it fill in the operand for the
            // opcodes that use one.
            ins = op(opcode(rng));
            if (ins.op == LOAD_BAND) ins.band = slot(rng);
            if (ins.op == PUSH_CONST)
                ins.value = pick(rng) < 4 ? edge_values[pick(rng) % 8] : value(rng);
        }
        std::vector<float> want;
        {
            // The scope covers the interpreter alone. The block VM below runs in the ordinary
            // mode, so it has to set up flushing itself for the results to agree.
            FlushedSubnormals flushed;
            want = run_per_pixel(program, bands, n);
        }
        const std::vector<float> got = run_block_vm(program, bands, n);
        for (std::uint64_t i = 0; i < n; ++i)
            ASSERT_TRUE(same_bits(got[i], want[i]))
                << "trial " << trial << ", pixel " << i << ": " << got[i] << " vs " << want[i];
    }
}

TEST(AlgebraBlockVm, flushes_subnormals_and_restores_the_callers_mode) {
#if !defined(__SSE__)
    GTEST_SKIP() << "subnormal control is x86-only";
#endif
    // Volatile forces the multiplication to happen at run time, under the mode then in force; a
    // constant folded by the compiler would say nothing about it. The product, 1e-40, lies below
    // the smallest normal float, about 1.2e-38.
    volatile float a = 1e-20f;
    volatile float b = 1e-20f;
    {
        FlushedSubnormals flushed;
        if (a * b != 0.0f) GTEST_SKIP() << "flush-to-zero not honoured here (valgrind?)";
    }
    const float tiny = 1e-40f;
    ASSERT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
    const std::uint64_t n = kBlock + 5;
    const Bands bands(1, std::vector<float>(n, tiny));
    // Without flushing these would give 1e-40, 1 and about 1e-40, so each program separates the
    // two modes.
    const std::vector<Program> programs = {
        {band(0), constant(1.0f), op(MUL)},             // subnormal input
        {band(0), constant(0.0f), op(GT)},              // compared as 0
        {constant(1e-20f), constant(1e-20f), op(MUL)},  // subnormal result
    };
    for (const auto& program : programs)
        for (const float x : run_block_vm(program, bands, n)) ASSERT_EQ(x, 0.0f);

    // The same product, now taken on the calling thread after the launches, must be subnormal
    // again; a 0 here means the caller's floating-point mode was changed.
    EXPECT_EQ(std::fpclassify(a * b), FP_SUBNORMAL) << "launch left the thread flushing";
}

TEST(AlgebraBlockVm, concurrent_launches_do_not_interfere) {
    constexpr int kThreads = 8;
    const std::uint64_t chunk = kBlock + 123;
    const Program program = {band(0), band(1), op(SUB), band(0), band(1), op(ADD), op(DIV)};
    // Filled before any thread starts and only read afterwards. `outputs` has its full size from
    // the start, so each thread assigns its own element and nothing is reallocated under the
    // others.
    std::vector<Bands> inputs;
    std::vector<std::vector<float>> outputs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Bands b(2, std::vector<float>(chunk));
        for (std::uint64_t i = 0; i < chunk; ++i) {
            // Each thread gets its own range, 3000 to 3249 for thread 3, so pixels that strayed
            // from another launch give a visibly wrong ratio.
            b[0][i] = static_cast<float>(t * 1000 + static_cast<int>(i % 250));
            b[1][i] = static_cast<float>(i % 17) - static_cast<float>(t);
        }
        inputs.push_back(std::move(b));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Repeating the launch makes the threads overlap for longer. Each round checks its
            // guards, while the values compared below are those of the last round.
            for (int repeat = 0; repeat < 20; ++repeat)
                outputs[t] = run_block_vm(program, inputs[t], chunk);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Needs no flushed mode: the inputs are small whole numbers, so no intermediate value
        // comes near the subnormal range. Thread 0 also has a zero divisor at pixel 0, where both
        // bands are 0.
        const std::vector<float> want = run_per_pixel(program, inputs[t], chunk);
        for (std::uint64_t i = 0; i < chunk; ++i)
            ASSERT_TRUE(same_bits(outputs[t][i], want[i])) << "thread " << t << ", pixel " << i;
    }
}

TEST(AlgebraBlockVm, skips_a_failed_stream_and_writes_nothing_for_no_pixels) {
    const Program program = {constant(1.0f)};
    std::vector<float> out(8, kSentinel);
    device::Stream stream = device::stream_create();
    // Puts the stream into a failed state before the launch that follows, which must then leave
    // `out` alone.
    device::run_on_stream(stream, [] { throw std::runtime_error("earlier failure"); });
    // The null band table is acceptable because the program holds a single constant and loads no
    // band.
    launch_raster_algebra(program.data(), 1, nullptr, out.data(), out.size(), stream);
    // Synchronizing reports the earlier failure and clears it, so the stream can be used again.
    // The second synchronize below would otherwise throw and fail the test.
    EXPECT_THROW(device::stream_synchronize(stream), std::runtime_error);
    // Now the stream is healthy, so an untouched `out` shows that the pixel count of 0 was
    // respected, not that the launch was skipped.
    launch_raster_algebra(program.data(), 1, nullptr, out.data(), 0, stream);
    device::stream_synchronize(stream);
    device::stream_destroy(stream);
    for (const float x : out) EXPECT_EQ(x, kSentinel);
}

}  // namespace
}  // namespace pf
