#pragma once
// Chooses the tensors whose convolutions take the small-channel layout: model
// inputs with few channels that only plain convolutions read, directly or
// through one Upsampling, and those Upsampling outputs. A convolution uses the
// layout exactly when its input tensor id is in the set.

#include <set>
#include <string>

#include "ir/graph.h"
#include "ir/relations.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

using SmallChannelSet = std::set<std::string>;

// The union over every function. Throws std::runtime_error for an empty node
// and std::out_of_range for a model input of rank below 2.
SmallChannelSet GetSmallChannelsOptNodes(const ir::InternalModule& mod, const vyn::Arch& arch);

// Whether tensor t, a model input or an Upsampling of one, qualifies: the
// input has fewer channels than Arch channels and no more than
// data_row_merge, and every reader is a plain convolution (no dilation, one
// group) or an Upsampling that only plain convolutions read. Throws
// std::out_of_range "map::at" for an id the graph lacks.
bool InputCanBeDuplicated(const Relations& rel, const vyn::Arch& arch, const std::string& t);

}  // namespace ruvo::compile
