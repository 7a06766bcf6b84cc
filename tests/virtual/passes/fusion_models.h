/*
 * Appends operators to one growing graph and records the scale and zero point of each tensor under
 * its id, so that later nodes can refer to them by name. A tensor therefore has to come from the
 * same builder before it is passed to another method. Finish turns the graph into a module with
 * the single function "main", which RunFusionPasses then sends through the pass list.
 */
#pragma once
// Small quantized models for the fusion pipeline tests, and that pipeline
// in the order the interpreter-hardware pass list runs it.

#include <map>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "driver/run_ruvo_passes_for_int_hw.h"
#include "virtual/passes/pass_duplicate_nodes.h"
#include "virtual/passes/pass_fold_constants.h"
#include "virtual/passes/pass_preserve_input_order.h"
#include "support/test_graphs.h"

namespace ruvo::compile::testing {

// The interpreter-hardware pass list, with the model's own quantisation map.
inline ir::InternalModule RunFusionPasses(const ir::InternalModule& mod, const vyn::Arch& arch,
                                          const std::vector<std::string>& inputs) {
  // The module needs at least one function, since the map is taken from the first one. The input
  // order is keyed by "main", the name that Finish uses.
  return RunRuvoPassesForIntHw(mod, arch, InputOrder{{"main", inputs}}, mod.functions.begin()->second.qparams);
}

// Builds quantized models node by node with a running id.
class ModelBuilder {
 public:
  ir::Tensor Input(const std::string& id, const std::vector<int32_t>& dims, float scale, int32_t zero_point) {
    const ir::Tensor t = AddVar(g_, T(id, dims));
    Quant(id, scale, zero_point);
    return t;
  }

  // A 3x3 convolution with deterministic weights, then its
  // Requantize to Int8 with the given output quantisation.
  ir::Tensor ConvRequantize(const ir::Tensor& x, int32_t out_channels, float out_scale, int32_t out_zero_point,
                            int32_t padding = 1) {
    const std::string id = Next("conv");
    const int32_t in_channels = x.shape.shape[1];
    std::vector<int8_t> w(static_cast<size_t>(out_channels * in_channels * 9));
    // The weights cycle through -5 to 5: i = 0 gives 3 - 5 = -2 and i = 1 gives 10 - 5 = 5. The
    // cast to int comes before the subtraction because size_t would wrap below zero.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(static_cast<int>((i * 7 + 3) % 11) - 5);
    const ir::Tensor weights = T(id + "_w", {out_channels, in_channels, 3, 3});
    g_.operators.emplace_back(ir::Int8VecConstant{w, weights});
    const float weight_scale = 0.02f;
    Quant(id + "_w", weight_scale, 0);
    std::vector<int32_t> dims = x.shape.shape;
    dims[1] = out_channels;
    // A 3x3 kernel at stride 1 takes two off each side and the padding gives 2 * padding back: 6
    // stays 6 with padding 1 and becomes 4 with padding 0.
    dims[2] += 2 * padding - 2;
    dims[3] += 2 * padding - 2;
    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {padding, padding, padding, padding};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = out_channels;
    conv.input = x;
    conv.weights = weights;
    conv.input_scale = ScaleT(x.id + "_s");
    conv.input_zero_point = ZeroPointT(x.id + "_z");
    conv.weight_scale = ScaleT(id + "_w_s");
    conv.weight_zero_point = ZeroPointT(id + "_w_z");
    conv.output = T(id, dims, ir::DataType::Int32);
    g_.operators.emplace_back(conv);
    // The Int32 result has the product of input and weight scales, for example 0.1 * 0.02 = 0.002,
    // with zero point 0. It is registered before Requantize so that the constants precede the node
    // that reads them.
    Quant(id, scales_.at(x.id) * weight_scale, 0);
    return Requantize(conv.output, out_scale, out_zero_point);
  }

