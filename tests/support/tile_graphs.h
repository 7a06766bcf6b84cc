/*
 * Builds an internal graph node by node for tile tests. Each builder appends its operator to one
 * growing list, with a weight constant just ahead of it where needed, and returns the output
 * tensor for the caller to pass into the next call. The shared scale, zero point and bias go in
 * first and are referred to by id, so producers precede their users as long as callers chain
 * returned tensors. Finish closes the list with the output node and hands the graph back.
 */
#pragma once
// A builder of small rank-4 graphs for the tile dependency tests: one batch,
// eight channels, convolutions with their constants, residual joins.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/relations.h"
#include "test_ir.h"

namespace ruvo::compile::testing {

// Kernel, stride and dilation hold for both axes; only the padding can differ from side to side.
struct ConvParams {
  int32_t kernel = 1;
  int32_t stride = 1;
  int32_t dilation = 1;
  ir::Padding padding{};  // top, bottom, left, right
};

inline ir::Padding Pad(int32_t p) { return {p, p, p, p}; }

// Keeps the plane size: a height of 16 gives (16 + 1 + 1 - 3) / 1 + 1 = 16.
inline const ConvParams k3x3{3, 1, 1, Pad(1)};

class TileGraph {
 public:
  // These ids are taken from the start, so a test must not reuse "is", "iz" or "bias" for its own
  // tensors.
  TileGraph() {
    Add(Scale("is", 1.0f));
    Add(ZeroPoint("iz", 0));
    // The shape says eight elements but the value list stays empty, as for the weights below:
    // these graphs carry structure, not data.
    Add(ir::Int32VecConstant{{}, T("bias", {8}, ir::DataType::Int32)});
  }

  ir::Tensor Var(const std::string& id, int32_t h, int32_t w) {
    const ir::Tensor t = Plane(id, h, w);
    Add(ir::Var{t});
    return t;
  }

  // The output size follows from the input, as the model would state it.
  ir::Tensor Conv(const ir::Tensor& in, const std::string& id, const ConvParams& s) {
    // The constant's id derives from the output id, so two convolutions with different ids never
    // share weights.
    const ir::Tensor weights = T(id + "_w", {8, 8, s.kernel, s.kernel});
    Add(ir::Int8VecConstant{{}, weights});
    // Rows the dilated kernel spans: kernel 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5.
    const int32_t extent = (s.kernel - 1) * s.dilation + 1;
    // The division drops a last partial step: height 16, kernel 3, stride 2 and padding 1 give (16
    // + 2 - 3) / 2 + 1 = 8. The padded input must be at least as large as the extent.
    const ir::Tensor out =
        Plane(id, (Height(in) + s.padding.top + s.padding.bottom - extent) / s.stride + 1,
              (Width(in) + s.padding.left + s.padding.right - extent) / s.stride + 1);
    Add(ConvOp<ir::QuantizedConv2d>(in, weights, out, s));
    return out;
  }

  // The caller states the output size; it is not checked against the stride and padding in s.
  ir::Tensor TransConv(const ir::Tensor& in, const std::string& id, const ConvParams& s, int32_t h,
                       int32_t w) {
    const ir::Tensor weights = T(id + "_w", {8, 8, s.kernel, s.kernel});
    Add(ir::Int8VecConstant{{}, weights});
    const ir::Tensor out = Plane(id, h, w);
    Add(ConvOp<ir::QuantizedTransConv2d>(in, weights, out, s));
    return out;
  }

  ir::Tensor Upsample(const ir::Tensor& in, const std::string& id, int32_t h, int32_t w,
                      const std::string& mode = "asymmetric") {
    // As for TransConv, the size comes from the caller, so any ratio to the input can be built.
    const ir::Tensor out = Plane(id, h, w);
    Add(ir::Upsampling{in, ScaleT("is"), ZeroPointT("iz"), "bilinear", mode, out});
    return out;
  }

  // An activation with its own plane, the bias and quantisation of the others.
  ir::Tensor Act(const ir::Tensor& in, const std::string& id) {
    const ir::Tensor out = Plane(id, Height(in), Width(in));
    ir::ActRegular a;
    a.input = in;
    a.bias = T("bias", {8}, ir::DataType::Int32);
    a.input_scale = a.output_scale = ScaleT("is");
    a.input_zero_point = a.output_zero_point = ZeroPointT("iz");
    a.output = out;
    Add(a);
    return out;
  }

  // A window x window pooling of stride window.
  ir::Tensor Pool(const ir::Tensor& in, const std::string& id, int32_t window) {
    // Rows that do not fill a window are dropped: height 9 with window 2 gives 4.
    const ir::Tensor out = Plane(id, Height(in) / window, Width(in) / window);
    Add(ir::MaxPool2d{in, window, window, {window, window}, {}, out});
    return out;
  }

  ir::Tensor Relu(const ir::Tensor& in, const std::string& id) {
    const ir::Tensor out = Plane(id, Height(in), Width(in));
    Add(ir::ReLU{in, out});
    return out;
  }

  // main + residual
  ir::Tensor Residual(const ir::Tensor& main, const ir::Tensor& residual, const std::string& id) {
    // The output takes the plane of main; the residual's size is not compared with it.
    const ir::Tensor out = Plane(id, Height(main), Width(main));
    ir::ActResidual r;
    r.input0 = main;
    r.input1 = residual;
    r.bias0 = T("bias", {8}, ir::DataType::Int32);
    r.input0_scale = r.input1_scale = r.output_scale = ScaleT("is");
    r.input0_zero_point = r.input1_zero_point = r.output_zero_point = ZeroPointT("iz");
    r.output = out;
    Add(r);
    return out;
  }

  ir::Tensor Concat(const std::vector<ir::Tensor>& inputs, const std::string& id) {
    // The first input sets the plane, so the list must not be empty.
    const ir::Tensor out = Plane(id, Height(inputs.front()), Width(inputs.front()));
    Add(ir::Concatenate{inputs, 1, out});
    return out;
  }

  // Returns a copy and keeps the output node in the builder, so call it once: a second call would
  // append another output node.
  ir::InternalGraph Finish(const std::vector<ir::Tensor>& outputs) {
    Add(ir::OutputNode{outputs});
    return graph_;
  }

  // Public and static, so a test can name a plane without adding a node for it.
  static ir::Tensor Plane(const std::string& id, int32_t h, int32_t w) { return T(id, {1, 8, h, w}); }

 private:
  // Takes both bare operators and the ready-made nodes of test_ir.h, since the list element is
  // built from either.
  template <typename Op>
  void Add(Op op) {
    graph_.operators.emplace_back(std::move(op));
  }

  static int32_t Height(const ir::Tensor& t) { return t.shape.shape[2]; }
  static int32_t Width(const ir::Tensor& t) { return t.shape.shape[3]; }

  // Shared by the plain and the transposed convolution, which have the same field names. Input and
  // weights use the same scale and zero point.
  template <typename Op>
  static Op ConvOp(const ir::Tensor& in, const ir::Tensor& weights, const ir::Tensor& out,
                   const ConvParams& s) {
    Op op;
    op.dilations = {s.dilation, s.dilation};
    op.padding = s.padding;
    op.strides = {s.stride, s.stride};
    op.groups = 1;
    op.outputChannels = 8;
    op.input = in;
    op.weights = weights;
    op.input_scale = op.weight_scale = ScaleT("is");
    op.input_zero_point = op.weight_zero_point = ZeroPointT("iz");
    op.output = out;
    return op;
  }

  ir::InternalGraph graph_;
};

}  // namespace ruvo::compile::testing
