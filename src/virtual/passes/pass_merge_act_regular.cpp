/*
 * Replaces each matched chain, from a convolution up to its last activation, by the same
 * convolution and one ActRegular. A ChainKind describes the tail above the Requantize; PatternOf
 * turns it into a pattern, and MatchChain hands the matched nodes to BuildActRegular. A clip the
 * act layer cannot hold follows it as a separate Clip. The public matchers differ only in their
 * ChainKind, and passMergeRegularActivation repeats each one for as long as it reports a change.
 */
#include "virtual/passes/pass_merge_act_regular.h"

#include <utility>
#include <vector>

#include "arithmetic/act_stage.h"
#include "virtual/params/clip_bounds.h"
#include "virtual/passes/pass_share_act_regular.h"
#include "virtual/rewrite/match_rewrite.h"

namespace ruvo::compile {
namespace {

// The activation tail above the Requantize, root first, and the level of the
// Clip whose bounds the act layer takes (none: the output type's range).
struct ChainKind {
  // An entry's index is its level in the match, so the Requantize sits at level tail.size().
  std::vector<int32_t> tail;
  int clip_level = -1;
};

constexpr int32_t kClip = OpId<ir::Clip>();
constexpr int32_t kCast = OpId<ir::Cast>();
constexpr int32_t kLeakyReLU = OpId<ir::LeakyReLU>();

const ChainKind kHSwish{{OpId<ir::HSwish>()}};
// Without a clip level the inner Clip's bounds are not read; the act layer gets the full range of
// its output type.
const ChainKind kClipCastLeakyReLU{{kLeakyReLU, kCast, kClip}};
const ChainKind kLeakyReLUOnly{{kLeakyReLU}};
// Level 0 is the outer Clip; the bounds of the inner one are not read.
const ChainKind kClipCastClip{{kClip, kCast, kClip}, 0};
const ChainKind kClipCast{{kCast, kClip}, 1};
const ChainKind kClipOnly{{kClip}, 0};
const ChainKind kNoClip{{}};

// MatchChain relies on this order of levels. For kClipCast they are Cast 0, Clip 1, Requantize 2,
// BiasAdd 3 and the convolution 4.
OpTypePattern PatternOf(const ChainKind& kind) {
  std::vector<std::vector<int32_t>> levels;
  for (const int32_t op : kind.tail) levels.push_back({op});
  levels.push_back({OpId<ir::Requantize>()});
  levels.push_back({OpId<ir::BiasAdd>()});
  levels.push_back({OpId<ir::QuantizedConv2d>(), OpId<ir::QuantizedTransConv2d>()});
  return ChainPattern(levels);
}


// The act unit clips at the output zero point from below: a narrower clip
// with another lower bound is left to a Clip node of its own.
bool NeedsOwnClip(const ir::ActRegular& act, const Relations& rel) {
  if (execute::interpreter::IsFullRange(act.output.type, act.clip_min, act.clip_max)) return false;
  const ir::InternalOperator* producer = rel.ops.find(act.output_zero_point.id);
  const auto* zero_point = producer == nullptr ? nullptr : producer->get<ir::Int32VecConstant>();
  // Only a zero point held in a non-empty constant can be compared, by its first value; otherwise
  // the clip stays in the act layer. With zero point 128, a clip from 128 to 200 stays and one
  // from 100 to 200 gets its own node.
  return zero_point != nullptr && !zero_point->data.empty() && zero_point->data.front() != act.clip_min;
}

// The act layer without its clip, then the Clip under the layer's name.
void AppendWithOwnClip(NodeDef act_def, std::vector<NodeDef>* new_nodes) {
  auto& act = *act_def.node.get<ir::ActRegular>();
  // Copied before act.output is renamed: the Clip must produce the tensor that the chain's readers
  // already name.
  const ir::Tensor clipped = act.output;
  const IntBounds range = TypeBounds(act.output.type);
  const ir::Clip clip{static_cast<float>(act.clip_min), static_cast<float>(act.clip_max),
                      ir::Tensor{act.output.type, act.output.shape, act.output.id + "_unclipped"}, clipped};
  act.output = clip.input;
  act.clip_min = range.min;
  act.clip_max = range.max;
  // The node's name has to follow its new output id, which the Clip lists as its input.
  act_def.name = act.output.id;
  new_nodes->push_back(std::move(act_def));
  new_nodes->push_back(NodeDefOf(clip, {clip.input.id}));
}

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
  // The last operation that requantises sets the output encoding: the LeakyReLU or HSwish if there
  // is one, else the Requantize.
  act.output_scale = leaky ? leaky->output_scale : hswish ? hswish->output_scale : q.output_scale;
  act.output_zero_point = leaky ? leaky->output_zero_point : hswish ? hswish->output_zero_point : q.output_zero_point;
  act.output = root.node.Visit(GetTensor{});
  // The type is the root's, so in a Clip-Cast chain the bounds are fitted to the type the Cast
  // produces.
  const IntBounds bounds = clip ? WithinType(TruncatedBounds(*clip), act.output.type) : TypeBounds(act.output.type);
  act.clip_min = bounds.min;
  act.clip_max = bounds.max;
  act.negative_slope = leaky ? leaky->negative_slope : 0.0;
  // A LeakyReLU shares its code with the plain and clipped layers; its slope is carried in
  // negative_slope alone.
  act.act_type = hswish ? (olvet1 ? 1 : 7) : (olvet1 ? 0 : 2);
  // Hard-swish is x * relu6(x + 3) / 6. The residual merge compares this factor with 1.0 / 6.0
  // exactly, so both must be written alike.
  act.scale_factor = hswish ? 1.0 / 6.0 : 0.0;
  return NodeDefOf(act, {act.input.id, act.bias.id, act.input_scale.id, act.input_zero_point.id,
                         act.output_scale.id, act.output_zero_point.id});
}

ir::InternalModule MatchChain(ir::InternalModule mod, const vyn::Arch& arch, bool& changed,
                              const ChainKind& kind) {
  const size_t q_level = kind.tail.size();
  return RewriteMatches(std::move(mod), PatternOf(kind),
                        [&](const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
                          const auto* q = FirstInputAt(match, q_level).node.node.get<ir::Requantize>();
                          const auto* b = FirstInputAt(match, q_level + 1).node.node.get<ir::BiasAdd>();
                          const ir::Clip* clip = kind.clip_level < 0
                                                     ? nullptr
                                                     : FirstInputAt(match, kind.clip_level).node.node.get<ir::Clip>();
                          const ir::InternalOperator& root = match.node.node;
                          // The convolution is emitted again, ahead of the act layer that reads
                          // it; the BiasAdd, Requantize and tail are not, and so drop out.
                          new_nodes->push_back(FirstInputAt(match, q_level + 2).node);
                          NodeDef act = BuildActRegular(*q, *b, clip, root.get<ir::LeakyReLU>(),
                                                        root.get<ir::HSwish>(), match.node, arch);
                          // Without a Clip the bounds are already the type's full range, so there
                          // is nothing to split off.
                          if (clip != nullptr && NeedsOwnClip(*act.node.get<ir::ActRegular>(), rel)) {
                            AppendWithOwnClip(std::move(act), new_nodes);
                          } else {
                            new_nodes->push_back(std::move(act));
                          }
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
// With an empty tail the Requantize itself is the root. Run earlier, this would also take a
// Requantize that a Clip or LeakyReLU still reads, and the longer patterns could no longer match.
ir::InternalModule MatchNoClip(ir::InternalModule mod, const vyn::Arch& arch, bool& changed) {
  return MatchChain(std::move(mod), arch, changed, kNoClip);
}

ir::InternalModule passMergeRegularActivation(const ir::InternalModule& mod, const vyn::Arch& arch) {
  using Matcher = ir::InternalModule (*)(ir::InternalModule, const vyn::Arch&, bool&);
  // The array order is the precedence: MatchClipCast ahead of MatchClipCastClip would merge the
  // lower part of the longer chain and leave its outer Clip behind.
  const Matcher kMatchers[] = {MatchHSwish, MatchClipCastLeakyReLU, MatchLeakyReLU, MatchClipCastClip,
                               MatchClipCast, MatchClip, MatchNoClip};
  ir::InternalModule result = mod;
  for (const Matcher matcher : kMatchers) {
    bool changed = true;
    // Each merge uses up a Requantize and creates none, and a split-off Clip reads an ActRegular,
    // which no pattern accepts, so the loop ends.
    while (changed) {
      changed = false;
      result = matcher(std::move(result), arch, changed);
    }
  }
  // Sharing comes last, when all matchers have run and the equal ActRegulars of a convolution are
  // there to compare.
  return passShareEqualActRegulars(result);
}

}  // namespace ruvo::compile
