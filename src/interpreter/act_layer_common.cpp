#include "interpreter/act_layer_common.h"

#include <cmath>

#include "interpreter/integer_arith.h"

namespace ruvo::execute::interpreter {

void CheckScale(double scale, const char* what) {
  CHECK(std::isfinite(scale) && scale > 0.0)
      << what << " must be finite and positive, got " << scale;
}

void CheckChannelScales(const std::vector<double>& scales, int64_t channels, const char* what) {
  CHECK(scales.size() == 1 || static_cast<int64_t>(scales.size()) >= channels)
      << what << " needs one value or one per channel (" << channels << "), got "
      << scales.size();
  for (double s : scales) CheckScale(s, what);
}

int32_t HardSwishConstant(float k, double scale, int32_t zero_point) {
  return SaturatingRound<int32_t>(k / static_cast<float>(scale) +
                                  static_cast<float>(zero_point));
}

int64_t ActChannels(const ir::Shape& shape, const ir::Tensor& bias) {
  CheckRank4(shape);
  CHECK_GE(bias.shape.size, shape.shape[1]) << "act layers need one bias per channel";
  return shape.shape[1];
}

std::vector<quantized_ops::HwRequantizer> PerChannelRequantizers(
    double output_scale, const std::vector<double>& scales, int output_bits) {
  std::vector<quantized_ops::HwRequantizer> rqs;
  rqs.reserve(scales.size());
  for (double s : scales) rqs.emplace_back(output_scale, s, kActDepth, output_bits);
  return rqs;
}

void CheckResidualShapes(const ir::ActResidual& n) {
  CHECK(n.input0.shape.rank == n.input1.shape.rank);
  CHECK(n.input0.shape.shape.size() == n.input1.shape.shape.size());
  for (size_t i = 0; i < n.input0.shape.shape.size(); ++i) {
    CHECK(n.input0.shape.shape[i] == n.input1.shape.shape[i]);
  }
}

}  // namespace ruvo::execute::interpreter
