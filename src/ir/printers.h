#pragma once
// One-line text forms of IR values, for people only: nothing parses them, but
// logs and tools match them, so their quirks are kept. No line break is
// written; the caller ends the line.

#include <ostream>

#include "ir/graph.h"

namespace ruvo::ir {

// "Tensor(id=x, dtype(Float32), shape(rank=4, dimensions=[1x3x8x8], size=192))"
std::ostream& operator<<(std::ostream& os, const Tensor& t);
// "dtype(Float32)"; a value without a name prints its number.
std::ostream& operator<<(std::ostream& os, DataType type);
// "PER_TENSOR" or "PER_CHANNEL"; any other value is an internal error.
std::ostream& operator<<(std::ostream& os, QuantizationMode mode);
// The text of the node's record; throws std::logic_error on an empty node.
std::ostream& operator<<(std::ostream& os, const InternalOperator& node);

std::ostream& operator<<(std::ostream& os, const Clip& op);
std::ostream& operator<<(std::ostream& os, const Quantize& op);
std::ostream& operator<<(std::ostream& os, const Dequantize& op);
std::ostream& operator<<(std::ostream& os, const Conv2d& op);
std::ostream& operator<<(std::ostream& os, const TransConv2d& op);
std::ostream& operator<<(std::ostream& os, const QuantizedConv2d& op);
std::ostream& operator<<(std::ostream& os, const QuantizedTransConv2d& op);
std::ostream& operator<<(std::ostream& os, const Requantize& op);
std::ostream& operator<<(std::ostream& os, const BiasAdd& op);
std::ostream& operator<<(std::ostream& os, const Cast& op);
std::ostream& operator<<(std::ostream& os, const Pad& op);
std::ostream& operator<<(std::ostream& os, const QuantizedAdd& op);
std::ostream& operator<<(std::ostream& os, const QuantizedMul& op);
std::ostream& operator<<(std::ostream& os, const UpsamplingFp& op);
std::ostream& operator<<(std::ostream& os, const LeakyReLU& op);
std::ostream& operator<<(std::ostream& os, const SiLU& op);
std::ostream& operator<<(std::ostream& os, const HSwish& op);
std::ostream& operator<<(std::ostream& os, const Concatenate& op);
std::ostream& operator<<(std::ostream& os, const Fc& op);
std::ostream& operator<<(std::ostream& os, const AvgPooling2d& op);
std::ostream& operator<<(std::ostream& os, const Mean& op);
std::ostream& operator<<(std::ostream& os, const OutputNode& op);
std::ostream& operator<<(std::ostream& os, const ActRegular& op);
std::ostream& operator<<(std::ostream& os, const ActResidual& op);
std::ostream& operator<<(std::ostream& os, const MinMaxObserver& op);
std::ostream& operator<<(std::ostream& os, const MovingAvgObserver& op);
std::ostream& operator<<(std::ostream& os, const HistogramObserver& op);

// Writes the text of whichever record a node of either union holds; the
// records without a printer of their own get their text here.
struct PrintVisitor {
  std::ostream& os;

  void operator()(const nop::EmptyVariant&) const;
  void operator()(const Var& op) const;
  void operator()(const FloatVecConstant& op) const;
  void operator()(const Int32VecConstant& op) const;
  void operator()(const Int8VecConstant& op) const;
  void operator()(const ReLU& op) const;
  void operator()(const AddOp& op) const;
  void operator()(const Upsampling& op) const;
  void operator()(const MaxPool2d& op) const;
  void operator()(const LeakyReLUFp& op) const;
  void operator()(const SiLUFp& op) const;
  void operator()(const HSwishFp& op) const;
  void operator()(const HardTanh& op) const;
  template <typename Op>
  void operator()(const Op& op) const {
    os << op;
  }
};

}  // namespace ruvo::ir
