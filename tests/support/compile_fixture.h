/*
 * Each layer method of the builder appends operators to one graph and returns the output tensor,
 * which the test passes to the next layer. Layer ids must be distinct, because the ids of weights,
 * biases and scales are derived from them by suffix. Finish closes the graph; CompileGraphOf then
 * runs the offsets pass on it and hands the resulting parameters to Compile, with offsets and
 * shapes keyed by tensor id. VisitorSetup gathers the same ingredients for tests that drive a
 * single visitor, and the helpers after it build or look up the values such tests need.
 */
#pragma once
// Small quantized subgraphs for the compile tests, built as the rewrite
// passes leave them (convolutions followed by act layers), with their layer
// parameters computed and the whole subgraph compiled in one call.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "config/ccfg.h"
#include "support/refusal.h"
#include "support/layer_params_fixture.h"
#include "virtual/compile/compile.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/passes/pass_compute_offsets.h"
#include "support/virtual_code_builders.h"

namespace ruvo::compile::testing {

using ruvo::testing::RefusalOf;
using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::VirtualInstruction;

// One value serves both spatial axes, since Conv copies kernel, pad, stride and dilation to height
// and width. The defaults keep the input's height and width.
struct ConvShape {
  int32_t out_channels = 16;
  int32_t kernel = 3;
  int32_t pad = 1;
  int32_t groups = 1;
  int32_t dilation = 1;
  int32_t stride = 1;
  int32_t weight_in = 0;  // weight dim 1; 0: the input's channels / groups
};

class CompileGraph {
 public:
  CompileGraph() {
    // The quantisation scalars of every convolution.
    g_.operators.push_back(Scale("is", 1.0f));
    g_.operators.push_back(ZeroPoint("iz", 0));
    g_.operators.push_back(Scale("ws", 1.0f));
    g_.operators.push_back(ZeroPoint("wz", 0));
    g_.operators.push_back(Scale("os", 0.5f));
    g_.operators.push_back(ZeroPoint("oz", 0));
  }

  // The dimensions are read as batch, channels, height, width: Conv takes channels from index 1
  // and the sides from 2 and 3.
  ir::Tensor Var(const std::string& id, std::vector<int32_t> dims,
                 ir::DataType type = ir::DataType::Int8) {
    const ir::Tensor t = T(id, std::move(dims), type);
    g_.operators.emplace_back(ir::Var{t});
    return t;
  }

  // The output holds Int32 accumulators; ActReg or ActRes turns them into an Int8 tensor that a
  // further layer can take.
  template <typename ConvOp = ir::QuantizedConv2d>
  ir::Tensor Conv(const ir::Tensor& in, const std::string& id, const ConvShape& s) {
    const int32_t in_ch = in.shape.shape[1];
    // Groups divide the input channels, so 32 channels in 16 groups give a weight dim 1 of 2. A
    // nonzero weight_in bypasses the division.
    const int32_t weight_in = s.weight_in != 0 ? s.weight_in : in_ch / s.groups;
    const std::vector<int32_t> wdims{s.out_channels, weight_in, s.kernel, s.kernel};
    const ir::Tensor w = T(id + "_w", wdims);
    g_.operators.emplace_back(
        ir::Int8VecConstant{IndexedWeights(s.out_channels * weight_in * s.kernel * s.kernel), w});
    // A dilated kernel spans extent pixels: kernel 3 at dilation 2 spans 5, so a side of 8 with
    // pad 1 and stride 1 gives (8 + 2 - 5) / 1 + 1 = 6. Undilated at stride 2 it gives (8 + 2 - 3)
    // / 2 + 1 = 4, where the integer division drops the incomplete last step.
    const int32_t extent = (s.kernel - 1) * s.dilation + 1;
    const int32_t oh = (in.shape.shape[2] + 2 * s.pad - extent) / s.stride + 1;
    const int32_t ow = (in.shape.shape[3] + 2 * s.pad - extent) / s.stride + 1;
    ConvOp op = testing::Conv<ConvOp>(in, w, s.groups, s.out_channels,
                                      T(id, {in.shape.shape[0], s.out_channels, oh, ow}, ir::DataType::Int32));
    op.padding = {s.pad, s.pad, s.pad, s.pad};
    op.strides = {s.stride, s.stride};
    op.dilations = {s.dilation, s.dilation};
    op.input_zero_point = ZeroPointT("iz");
    g_.operators.emplace_back(op);
    return op.output;
  }

  // A full-range clip without slope: bias and both requantisations only.
  ir::Tensor ActReg(const ir::Tensor& acc, const std::string& id, int32_t act_type = 2) {
    const int32_t c = acc.shape.shape[1];
    // Appended before the act operator, so the bias and scale it names stand earlier in the
    // operator list.
    AddLaneConstants(id, c);
    const ir::Tensor out = Like(acc, id);
    g_.operators.emplace_back(ir::ActRegular{acc, T(id + "_b", {c}, ir::DataType::Int32), ScaleT(id + "_s"),
                                             ZeroPointT("iz"), ScaleT("os"), ZeroPointT("oz"), out, -128,
                                             127, 0.0, act_type, 1.0 / 6.0});
    return out;
  }

