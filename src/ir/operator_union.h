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

// Nodes are equal when they hold the same alternative with equal members.
bool operator==(const Operator& a, const Operator& b);
bool operator==(const InternalOperator& a, const InternalOperator& b);

}  // namespace ruvo::ir
