#pragma once
// A cheap guess at the class of a difference, to group the DIFFER cases of
// a run: the kinds of the layers that reach the differing output, past
// plain convolutions and activations, and whether the simulator left the
// element unwritten.

#include <string>

#include "differential/model_recipe.h"

namespace ruvo::differential {

// `detail` is the DIFFER line's text ("input 0 output 1 element ...").
std::string DifferClass(const Recipe& recipe, const std::string& detail);

}  // namespace ruvo::differential
