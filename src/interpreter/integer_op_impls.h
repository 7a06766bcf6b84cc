#pragma once
// The bound operators of the integer side that are not convolutions or act
// layers: clip, cast and pad; quantize, dequantize and requantize; the
// quantized element-wise operators; quantized max pooling and upsampling;
// and concatenation. Constructors validate once what Evaluate() indexes and
// throw std::invalid_argument (or end the process) on a node they cannot run
// safely.

#include "interpreter/interpreter_op.h"

namespace ruvo::execute::interpreter {

#define RUVO_INTEGER_OP(Name, Record)                                                 \
  class Name : public InterpreterOpImpl_<ir::Record> {                                 \
   public:                                                                             \
    Name(const ir::Record& node, const compile::Relations& rel, BufferMap& buffers);   \
    void Evaluate() override;                                                          \
  }

// Bounds are saturated into the element type (a UInt8 maximum of 300 is 255).
RUVO_INTEGER_OP(ClipImpl, Clip);
// UInt8 to Int32 and Int32 to UInt8 (low 8 bits) only.
RUVO_INTEGER_OP(CastImpl, Cast);
RUVO_INTEGER_OP(PadImpl, Pad);
RUVO_INTEGER_OP(QuantizeImpl, Quantize);
RUVO_INTEGER_OP(DequantizeImpl, Dequantize);
RUVO_INTEGER_OP(RequantizeImpl, Requantize);
RUVO_INTEGER_OP(QuantizedAddImpl, QuantizedAdd);
RUVO_INTEGER_OP(QuantizedMulImpl, QuantizedMul);
RUVO_INTEGER_OP(LeakyReLUImpl, LeakyReLU);
RUVO_INTEGER_OP(HSwishImpl, HSwish);
RUVO_INTEGER_OP(SiLUImpl, SiLU);
RUVO_INTEGER_OP(MaxPool2dQtzImpl, MaxPool2d);
RUVO_INTEGER_OP(UpsamplingImpl, Upsampling);
// 8-bit and float concatenation along channels.
RUVO_INTEGER_OP(ConcatenateImpl, Concatenate);
RUVO_INTEGER_OP(ConcatenateFpImpl, Concatenate);

#undef RUVO_INTEGER_OP

}  // namespace ruvo::execute::interpreter
