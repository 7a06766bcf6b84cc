#pragma once
// A concatenation keeps every part's channels padded to whole lane blocks,
// a layout only a plain convolution reads, part by part. Every other reader
// (a model output, pooling, upsampling, another concatenation, a depthwise
// or grouped convolution) gets the channels packed first: an identity 1x1
// convolution with unit scales, which moves each value unchanged.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Every function. A concatenation whose parts, but for the last, are whole
// lane blocks is left alone: both layouts agree. The packed tensor keeps the
// concatenation's id, so its readers are untouched; the concatenation itself
// gets a fresh one. Throws std::out_of_range for a tensor without producer
// or consumer entry, std::invalid_argument for `channels` below 1 or a
// weight count beyond 32 bits.
ir::InternalModule PassPackConcatChannels(const ir::InternalModule& mod, const vyn::Arch& arch);

}  // namespace ruvo::compile
