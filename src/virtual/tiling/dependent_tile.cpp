/*
 * Maps output coordinates back to the input coordinates they are computed from, as rectangles
 * whose ends are inclusive. The three window overloads take a single output pixel and leave the
 * result unclipped, so a caller can still see how far the window reaches into the padding. The
 * upsampling function takes a whole output tile instead and passes each corner through
 * SourceIndex, which clamps it to the input.
 */
#include "virtual/tiling/dependent_tile.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "arithmetic/integer_arith.h"
#include "arithmetic/upsampling_entry.h"

namespace ruvo::compile {
namespace {

// Sums are formed in 64 bits so that no model value overflows them.
int32_t Narrow(int64_t v) { return static_cast<int32_t>(v); }

int64_t KernelHeight(const ir::Tensor& weights) { return weights.shape.shape.at(2); }
int64_t KernelWidth(const ir::Tensor& weights) { return weights.shape.shape.at(3); }

// Low (floor) or high (ceiling) source index of output index i on one axis,
// with the interpreter's scale and position so tiles read what the kernel reads.
int32_t SourceIndex(int32_t i, int32_t in, int32_t out, const std::string& mode, bool high) {
  const float scale = execute::quantized_ops::UpsamplingScale(in, out, mode);
  const float position =
      mode == "half_pixel"
          ? static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(scale) - 0.5)
          : static_cast<float>(i) * scale;
  const int64_t index = execute::SaturatingTruncate<int64_t>(high ? std::ceil(position)
                                                                  : std::floor(position));
  // With a scale of 0.5 in half_pixel mode, output 0 lands at -0.25, whose floor of -1 is clamped
  // to 0; output 3 lands at 1.25 and gives 1 (low) or 2 (high).
  return Narrow(std::max<int64_t>(0, std::min<int64_t>(index, int64_t{in} - 1)));
}

}  // namespace

Tile DependentTile(const ir::QuantizedConv2d& op, int32_t x, int32_t y) {
  // Stride 2, left padding 1 and a kernel of 3 give output column 0 the input columns -1 to 1; the
  // negative start is the padding.
  const int64_t sx = int64_t{x} * op.strides.w - op.padding.left;
  const int64_t sy = int64_t{y} * op.strides.h - op.padding.top;
  return Tile(Narrow(sx), Narrow(sy), Narrow(sx + (KernelWidth(op.weights) - 1) * op.dilations.w),
              Narrow(sy + (KernelHeight(op.weights) - 1) * op.dilations.h));
}

Tile DependentTile(const ir::MaxPool2d& op, int32_t x, int32_t y) {
  const int64_t sx = int64_t{x} * op.strides.w - op.padding.left;
  const int64_t sy = int64_t{y} * op.strides.h - op.padding.top;
  return Tile(Narrow(sx), Narrow(sy), Narrow(sx + op.kernel_width - 1),
              Narrow(sy + op.kernel_height - 1));
}

Tile DependentTile(const ir::QuantizedTransConv2d& op, int32_t x, int32_t y) {
  const int64_t sw = op.strides.w, sh = op.strides.h;
  if (sw < 1 || sh < 1) throw std::invalid_argument("Stride below 1 in " + op.output.id);
  // With kernel 3, stride 2 and padding 1 on both sides, output column 5 gives (5 - 2 + 1 + 1) / 2
  // = 2 here and (5 + 1) / 2 = 3 for the end. The added 1 makes the division round up at stride 2.
  const int64_t start_x =
      (x - (KernelWidth(op.weights) - 1) * op.dilations.w + op.padding.left + (sw > 1 ? 1 : 0)) / sw;
  const int64_t start_y =
      (y - (KernelHeight(op.weights) - 1) * op.dilations.h + op.padding.top + (sh > 1 ? 1 : 0)) / sh;
  // Kernel 1, stride 2 and no padding give output column 1 a start of 1 and an end of 0, so the
  // fields are set one by one.
  Tile t;
  t.start_x = Narrow(start_x);
  t.start_y = Narrow(start_y);
  t.end_x = Narrow((int64_t{x} + op.padding.right) / sw);
  t.end_y = Narrow((int64_t{y} + op.padding.bottom) / sh);
  return t;
}

Tile UpsamplingSourceTile(const ir::Upsampling& op, const Tile& out) {
  const auto& in = op.input.shape.shape;
  const auto& to = op.output.shape.shape;
  const std::string& mode = op.coordinate_transformation_mode;
  return Tile(SourceIndex(out.start_x, in.at(3), to.at(3), mode, false),
              SourceIndex(out.start_y, in.at(2), to.at(2), mode, false),
              SourceIndex(out.end_x, in.at(3), to.at(3), mode, true),
              SourceIndex(out.end_y, in.at(2), to.at(2), mode, true));
}

}  // namespace ruvo::compile
