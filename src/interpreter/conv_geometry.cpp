/*
 * Rejects convolution and pooling records whose dimensions contradict each other, before a kernel
 * indexes buffers by them. The rank checks come first because the later tests index four
 * dimensions, and the positivity tests precede the divisions that depend on them. One helper,
 * WindowCount, computes the spatial extent for both kinds of record.
 */
#include "interpreter/conv_geometry.h"

#include <cstdint>
#include <type_traits>

#include "interpreter/rank4_shape.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

// The output extent a window of `kernel` positions (dilated) gives over `in`
// padded positions, or -1 when the window does not fit once.
int64_t WindowCount(int64_t in, int64_t pads, int64_t kernel, int64_t dilation, int64_t stride) {
  // For 5 positions, pads of 2, kernel 3 and dilation 2 the span is 7 - 5 = 2, so stride 2 gives 2
  // windows. The sign test is needed because division truncates towards zero: a span of -1 with
  // stride 2 would count as 1 window.
  const int64_t span = in + pads - ((kernel - 1) * dilation + 1);
  return span < 0 ? -1 : span / stride + 1;
}

void CheckPadding(const ir::Padding& p, const std::string& id) {
  RUVO_CHECK_INPUT(p.top >= 0 && p.bottom >= 0 && p.left >= 0 && p.right >= 0,
                   "node " << id << ": padding amounts must not be negative");
}

}  // namespace

template <typename Node>
void CheckConvGeometry(const Node& n) {
  constexpr bool kTransposed =
      std::is_same_v<Node, ir::TransConv2d> || std::is_same_v<Node, ir::QuantizedTransConv2d>;
  const std::string& id = n.output.id;
  CheckRank4(n.input.shape);
  CheckRank4(n.weights.shape);
  CheckRank4(n.output.shape);
  const auto& in = n.input.shape.shape;
  const auto& w = n.weights.shape.shape;
  const auto& out = n.output.shape.shape;
  RUVO_CHECK_INPUT_OP(n.groups, >=, 1, "convolution " << id << " needs at least one group");
  RUVO_CHECK_INPUT_OP(n.outputChannels, ==, out[1],
                      "convolution " << id << ": output channel count differs from its output");
  // Groups is known to be at least 1 here, so the remainders are defined.
  RUVO_CHECK_INPUT(out[1] % n.groups == 0 && in[1] % n.groups == 0,
                   "convolution " << id << ": groups must divide the input and output channels");
  RUVO_CHECK_INPUT(w[2] >= 1 && w[3] >= 1, "convolution " << id << ": empty kernel");
  if (n.groups == 1) {
    RUVO_CHECK_INPUT(w[0] == out[1] && w[1] == in[1],
                     "convolution " << id << ": weights are not output x input channels");
  } else {
    // Only the product is compared, so the split between the first two dims is left open: 4
    // groups, 8 input and 12 output channels need 12 * 2 = 24, which 12 x 2 and 3 x 8 both meet.
    RUVO_CHECK_INPUT(int64_t{w[0]} * w[1] == int64_t{out[1]} * (in[1] / n.groups),
                     "convolution " << id
                                    << ": weights do not hold one kernel per output channel and "
                                       "group input channel");
  }
  RUVO_CHECK_INPUT_OP(in[0], ==, out[0], "convolution " << id << ": batch of input and output differ");
  RUVO_CHECK_INPUT(n.strides.h >= 1 && n.strides.w >= 1 && n.dilations.h >= 1 && n.dilations.w >= 1,
                   "convolution " << id << " needs positive strides and dilations");
  CheckPadding(n.padding, id);
  // A transposed convolution must mirror a forward one, so the window count runs from its output
  // to its input: output 9, kernel 3, stride 2 and no padding give (9 - 3) / 2 + 1 = 4. The
  // division rounds down, so output 10 passes for input 4 as well.
  const int64_t from_h = kTransposed ? out[2] : in[2], to_h = kTransposed ? in[2] : out[2];
  const int64_t from_w = kTransposed ? out[3] : in[3], to_w = kTransposed ? in[3] : out[3];
  RUVO_CHECK_INPUT(WindowCount(from_h, int64_t{n.padding.top} + n.padding.bottom, w[2],
                               n.dilations.h, n.strides.h) == to_h &&
                       WindowCount(from_w, int64_t{n.padding.left} + n.padding.right, w[3],
                                   n.dilations.w, n.strides.w) == to_w,
                   "convolution " << id << ": output height and width do not follow from the "
                                         "input, kernel, strides, dilations and padding");
}

// The template is defined here, so another node type needs its own instantiation.
template void CheckConvGeometry<ir::Conv2d>(const ir::Conv2d&);
template void CheckConvGeometry<ir::TransConv2d>(const ir::TransConv2d&);
template void CheckConvGeometry<ir::QuantizedConv2d>(const ir::QuantizedConv2d&);
template void CheckConvGeometry<ir::QuantizedTransConv2d>(const ir::QuantizedTransConv2d&);

void CheckPoolingGeometry(const ir::MaxPool2d& n) {
  const std::string& id = n.output.id;
  CheckRank4(n.input.shape);
  CheckRank4(n.output.shape);
  const auto& in = n.input.shape.shape;
  const auto& out = n.output.shape.shape;
  RUVO_CHECK_INPUT(n.input.type == n.output.type && in[0] == out[0] && in[1] == out[1],
                   "pooling " << id << " keeps a four-dimensional tensor's type, batch and channels");
  RUVO_CHECK_INPUT(n.kernel_height > 0 && n.kernel_width > 0 && n.strides.h > 0 && n.strides.w > 0,
                   "pooling " << id << ": kernel and strides must be positive");
  CheckPadding(n.padding, id);
  const ir::Padding& p = n.padding;
  // Keeps each window over a non-empty input touching at least one real value; a window lying
  // wholly in padding has no maximum.
  RUVO_CHECK_INPUT(p.top < n.kernel_height && p.bottom < n.kernel_height &&
                       p.left < n.kernel_width && p.right < n.kernel_width,
                   "pooling " << id << ": padding must be smaller than the kernel");
  RUVO_CHECK_INPUT(WindowCount(in[2], int64_t{p.top} + p.bottom, n.kernel_height, 1, n.strides.h) ==
                           out[2] &&
                       WindowCount(in[3], int64_t{p.left} + p.right, n.kernel_width, 1,
                                   n.strides.w) == out[3],
                   "pooling " << id << ": output height and width do not follow from the input, "
                                      "kernel, strides and padding");
}

}  // namespace ruvo::execute::interpreter