  ir::Tensor Requantize(const ir::Tensor& x, float out_scale, int32_t out_zero_point) {
    const std::string id = Next("req");
    Quant(id, out_scale, out_zero_point);
    const ir::Tensor out = T(id, x.shape.shape);
    g_.operators.emplace_back(ir::Requantize{x, ScaleT(x.id + "_s"), ZeroPointT(x.id + "_z"), ScaleT(id + "_s"),
                                             ZeroPointT(id + "_z"), out});
    return out;
  }

  // The bounds are stored values, not real ones: at scale 0.1 and zero point -3, real 0 to 6 is
  // written as -3 to 57.
  ir::Tensor Clip(const ir::Tensor& x, float lo, float hi) {
    const ir::Tensor out = T(Next("clip"), x.shape.shape);
    g_.operators.emplace_back(ir::Clip{lo, hi, x, out});
    Quant(out.id, scales_.at(x.id), zero_points_.at(x.id));
    return out;
  }

  // Pads height and width by one with the value `value`.
  ir::Tensor Pad(const ir::Tensor& x, double value) {
    std::vector<int32_t> dims = x.shape.shape;
    dims[2] += 2;
    dims[3] += 2;
    const ir::Tensor out = T(Next("pad"), dims);
    // The value is in stored units as well, so padding with real zero means passing the zero point
    // of x.
    g_.operators.emplace_back(ir::Pad{x, {1, 1, 1, 1}, value, out});
    Quant(out.id, scales_.at(x.id), zero_points_.at(x.id));
    return out;
  }

  ir::Tensor MaxPool(const ir::Tensor& x) {
    // The pooled tensor keeps the shape of x, so it can be added to x afterwards.
    const ir::Tensor out = T(Next("pool"), x.shape.shape);
    g_.operators.emplace_back(ir::MaxPool2d{x, 3, 3, {1, 1}, {1, 1, 1, 1}, out});
    Quant(out.id, scales_.at(x.id), zero_points_.at(x.id));
    return out;
  }

  ir::Tensor Add(const ir::Tensor& lhs, const ir::Tensor& rhs, float out_scale, int32_t out_zero_point) {
    const std::string id = Next("add");
    Quant(id, out_scale, out_zero_point);
    // The result takes the shape of lhs, so both operands are expected to have the same shape.
    const ir::Tensor out = T(id, lhs.shape.shape);
    g_.operators.emplace_back(ir::QuantizedAdd{lhs, rhs, ScaleT(lhs.id + "_s"), ZeroPointT(lhs.id + "_z"),
                                               ScaleT(rhs.id + "_s"), ZeroPointT(rhs.id + "_z"), ScaleT(id + "_s"),
                                               ZeroPointT(id + "_z"), out});
    return out;
  }

  ir::InternalModule Finish(const std::vector<ir::Tensor>& outputs) {
    // Outputs are added to a copy, which leaves the builder's own graph without an output node and
    // open to further calls.
    ir::InternalGraph done = g_;
    AddOutputs(done, outputs);
    ir::InternalModule mod;
    mod.functions["main"] = done;
    return mod;
  }

 private:
  // One counter serves all kinds, so an id depends on every earlier call. Tests that spell out ids
  // such as "conv0" break when a call is inserted before them.
  std::string Next(const std::string& kind) { return kind + std::to_string(count_++); }

  // The tensor's scale and zero point as constants "<id>_s" and "<id>_z".
  void Quant(const std::string& id, float scale, int32_t zero_point) {
    g_.operators.push_back(Scale(id + "_s", scale));
    g_.operators.push_back(ZeroPoint(id + "_z", zero_point));
    // The same pair is kept three times: as constants for the operators, in qparams for the
    // passes, and in the maps for the builder's own lookups.
    g_.qparams[id] = {ir::QuantizationParameter{scale, zero_point}};
    scales_[id] = scale;
    zero_points_[id] = zero_point;
  }

  ir::InternalGraph g_;
  int count_ = 0;
  std::map<std::string, float> scales_;
  std::map<std::string, int32_t> zero_points_;
};

}  // namespace ruvo::compile::testing
