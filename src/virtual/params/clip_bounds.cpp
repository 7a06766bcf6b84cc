/*
 * Turns a Clip's float bounds into int32 bounds and can then narrow them to the output type's
 * range, where bounds of 300 and 400 for UInt8 both become 255.
 */
#include "virtual/params/clip_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ruvo::compile {
namespace {

int32_t Truncated(float bound, int32_t if_nan) {
  constexpr double kLowest = std::numeric_limits<int32_t>::min();
  constexpr double kHighest = std::numeric_limits<int32_t>::max();
  if (std::isnan(bound)) return if_nan;
  // Double holds both int32 limits exactly, which float does not. The limits are tested before the
  // cast, since casting an out-of-range value is undefined.
  const double t = std::trunc(static_cast<double>(bound));
  if (t <= kLowest) return std::numeric_limits<int32_t>::min();
  if (t >= kHighest) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

}  // namespace

IntBounds TypeBounds(ir::DataType type) { return type == ir::DataType::Int8 ? IntBounds{-128, 127} : IntBounds{0, 255}; }

IntBounds WithinType(const IntBounds& bounds, ir::DataType type) {
  const IntBounds range = TypeBounds(type);
  return IntBounds{std::clamp(bounds.min, range.min, range.max), std::clamp(bounds.max, range.min, range.max)};
}

IntBounds TruncatedBounds(const ir::Clip& clip) {
  return IntBounds{Truncated(clip.min, std::numeric_limits<int32_t>::min()),
                   Truncated(clip.max, std::numeric_limits<int32_t>::max())};
}

}  // namespace ruvo::compile
