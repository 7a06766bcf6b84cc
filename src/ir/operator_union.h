#pragma once
// The two operator unions. Their alternative order is part of every stored
// format: never reorder, only append behind a format change.

#include <nop/types/variant.h>

#include "ir/operators.h"

namespace ruvo::ir {

// What hosts build and graph files store (34 alternatives).
using Operator = nop::Variant<
    Var, FloatVecConstant, Int32VecConstant, ReLU, AddOp, Quantize, Dequantize,
    Conv2d, Clip, QuantizedConv2d, QuantizedAdd, QuantizedMul, Requantize,
    BiasAdd, Cast, Pad, Int8VecConstant, Upsampling, OutputNode, MaxPool2d,
    LeakyReLU, SiLU, HSwish, Fc, AvgPooling2d, Mean, Concatenate, UpsamplingFp,
    LeakyReLUFp, SiLUFp, HSwishFp, HardTanh, TransConv2d, QuantizedTransConv2d>;

// What the passes, interpreter, compiler and quantizer work on (39
// alternatives): the external ones plus the merged act layers and observers.
using InternalOperator = nop::Variant<
    Var, FloatVecConstant, Int32VecConstant, ReLU, AddOp, Quantize, Dequantize,
    Conv2d, Clip, QuantizedConv2d, QuantizedAdd, QuantizedMul, Requantize,
    BiasAdd, Cast, Pad, Int8VecConstant, ActRegular, ActResidual, Upsampling,
    OutputNode, MaxPool2d, LeakyReLU, SiLU, HSwish, Fc, AvgPooling2d, Mean,
    Concatenate, UpsamplingFp, MinMaxObserver, MovingAvgObserver,
    HistogramObserver, LeakyReLUFp, SiLUFp, HSwishFp, HardTanh, TransConv2d,
    QuantizedTransConv2d>;

inline constexpr int32_t kOperatorCount = 34;
inline constexpr int32_t kInternalOperatorCount = 39;

namespace detail {
template <typename Union>
bool EqualNodes(const Union& a, const Union& b) {
  if (a.index() != b.index()) return false;
  return a.Visit([&b](const auto& lhs) {
    using T = std::decay_t<decltype(lhs)>;
    if constexpr (std::is_same_v<T, nop::EmptyVariant>) {
      return true;
    } else {
      return lhs == *b.template get<T>();
    }
  });
}
}  // namespace detail

// Nodes are equal when they hold the same alternative with equal members.
inline bool operator==(const Operator& a, const Operator& b) { return detail::EqualNodes(a, b); }
inline bool operator==(const InternalOperator& a, const InternalOperator& b) {
  return detail::EqualNodes(a, b);
}

}  // namespace ruvo::ir
