/*
 * Collapses what follows a quantized convolution, namely BiasAdd, Requantize and an optional
 * activation tail, into one ActRegular that reads the convolution directly. A ChainKind describes
 * one tail; PatternOf turns it into a pattern, MatchChain rewrites the matches and BuildActRegular
 * assembles the new node from the matched operators. passMergeRegularActivation runs the kinds one
 * after another on the same module and repeats each until it finds nothing more. The outcome then
 * goes through passShareEqualActRegulars.
 */
#include "virtual/pass_merge_act_regular.h"

#include <vector>

#include "virtual/clip_bounds.h"
#include "virtual/match_rewrite.h"
#include "virtual/pass_share_act_regular.h"

namespace ruvo::compile {
namespace {

// The activation tail above the Requantize, root first, and the level of the
// Clip whose bounds the act layer takes (none: the output type's range).
struct ChainKind {
  std::vector<int32_t> tail;
  // Counted from the root, which is level 0. It has to point at a Clip in tail, because MatchChain
  // reads that node as one.
  int clip_level = -1;
};

constexpr int32_t kClip = OpId<ir::Clip>();
constexpr int32_t kCast = OpId<ir::Cast>();
constexpr int32_t kLeakyReLU = OpId<ir::LeakyReLU>();

const ChainKind kHSwish{{OpId<ir::HSwish>()}};
const ChainKind kClipCastLeakyReLU{{kLeakyReLU, kCast, kClip}};
const ChainKind kLeakyReLUOnly{{kLeakyReLU}};
// The root is computed last: the Requantize feeds the Clip at level 2, then the Cast, then the
// Clip at level 0, whose bounds are the ones taken.
const ChainKind kClipCastClip{{kClip, kCast, kClip}, 0};
// The Clip sits below the Cast here, so its level is 1, while the output tensor comes from the
// Cast at the root.
const ChainKind kClipCast{{kCast, kClip}, 1};
const ChainKind kClipOnly{{kClip}, 0};
const ChainKind kNoClip{{}};

// Lists the operators allowed at each level, from the root down to the convolution. For kClipCast
// that gives Cast, Clip, Requantize, BiasAdd and then either kind of quantized convolution.
OpTypePattern PatternOf(const ChainKind& kind) {
  std::vector<std::vector<int32_t>> levels;
  for (const int32_t op : kind.tail) levels.push_back({op});
  levels.push_back({OpId<ir::Requantize>()});
  levels.push_back({OpId<ir::BiasAdd>()});
  levels.push_back({OpId<ir::QuantizedConv2d>(), OpId<ir::QuantizedTransConv2d>()});
  return ChainPattern(levels);
}

// Types other than Int8 get the unsigned 8-bit range.
IntBounds FullRange(ir::DataType type) { return type == ir::DataType::Int8 ? IntBounds{-128, 127} : IntBounds{0, 255}; }

// At most one of leaky and hswish is given: the chain's root when it is one.
NodeDef BuildActRegular(const ir::Requantize& q, const ir::BiasAdd& b, const ir::Clip* clip,
                        const ir::LeakyReLU* leaky, const ir::HSwish* hswish, const NodeDef& root,
                        const vyn::Arch& arch) {
  const bool olvet1 = IsOlvet1(arch);
  ir::ActRegular act;
  act.input = b.data;
  act.bias = b.bias;
  act.input_scale = q.input_scale;
  act.input_zero_point = q.input_zero_point;
  // A LeakyReLU or HSwish at the root carries its own output quantization, which replaces that of
  // the Requantize below it.
  act.output_scale = leaky ? leaky->output_scale : hswish ? hswish->output_scale : q.output_scale;
  act.output_zero_point = leaky ? leaky->output_zero_point : hswish ? hswish->output_zero_point : q.output_zero_point;
  // Taking over the root's output tensor keeps its id, so nodes that read the old root need no
  // change.
  act.output = root.node.Visit(GetTensor{});
  const IntBounds bounds = clip ? TruncatedBounds(*clip) : FullRange(act.output.type);
  act.clip_min = bounds.min;
  act.clip_max = bounds.max;
  act.negative_slope = leaky ? leaky->negative_slope : 0.0;
  // A LeakyReLU gets the same code as a chain without activation; only negative_slope, 0.0 in the
  // plain case, tells them apart.
  act.act_type = hswish ? (olvet1 ? 1 : 7) : (olvet1 ? 0 : 2);
  act.scale_factor = hswish ? 1.0 / 6.0 : 0.0;
  return NodeDefOf(act, {act.input.id, act.bias.id, act.input_scale.id, act.input_zero_point.id,
                         act.output_scale.id, act.output_zero_point.id});
}

ir::InternalModule MatchChain(ir::InternalModule mod, const vyn::Arch& arch, bool& changed,
                              const ChainKind& kind) {
  // The tail fills levels 0 to size - 1, so the Requantize follows at level size: with kClipCast
  // it is at 2, the BiasAdd at 3 and the convolution at 4. With kNoClip the Requantize is itself
  // the root.
  const size_t q_level = kind.tail.size();
  return RewriteMatches(std::move(mod), PatternOf(kind),
                        [&](const Relations&, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
                          const auto* q = FirstInputAt(match, q_level).node.node.get<ir::Requantize>();
                          const auto* b = FirstInputAt(match, q_level + 1).node.node.get<ir::BiasAdd>();
                          const ir::Clip* clip = kind.clip_level < 0
                                                     ? nullptr
                                                     : FirstInputAt(match, kind.clip_level).node.node.get<ir::Clip>();
                          const ir::InternalOperator& root = match.node.node;
                          // The convolution belongs to the match and the new node reads its
                          // output, so it has to be handed back. BiasAdd, Requantize and tail are
                          // left out and thereby removed.
                          new_nodes->push_back(FirstInputAt(match, q_level + 2).node);
                          new_nodes->push_back(BuildActRegular(*q, *b, clip, root.get<ir::LeakyReLU>(),
                                                               root.get<ir::HSwish>(), match.node, arch));
                          changed = true;
                        });
}

}  // namespace

ir::InternalModule MatchHSwish(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kHSwish);
}
ir::InternalModule MatchClipCastLeakyReLU(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kClipCastLeakyReLU);
}
ir::InternalModule MatchLeakyReLU(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kLeakyReLUOnly);
}
ir::InternalModule MatchClipCastClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kClipCastClip);
}
ir::InternalModule MatchClipCast(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kClipCast);
}
ir::InternalModule MatchClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kClipOnly);
}
ir::InternalModule MatchNoClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kNoClip);
}

ir::InternalModule passMergeRegularActivation(const ir::InternalModule& mod, const vyn::Arch& arch) {
  using Matcher = ir::InternalModule (*)(ir::InternalModule, const vyn::Arch&, bool&);
  // The order matters: a longer tail must be tried before a shorter one it contains. MatchNoClip
  // would match the Requantize under any tail and leave the Clip or LeakyReLU above it unmerged,
  // so it comes last.
  const Matcher kMatchers[] = {MatchHSwish, MatchClipCastLeakyReLU, MatchLeakyReLU, MatchClipCastClip,
                               MatchClipCast, MatchClip, MatchNoClip};
  ir::InternalModule result = mod;
  for (const Matcher matcher : kMatchers) {
    bool changed = true;
    // Ends because each rewrite takes a Requantize out of the module and puts none back.
    while (changed) {
      changed = false;
      result = matcher(std::move(result), arch, changed);
    }
  }
  return passShareEqualActRegulars(result);
}

}  // namespace ruvo::compile
