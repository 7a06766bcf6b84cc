/*
 * Checks the shapes and the method, builds both coordinate tables through Table, and then fills
 * the output one element at a time. The lambda only reads the tables and the input, so no element
 * depends on another. Along each of two source rows it blends two columns, then blends those two
 * results vertically, and narrows to T only at the end.
 */
#include "interpreter/quantized_upsampling.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "arithmetic/upsampling_entry.h"
#include "interpreter/execute_util.h"
#include "interpreter/rank4_shape.h"
#include "ir/internal_check.h"

namespace ruvo::execute::quantized_ops {
namespace {

// a + (b - a) * weight in fixed point, rounding half up; the shift was
// checked when the table was made.
int64_t Interpolate(const UpsamplingEntry& e, int64_t a, int64_t b) {
  return InterpolateFixedPoint(a, b, e.multiplier, e.exponent);
}

std::vector<UpsamplingEntry> Table(int64_t out, int64_t in, float scale, const std::string& mode,
                                   UpsamplingMethod m) {
  // A negative count becomes an empty table; cast directly to size_t it would ask for a huge one.
  std::vector<UpsamplingEntry> table(static_cast<size_t>(std::max<int64_t>(out, 0)));
  for (int64_t i = 0; i < out; ++i) {
    table[i] = ComputeUpsamplingEntry(i, in, scale, mode, m);
    // Rounding half up needs at least one fraction bit to shift out: an exponent of 14 leaves a
    // shift of 1, while 15 leaves 0 and is fatal.
    const int total_right_shift = 15 - table[i].exponent;
    RUVO_CHECK(total_right_shift > 0) << "fixed point right shift: " << total_right_shift;
  }
  return table;
}

}  // namespace

template <typename T>
void Upsampling(T* output, const T* input, const ir::Shape& in_shape, const ir::Shape& out_shape,
                float row_scale, float col_scale, const std::string& coordinate_transformation_mode,
                const std::string& method) {
  CheckRank4(in_shape);
  CheckRank4(out_shape);
  const auto& in = in_shape.shape;
  const auto& out = out_shape.shape;
  RUVO_CHECK(in[0] == out[0] && in[1] == out[1]) << "upsampling keeps batch and channels";
  RUVO_CHECK(ElementCount(out_shape) == 0 || (in[2] > 0 && in[3] > 0))
      << "upsampling needs a non-empty input";
  const UpsamplingMethod m = ParseUpsamplingMethod(method);
  // Returns after the method is parsed, so an unknown name still throws for an empty output, but
  // before the input check, so a null input is accepted there.
  if (ElementCount(out_shape) == 0) return;
  const auto rows = Table(out[2], in[2], row_scale, coordinate_transformation_mode, m);
  const auto cols = Table(out[3], in[3], col_scale, coordinate_transformation_mode, m);
  RUVO_CHECK(input);
  const int64_t cin = in[1], hin = in[2], win = in[3];
  ForEachOutputElement(output, out_shape,
                       [&](uint64_t n, uint64_t c, uint64_t oy, uint64_t ox, uint64_t) {
                         // Start of the plane for this batch and channel: with 3 channels of 4 by
                         // 4, n = 1 and c = 2 give plane 5, offset 80.
                         const T* plane = input + (static_cast<int64_t>(n) * cin +
                                                   static_cast<int64_t>(c)) * hin * win;
                         const UpsamplingEntry& r = rows[oy];
                         const UpsamplingEntry& k = cols[ox];
                         const auto p = [&](int64_t y, int64_t x) -> int64_t {
                           return plane[y * win + x];
                         };
                         // Each blend rounds to an integer. With both weights one half, 0 and 1
                         // above 0 and 0 give top 1, bottom 0 and a result of 1, though the exact
                         // mean is 0.25.
                         const int64_t top =
                             Interpolate(k, p(r.lower, k.lower), p(r.lower, k.upper));
                         const int64_t bottom =
                             Interpolate(k, p(r.upper, k.lower), p(r.upper, k.upper));
                         return Saturate<T>(Interpolate(r, top, bottom));
                       });
}

// The template body is visible only in this source file, so an element type without an
// instantiation here would fail to link.
template void Upsampling<int8_t>(int8_t*, const int8_t*, const ir::Shape&, const ir::Shape&,
                                 float, float, const std::string&, const std::string&);
template void Upsampling<uint8_t>(uint8_t*, const uint8_t*, const ir::Shape&, const ir::Shape&,
                                  float, float, const std::string&, const std::string&);

}  // namespace ruvo::execute::quantized_ops