  // Unclipped, without slope.
  ir::Tensor ActRes(const ir::Tensor& acc, const ir::Tensor& residual, const std::string& id) {
    const int32_t c = acc.shape.shape[1];
    AddLaneConstants(id, c);
    const ir::Tensor out = Like(acc, id);
    // Both trailing scale and zero point pairs are "os" and "oz", so residual and output share one
    // quantisation, scale 0.5 and zero point 0.
    g_.operators.emplace_back(ir::ActResidual{acc, residual, T(id + "_b", {c}, ir::DataType::Int32),
                                              ScaleT(id + "_s"), ZeroPointT("iz"), ScaleT("os"), ZeroPointT("oz"),
                                              ScaleT("os"), ZeroPointT("oz"), out, 0, 0, 0.0, false, 2});
    return out;
  }

  // Here h and w are the output sides, not factors: doubling an 8 x 8 map takes 16 and 16.
  ir::Tensor Upsample(const ir::Tensor& in, const std::string& id, int32_t h, int32_t w) {
    ir::Tensor out = T(id, {in.shape.shape[0], in.shape.shape[1], h, w}, in.type);
    g_.operators.emplace_back(ir::Upsampling{in, {}, {}, "nearest_neighbor", "asymmetric", out});
    return out;
  }

  ir::Tensor MaxPool(const ir::Tensor& in, const std::string& id, int32_t kernel, int32_t stride,
                     int32_t pad) {
    const auto& d = in.shape.shape;
    // A side of 8 with kernel 3, stride 2 and pad 1 gives (8 + 2 - 3) / 2 + 1 = 4; batch, channels
    // and type carry over.
    ir::Tensor out = T(id, {d[0], d[1], (d[2] + 2 * pad - kernel) / stride + 1, (d[3] + 2 * pad - kernel) / stride + 1},
                       in.type);
    g_.operators.emplace_back(
        ir::MaxPool2d{in, kernel, kernel, {stride, stride}, {pad, pad, pad, pad}, out});
    return out;
  }

  ir::Tensor Concat(const std::vector<ir::Tensor>& inputs, const std::string& id) {
    int32_t c = 0;
    // Only channels add up, 16 and 32 giving 48. The other dimensions and the type come from the
    // first input, so the list must not be empty and its tensors must agree in them.
    for (const auto& t : inputs) c += t.shape.shape[1];
    const auto& d = inputs.front().shape.shape;
    ir::Tensor out = T(id, {d[0], c, d[2], d[3]}, inputs.front().type);
    g_.operators.emplace_back(ir::Concatenate{inputs, 1, out});
    return out;
  }

  // Call this once, after the last layer: it returns a copy of the graph, and a second call would
  // append another OutputNode.
  ir::InternalGraph Finish(const std::vector<ir::Tensor>& outputs) {
    g_.operators.emplace_back(ir::OutputNode{outputs});
    return g_;
  }

 private:
  void AddLaneConstants(const std::string& id, int32_t c) {
    g_.operators.emplace_back(ir::Int32VecConstant{std::vector<int32_t>(c, 3), T(id + "_b", {c}, ir::DataType::Int32)});
    g_.operators.emplace_back(
        ir::FloatVecConstant{std::vector<float>(c, 0.25f), T(id + "_s", {c}, ir::DataType::Float32)});
  }
  // Keeps the dimensions but sets Int8, whatever the type of the source tensor.
  static ir::Tensor Like(const ir::Tensor& t, const std::string& id) {
    return T(id, t.shape.shape, ir::DataType::Int8);
  }

