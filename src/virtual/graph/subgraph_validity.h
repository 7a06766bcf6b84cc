#pragma once
// Shapes of subgraph that the tile compiler cannot emit, checked on the
// relations of a candidate subgraph before the cut optimiser merges it.

#include <set>
#include <string>

#include "ir/relations.h"

namespace ruvo::compile {

// Whether `to` is downstream of `from` (from itself never counts). Throws
// std::out_of_range "map::at" for an id without consumers entry.
bool HasPath(const Relations& rel, const std::string& from, const std::string& to);

// The tensors through which the region downstream of `start` feeds an
// operator of kind T (OutputNode or Concatenate); kind-T operators are not
// entered. Throws std::out_of_range "map::at" for an unknown id.
template <typename T>
std::set<std::string> GetOutputsToNode(const Relations& rel, const std::string& start);

// False when an input with two or more readers reaches two inputs of one
// concatenation.
bool ValidateConcatWithCommonVar(const Relations& rel);
// False when a subgraph of several outputs has a concatenation of two or more
// readers that reaches more than one of them.
bool ValidateSubgraphMultipleCatOutputs(const Relations& rel);
// False when a concatenation lies anywhere downstream of a residual activation.
bool ValidateSubgraphActResIntoConcat(const Relations& rel);

}  // namespace ruvo::compile
