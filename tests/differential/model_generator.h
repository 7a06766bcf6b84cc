#pragma once
// Random valid float models from a seed: convolutions of every geometry
// (kernels 1-7, strides, padding, dilation, groups, depthwise with
// multipliers) with every activation, transposed convolutions with output
// padding, max and global average pooling, upsampling in every method and
// coordinate mode, concatenations and residual adds, over one to three
// model inputs of batch 1-3, with tensors read by several layers and by
// model outputs.

#include <cstdint>
#include <string>
#include <vector>

#include "differential/model_recipe.h"
#include "ir/ir.h"

namespace ruvo::differential {

struct GeneratedModel {
  ir::Module float_model;
  // The builder calls that made it.
  Recipe recipe;
  // One line per input and layer, in the order they were built.
  std::vector<std::string> layers;
  std::vector<std::string> outputs;
  int32_t batch = 1;
  bool has_trans_conv = false;
  // Seed of the calibration images and how many there are.
  uint64_t calibration_seed = 0;
  int32_t calibration_images = 0;
};

GeneratedModel GenerateModel(uint64_t seed);

// The layers and outputs, one per line, as `ruvo_diff show` prints them.
std::string Describe(const GeneratedModel& model);
// One line: the layer kinds in order, for a list of reproducers.
std::string Summary(const GeneratedModel& model);

}  // namespace ruvo::differential
