#pragma once
// One-step simplifications of a recipe, each pruned to the steps that reach
// its outputs and checked to replay: the model cut at one tensor, which
// becomes its only output; an output dropped; a layer bypassed by an
// operand of its shape or replaced by a 1x1 convolution; a smaller batch or
// map at an input; a layer attribute at its plainest value.

#include <vector>

#include "differential/model_recipe.h"

namespace ruvo::differential {

// The simpler recipes, the cuts nearest the inputs first.
std::vector<Recipe> SimplerRecipes(const Recipe& recipe);

// Without the steps no output reaches.
Recipe Pruned(const Recipe& recipe);

}  // namespace ruvo::differential
