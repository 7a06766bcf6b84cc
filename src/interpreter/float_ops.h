#pragma once
// The bound operators of the float interpreter: convolutions, ReLU, add and
// max pooling through the oneDNN bridge, and the element-wise operators,
// global average pooling and resizing computed here. Each constructor
// validates once what its Evaluate() indexes without checking and throws
// std::invalid_argument on a node it cannot run safely.

#include <optional>
#include <vector>

#include <dnnl.hpp>

#include "interpreter/dnnl_ops.h"
#include "interpreter/interpreter_op.h"

namespace ruvo::execute::interpreter {

// Weights that a constant node ahead of the convolution produces are the
// same on every run, so the primitive takes them from that node's record at
// binding, in its own layout.
template <typename Node, typename Primitive>
class FloatConvImpl : public InterpreterOpImpl_<Node> {
 public:
  FloatConvImpl(const Node& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;
  bool ReadsNhwc(const std::string& input_id) const override {
    return input_id == this->n.input.id && primitive_.ComputesNhwcSource();
  }
  bool WritesNhwc() const override { return primitive_.ComputesNhwcResult(); }
  void SetNhwcInput(const void* nhwc) override { nhwc_input_ = nhwc; }
  void SetNhwcOutput(void* nhwc) override { nhwc_output_ = nhwc; }
  bool ReadsArray(const std::string& input_id) const override;
  void AllowDeferredArray() override { may_defer_ = true; }
  void SetKeptNhwcInput(const std::string& input_id, const void* kept) override;
  void Expose() override;

 private:
  dnnl_ops::DnnlConv2DCommon<Node, Primitive> primitive_;
  std::vector<float> zero_bias_;
  const void* nhwc_input_ = nullptr;
  void* nhwc_output_ = nullptr;
  bool may_defer_ = false;
  bool exposed_ = false;
  bool deferred_ = false;  // the last run's result is not yet in the array
  // The interpreter's copy of the last run's NHWC input, from which a
  // deferred result is computed again instead of being kept.
  const void* kept_input_ = nullptr;
  bool result_kept_ = false;  // a deferred result has its copy
};

using Conv2dImpl = FloatConvImpl<ir::Conv2d, dnnl::convolution_forward>;
using TransConv2dImpl = FloatConvImpl<ir::TransConv2d, dnnl::deconvolution_forward>;

class ReLUImpl : public InterpreterOpImpl_<ir::ReLU> {
 public:
  ReLUImpl(const ir::ReLU& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;

 private:
  dnnl_ops::DnnlReLU primitive_;
};

class MaxPool2dFpImpl : public InterpreterOpImpl_<ir::MaxPool2d> {
 public:
  MaxPool2dFpImpl(const ir::MaxPool2d& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;

 private:
  dnnl_ops::DnnlMaxPool primitive_;
};

// Int32 plus a one-element Int32 rhs wraps element by element; every other
// add, a one-element Float32 rhs included, is oneDNN's broadcasting add.
class AddOpImpl : public InterpreterOpImpl_<ir::AddOp> {
 public:
  AddOpImpl(const ir::AddOp& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;

 private:
  bool int_scalar_;
  std::optional<dnnl_ops::DnnlAdd> primitive_;  // all but the Int32 scalar form
};

// data + bias, a rank-1 bias per channel; data, bias and output share a type.
class BiasAddImpl : public InterpreterOpImpl_<ir::BiasAdd> {
 public:
  BiasAddImpl(const ir::BiasAdd& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;

 private:
  std::optional<dnnl_ops::DnnlAdd> primitive_;  // set up once the operands are checked
};

// The mean of every channel of every batch item: N * C outputs.
class AvgPooling2dImpl : public InterpreterOpImpl_<ir::AvgPooling2d> {
 public:
  AvgPooling2dImpl(const ir::AvgPooling2d& node, const compile::Relations& rel,
                   BufferMap& buffers);
  void Evaluate() override;
};

// Nearest or bilinear resize of height and width; "align_corners" onto an
// axis of size 1 reads index 0.
class UpsamplingFpImpl : public InterpreterOpImpl_<ir::UpsamplingFp> {
 public:
  UpsamplingFpImpl(const ir::UpsamplingFp& node, const compile::Relations& rel,
                   BufferMap& buffers);
  void Evaluate() override;

 private:
  bool bilinear_;
  int32_t mode_;
  std::vector<float> columns_, rows_;  // source coordinates per output column and row
};

// A float operator computed element by element from one float input.
template <typename Op>
class FloatElementwiseImpl : public InterpreterOpImpl_<Op> {
 public:
  FloatElementwiseImpl(const Op& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;
};

using LeakyReluFpImpl = FloatElementwiseImpl<ir::LeakyReLUFp>;
using SiLUFpImpl = FloatElementwiseImpl<ir::SiLUFp>;
using HSwishFpImpl = FloatElementwiseImpl<ir::HSwishFp>;
using HardTanhImpl = FloatElementwiseImpl<ir::HardTanh>;

// (d0, d1, d2 + top + bottom, d3 + left + right) with the given rank: the
// padded copy of a 4-D tensor. Throws std::out_of_range below four dims and
// std::invalid_argument when the result does not fit 32 bits.
ir::Shape GetPaddedShape(const ir::Shape& shape, const ir::Padding& padding);

}  // namespace ruvo::execute::interpreter
