#pragma once
// A float model as the list of FloatModel calls that build it, written as the
// C++ a test pastes: the generator records one, a reducer edits it, a case
// process reads it back from text and replays it on a fresh builder.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/ir.h"

namespace ruvo::differential {

// `ir::Tensor result = m.method(args...);` with each argument as written:
// a variable, a number, a quoted string, `true`/`false` or a braced list.
struct Step {
  std::string result;
  std::string method;
  std::vector<std::string> args;
};

struct Recipe {
  std::vector<Step> steps;
  std::vector<std::string> outputs;
  uint64_t calibration_seed = 0;
  int32_t calibration_images = 0;
};

struct BuiltModel {
  ir::Module module;
  // The tensor of every step's variable.
  std::map<std::string, ir::Tensor> tensors;
};

// Replays the steps on a fresh FloatModel. Throws std::invalid_argument on an
// unknown method or variable, a malformed argument, or shapes the layers do
// not take (operands of an add or parts of a concatenation apart, a group
// count that divides no channel count, a window larger than its padded map).
BuiltModel BuildModel(const Recipe& recipe);

// The recipe as C++ over a FloatModel `m`, ending in the Quantize call.
std::string RecipeText(const Recipe& recipe);

// Reads RecipeText's form back; other lines are skipped. Throws
// std::invalid_argument on a step line it cannot read.
Recipe ParseRecipe(const std::string& text);

// The names of the braced list argument `{a, b}` -> a, b.
std::vector<std::string> ListItems(const std::string& arg);

}  // namespace ruvo::differential
