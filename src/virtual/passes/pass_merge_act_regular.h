#pragma once
// Folds a quantized convolution's BiasAdd, Requantize and activation into one
// ActRegular reading the convolution: the operation the act unit applies to
// a convolution result. Longer activation tails are taken first, so a
// shorter matcher never leaves part of a chain behind.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Runs the seven matchers in the order below, each until it changes nothing.
// The ActRegular is named after the chain's last node, so its readers are
// kept; the olvet1 preset gets its own act_type codes. A chain node that is
// also read outside the chain makes the matcher throw std::invalid_argument
// "Nodes are not preserved". Equal ActRegulars of one convolution become one
// (passShareEqualActRegulars).
ir::InternalModule passMergeRegularActivation(const ir::InternalModule& mod, const vyn::Arch& arch);

// One run of one matcher over every function; sets `changed` when a chain was
// merged and never clears it. The chains, root first, each ending in
// Requantize, BiasAdd, QuantizedConv2d or QuantizedTransConv2d:
ir::InternalModule MatchHSwish(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);
ir::InternalModule MatchClipCastLeakyReLU(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);
ir::InternalModule MatchLeakyReLU(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);
ir::InternalModule MatchClipCastClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);
ir::InternalModule MatchClipCast(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);
ir::InternalModule MatchClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);
ir::InternalModule MatchNoClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed);

}  // namespace ruvo::compile
