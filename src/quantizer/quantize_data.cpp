/*
 * Converts float constants to integers by validating the domain and the value count, then calling
 * the interpreter's quantisation kernel. The kernel receives raw pointers and a shape, so the
 * count must be checked before the call.
 */
#include "quantizer/quantize_data.h"

#include <algorithm>
#include <cstdint>

#include <glog/logging.h>

#include "interpreter/quantized_ops.h"
#include "ir/ir_check.h"

namespace ruvo {
namespace {

// Elements the quantisation kernel walks: the product of the dims.
uint64_t ElementCount(const ir::Shape& shape) {
  // A shape without dims counts as one element, and a negative dim counts as zero.
  uint64_t count = 1;
  for (const int32_t d : shape.shape) {
    const auto extent = static_cast<uint64_t>(std::max(d, 0));
    // Dividing first detects overflow before it happens. For dims 2^30, 2^30 and 16 the count is
    // 2^60 while the limit is 2^60 - 1, so the shape is refused; the product 2^64 would wrap to 0.
    RUVO_CHECK_INPUT(extent == 0 || count <= UINT64_MAX / extent, "Shape too large");
    count *= extent;
  }
  return count;
}

}  // namespace

template <typename T>
std::vector<T> QuantizeData(const std::vector<float>& values, const ir::Shape& shape,
                            const quantizer::QuantizationParamNodeInfo& param) {
  std::vector<T> result(values.size(), T{0});
  RUVO_CHECK_INPUT(param.q_params.size() > 0, "No Q params available");
  RUVO_CHECK_INPUT_OP(values.size(), ==, ElementCount(shape), "Constant values do not match their shape");
  // Comes after both checks, so an empty constant without parameters is still fatal.
  if (values.empty()) return result;
  std::vector<float> scales;
  scales.reserve(param.q_params.size());
  for (const auto& q : param.q_params) scales.push_back(q.scale);
  execute::quantized_ops::Quantize<T>(result.data(), values.data(), scales.data(),
                                      param.q_params.front().zero_point,
                                      static_cast<int>(scales.size()), param.axis, shape);
  return result;
}

// The template body is visible in this source file alone, so another element type needs its own
// instantiation here to link.
template std::vector<int8_t> QuantizeData<int8_t>(const std::vector<float>&, const ir::Shape&,
                                                  const quantizer::QuantizationParamNodeInfo&);
template std::vector<uint8_t> QuantizeData<uint8_t>(const std::vector<float>&, const ir::Shape&,
                                                    const quantizer::QuantizationParamNodeInfo&);
template std::vector<int32_t> QuantizeData<int32_t>(const std::vector<float>&, const ir::Shape&,
                                                    const quantizer::QuantizationParamNodeInfo&);

}  // namespace ruvo