  ir::InternalGraph g_;
};

// The argument replaces the default text as a whole, so a test with its own text must repeat the
// tile limits it still wants.
inline CCfg Cfg(const std::string& text = "max_tile_height: 64\nmax_tile_width: 64") {
  return CCfg::FromString(text).value();
}

// The compile of one subgraph with its parameters, inputs at `input_offset`
// and outputs at `output_offset` (every one, in id order, 1024 elements
// apart when there are several of them).
struct Compiled {
  SubGraphParameters params;
  CodeEmitter<VirtualInstruction> code;
};

// An id in caller_shapes that names a graph input replaces that input's shape; any other id goes
// to the output shapes.
inline Compiled CompileGraphOf(const ir::InternalGraph& g, const vyn::Arch& arch, const CCfg& cfg,
                               int64_t id_base = 0, const SmallChannelSet& small = {},
                               int32_t input_offset = 0, int32_t output_offset = 0,
                               const std::map<std::string, ir::Shape>& caller_shapes = {}) {
  ir::InternalModule mod;
  // The pass works on modules and files its parameters by function name, so "main" here must match
  // the lookups below.
  mod.functions["main"] = g;
  std::map<std::string, SubGraphParameters> params;
  passComputeParametersOffsets(mod, arch, cfg, small, params);
  const Relations rel(g);
  std::map<std::string, int32_t> in_offsets, out_offsets;
  std::map<std::string, ir::Shape> in_shapes, out_shapes;
  for (const auto& node : g.operators) {
    if (const auto* v = node.get<ir::Var>()) {
      in_offsets[v->output.id] = input_offset;
      in_shapes[v->output.id] = v->output.shape;
    }
    if (const auto* o = node.get<ir::OutputNode>()) {
      for (const auto& t : o->outputs) {
        out_offsets[t.id] = output_offset;
        out_shapes[t.id] = t.shape;
      }
    }
  }
  // The driver hands model tensors over in the model's own shapes.
  for (const auto& [id, shape] : caller_shapes) (in_shapes.count(id) ? in_shapes : out_shapes)[id] = shape;
  auto code = Compile(arch, cfg, rel, params.at("main"), in_offsets, out_offsets, in_shapes, out_shapes,
                      id_base, small);
  return {params.at("main"), std::move(code)};
}

// The instructions in program order.
inline std::vector<VirtualInstruction> Program(const CodeEmitter<VirtualInstruction>& code) {
  std::vector<VirtualInstruction> program;
  // Iteration yields a handle, and calling the emitter with it fetches the instruction.
  for (auto it = code.begin(); it != code.end(); ++it) program.push_back(code(*it));
  return program;
}

// The records of one kind, in program order.
template <typename Record>
std::vector<Record> OfKind(const CodeEmitter<VirtualInstruction>& code) {
  std::vector<Record> records;
  for (const auto& instr : Program(code)) {
    if (const auto* r = std::get_if<Record>(&instr)) records.push_back(*r);
  }
  return records;
}

// One visitor's surroundings: the graph's relations, parameters the test
// fills in, and a fresh code emitter.
struct VisitorSetup {
  explicit VisitorSetup(const ir::InternalGraph& g, vyn::Arch a = ParamArch(16), CCfg c = Cfg())
      : arch(a), cfg(c), rel(g) {}

  template <typename Visitor = CompileVisitor>
  Visitor Make(int32_t batch = 0) {
    // The address of copies points into this setup, so the setup must outlive any use of that
    // pointer.
    return Visitor(arch, cfg, rel, params, emitter, input_offsets, output_offsets, 1, &copies, small,
                   batch);
  }
  // The parameters the offsets pass computes for the graph.
  void ComputeParams(const ir::InternalGraph& g) {
    ir::InternalModule mod;
    mod.functions["main"] = g;
    std::map<std::string, SubGraphParameters> all;
    passComputeParametersOffsets(mod, arch, cfg, small, all);
    // Replaces params entirely, so values set by hand must come after this call, while entries of
    // small must come before it.
    params = all.at("main");
  }

  vyn::Arch arch;
  CCfg cfg;
  Relations rel;
  SubGraphParameters params;
  // Must stay declared before emitter, which is built from it; members are initialised in
  // declaration order.
  CodeEmitter<VirtualInstruction> code{std::make_shared<instructions::IdGen>(0)};
  instructions::CachedCodeEmitter emitter{code};
  std::map<std::string, int32_t> input_offsets;
  std::map<std::string, int32_t> output_offsets;
  std::map<int32_t, int32_t> copies;
  SmallChannelSet small;
};

// The 8 x 8 tile at the origin.
inline const Tile kTile(0, 0, 7, 7);

// The record of `op` for one tile.
inline Dependencies Record(const ir::InternalOperator& op, Tile itile, Tile otile, int32_t pad_top = 0,
                           int32_t pad_left = 0) {
  Dependencies d;
  d.op = op;
  // Input tile and full input tile start out equal; a test that needs them to differ changes the
  // returned record.
  d.itile = d.full_itile = itile;
  d.otile = otile;
  d.pad_top = pad_top;
  d.pad_left = pad_left;
  return d;
}

// The node of the graph whose output is `id`.
inline ir::InternalOperator NodeOf(const ir::InternalGraph& g, const std::string& id) {
  for (const auto& node : g.operators) {
    if (node.Visit(GetTensor{}).id == id) return node;
  }
  // ADD_FAILURE marks the test as failed without stopping it, so the caller continues with a
  // default-constructed operator.
  ADD_FAILURE() << "no node " << id;
  return {};
}

// The subgraph fills the upper 32 bits and the number the lower: BufId(1, 5) is 4294967296 + 5 =
// 4294967301. Widening comes first because shifting a 32-bit value by 32 is undefined.
inline int64_t BufId(uint32_t subgraph, uint32_t number) { return (int64_t{subgraph} << 32) | number; }

}  // namespace ruvo::compile::testing
