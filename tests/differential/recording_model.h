#pragma once
// The FloatModel calls the generator makes, passed on to a builder and
// written down as a recipe, so that a case can be replayed and reduced.

#include <string>
#include <vector>

#include "differential/model_recipe.h"
#include "support/quantized_zoo.h"

namespace ruvo::differential {

class RecordingModel {
 public:
  ir::Tensor Input(const std::vector<int32_t>& dims);
  ir::Tensor Conv(const ir::Tensor& in, int32_t out, int32_t kernel, int32_t stride, int32_t pad, int32_t dilation,
                  int32_t groups, bool relu);
  ir::Tensor TransConv(const ir::Tensor& in, int32_t out, int32_t kernel, int32_t stride, int32_t pad,
                       int32_t output_padding, int32_t dilation, int32_t groups);
  ir::Tensor MaxPool(const ir::Tensor& in, int32_t kernel, int32_t stride, int32_t pad);
  ir::Tensor GlobalAvgPool(const ir::Tensor& in);
  ir::Tensor Upsample(const ir::Tensor& in, const std::string& method, const std::string& mode, int32_t height,
                      int32_t width);
  ir::Tensor Concat(const std::vector<ir::Tensor>& parts);
  ir::Tensor Add(const ir::Tensor& a, const ir::Tensor& b);
  ir::Tensor Relu(const ir::Tensor& in);
  ir::Tensor LeakyRelu(const ir::Tensor& in, double slope);
  ir::Tensor HSwish(const ir::Tensor& in);
  ir::Tensor SiLU(const ir::Tensor& in);
  ir::Tensor HardTanh(const ir::Tensor& in, float min, float max);

  // The float module and its recipe, calibrated as given.
  ir::Module Finish(const std::vector<ir::Tensor>& outputs, uint64_t calibration_seed, int32_t calibration_images);
  const Recipe& Written() const { return recipe_; }

 private:
  ir::Tensor Record(const ir::Tensor& result, const std::string& method, std::vector<std::string> args);

  testing::FloatModel model_;
  Recipe recipe_;
};

}  // namespace ruvo::differential
