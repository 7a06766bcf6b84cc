#pragma once
// Float constants into the integers of their quantisation domain.

#include <vector>

#include "ir/types.h"
#include "quantizer/quantization_params.h"

namespace ruvo {

// value / scale + zero point, rounded half away from zero and saturated to T;
// per-channel scales are picked along the domain's axis, the first zero point
// serves every channel. Fatal on an empty domain and when the values are not
// as many as the shape's dims give.
template <typename T>
std::vector<T> QuantizeData(const std::vector<float>& values, const ir::Shape& shape,
                            const quantizer::QuantizationParamNodeInfo& param);

}  // namespace ruvo
