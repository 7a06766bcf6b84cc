#pragma once
// The bound quantized convolutions. Each runs oneDNN's int8 primitive where
// it is exact on this host and fits the node (for the convolution: a zero
// weight zero point, ungrouped or depthwise) and the interpreter's own exact
// kernel otherwise, with constant weights packed once.

#include <cstdint>
#include <optional>
#include <vector>

#include <dnnl.hpp>

#include "interpreter/dnnl_ops.h"
#include "interpreter/interpreter_op.h"
#include "interpreter/quantized_conv_kernel.h"

namespace ruvo::execute::interpreter {

// Whether oneDNN's int8 convolution gives exact 32-bit sums on this host for
// an 8-bit source of the given type. Without VNNI, oneDNN pairs products in
// saturating 16-bit sums; a probe at the extreme values, run once per type,
// decides.
bool OneDnnInt8ConvIsExact(ir::DataType source_type);
// The same for its int8 transposed convolution, which has an s8 source.
bool OneDnnInt8TransConvIsExact();

class QuantizedConv2dImpl : public InterpreterOpImpl_<ir::QuantizedConv2d> {
 public:
  // Throws std::invalid_argument when an operand is read with another shape
  // than it is produced with; fatal on an unusable geometry.
  QuantizedConv2dImpl(const ir::QuantizedConv2d& node, const compile::Relations& rel,
                      BufferMap& buffers);
  void Evaluate() override;

 private:
  template <typename T>
  void EvaluateImpl();

  using Primitive = dnnl_ops::DnnlConv2DCommon<ir::QuantizedConv2d, dnnl::convolution_forward>;
  std::optional<Primitive> primitive_;  // made on the first oneDNN evaluation
  QuantizedConvKernel kernel_;
  bool constant_weights_;
  std::vector<uint8_t> padded_;  // the padded input of oneDNN's evaluation, as bytes of T
  // The bias that removes the input zero point's products, and that zero point.
  std::vector<int32_t> compensation_;
  std::optional<int32_t> compensated_zero_point_;
};

class QuantizedTransConv2dImpl : public InterpreterOpImpl_<ir::QuantizedTransConv2d> {
 public:
  QuantizedTransConv2dImpl(const ir::QuantizedTransConv2d& node, const compile::Relations& rel,
                           BufferMap& buffers);
  void Evaluate() override;

 private:
  QuantizedConvKernel kernel_;
  bool constant_weights_;
  bool onednn_;  // exact on this host, and reaches every output
};

}  // namespace ruvo::execute::interpreter
