#include "virtual/passes/pass_map_clip_to_act.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arithmetic/act_stage.h"
#include "virtual/params/clip_bounds.h"
#include "virtual/rewrite/conv_chain.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::Tensor;

bool IsByteTensor(const Tensor& t) { return t.type == DataType::UInt8 || t.type == DataType::Int8; }

// The Clip's bounds inside the tensor's type; an empty range gives its lower
// bound, as the Clip does.
IntBounds ActBounds(const ir::Clip& clip) {
  const IntBounds bounds = WithinType(TruncatedBounds(clip), clip.input.type);
  return IntBounds{bounds.min, std::max(bounds.max, bounds.min)};
}

// Appends the identity convolution and its ActRegular in place of the Clip.
void AppendClipLayer(ir::InternalGraph& graph, const ir::Clip& clip, int32_t clip_code) {
  const Tensor& x = clip.input;
  const int32_t channels = Dim(x, 1);
  const auto per_channel = static_cast<size_t>(channels);
  const std::string prefix = "clip_act_" + clip.output.id;
  const IntBounds bounds = ActBounds(clip);
  const std::vector<float> unit_scales(per_channel, 1.0f);

  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = channels;
  conv.outputChannels = channels;
  conv.input = x;
  conv.weights = graph.Add<ir::Int8VecConstant>(prefix + "_weights", DataType::Int8, ShapeOf({channels, 1, 1, 1}),
                                                std::vector<int8_t>(per_channel, 1));
  // Input zero point 0: the stored bytes are summed as they are, on every
  // target, and the bias below takes the lower bound off.
  const ConvQuantization q = AddConvQuantization(graph, prefix, unit_scales, 0);
  conv.input_scale = q.input.scale;
  conv.input_zero_point = q.input.zero_point;
  conv.weight_scale = q.weight.scale;
  conv.weight_zero_point = q.weight.zero_point;
  conv.output = Tensor{DataType::Int32, x.shape, prefix + "_out"};

  ir::ActRegular act;
  act.input = conv.output;
  act.bias = graph.Add<ir::Int32VecConstant>(prefix + "_bias", DataType::Int32, ShapeOf({channels}),
                                             std::vector<int32_t>(per_channel, -bounds.min));
  const RequantQuantization rq = AddRequantQuantization(graph, prefix, unit_scales, 1.0f, bounds.min);
  act.input_scale = rq.input.scale;
  act.input_zero_point = rq.input.zero_point;
  act.output_scale = rq.output.scale;
  act.output_zero_point = rq.output.zero_point;
  act.output = clip.output;
  act.clip_min = bounds.min;
  act.clip_max = bounds.max;
  act.negative_slope = 0.0;
  act.act_type = clip_code;
  act.scale_factor = 0.0;
  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(act);
}

// The new nodes take the Clip's place and read only what the Clip read, so
// the order stays topological.
ir::InternalGraph MapClips(const ir::InternalGraph& graph, int32_t clip_code) {
  ir::InternalGraph mapped;
  mapped.qparams = graph.qparams;
  mapped.id_counter = graph.id_counter;
  mapped.operators.reserve(graph.operators.size());
  for (const auto& node : graph.operators) {
    const auto* clip = node.get<ir::Clip>();
    if (clip == nullptr || !IsByteTensor(clip->input) || clip->output.type != clip->input.type) {
      mapped.operators.push_back(node);
      continue;
    }
    AppendClipLayer(mapped, *clip, clip_code);
  }
  return mapped;
}

}  // namespace

ir::InternalModule PassMapClipToActRegular(const ir::InternalModule& mod, const vyn::Arch& arch) {
  const int32_t clip_code = IsOlvet1(arch) ? execute::interpreter::kOlvet1ActTypes.clip
                                           : execute::interpreter::kGeneralActTypes.clip;
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = MapClips(graph, clip_code);
  return result;
}

}  // namespace ruvo::compile
