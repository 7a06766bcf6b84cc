/*
 * Describes the kinds of graph node as plain value records. Operands, weights, scales and zero
 * points are tensors known by id, while settings such as an axis, a slope or clip bounds are
 * stored as direct values. A link between two nodes exists only because an input id in one record
 * equals the output id of another, which is what Relations collects. Printers and Relations reach
 * members by name through templates, so records with the same layout have to keep the same member
 * names.
 */
#pragma once
// The operator records of the IR. An operator is named by its output tensor;
// records hold whole tensors and refer to no other node.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/types.h"

namespace ruvo::ir {

// Gives a record member-by-member equality, base classes included, on which the comparison of
// union nodes rests. Float members compare by value, so a record holding a NaN is not equal to its
// own copy. The macro is undefined at the end so that it does not leak to includers.
#define RUVO_IR_RECORD(Name) bool operator==(const Name&) const = default

struct Var {
  Tensor output;
  RUVO_IR_RECORD(Var);
};

struct FloatVecConstant {
  std::vector<float> data;
  Tensor output;
  RUVO_IR_RECORD(FloatVecConstant);
};

struct Int32VecConstant {
  std::vector<int32_t> data;
  Tensor output;
  RUVO_IR_RECORD(Int32VecConstant);
};

struct Int8VecConstant {
  std::vector<int8_t> data;
  Tensor output;
  RUVO_IR_RECORD(Int8VecConstant);
};

struct ReLU {
  Tensor input;
  Tensor output;
  RUVO_IR_RECORD(ReLU);
};

struct AddOp {
  Tensor lhs;
  Tensor rhs;
  Tensor output;
  RUVO_IR_RECORD(AddOp);
};

// Scale and zero point are tensors, so other nodes can produce them and Relations counts them
// among the inputs. The pair describes the output, the quantized side.
struct Quantize {
  Tensor input;
  Tensor scale;
  Tensor zero_point;
  int32_t axis = 0;
  Tensor output;
  RUVO_IR_RECORD(Quantize);
};

// Here the scale and zero point describe the input, the reverse of Quantize.
struct Dequantize {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output;
  RUVO_IR_RECORD(Dequantize);
};

struct Conv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  int32_t groups = 0;
  int32_t outputChannels = 0;
  Tensor input;
  Tensor weights;
  Tensor output;
  RUVO_IR_RECORD(Conv2d);
};

// Keeps the member names of Conv2d, because one printing template serves both.
struct TransConv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  int32_t groups = 0;
  int32_t outputChannels = 0;
  Tensor input;
  Tensor weights;
  Tensor output;
  RUVO_IR_RECORD(TransConv2d);
};

struct Clip {
  float min = 0.0f;
  float max = 0.0f;
  Tensor input;
  Tensor output;
  RUVO_IR_RECORD(Clip);
};

// Has no output scale or zero point, so Relations records quantization pairs for the input and the
// weights but none for the output.
struct QuantizedConv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  int32_t groups = 0;
  int32_t outputChannels = 0;
  Tensor input;
  Tensor weights;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor weight_scale;
  Tensor weight_zero_point;
  Tensor output;
  RUVO_IR_RECORD(QuantizedConv2d);
};

struct QuantizedTransConv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  int32_t groups = 0;
  int32_t outputChannels = 0;
  Tensor input;
  Tensor weights;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor weight_scale;
  Tensor weight_zero_point;
  Tensor output;
  RUVO_IR_RECORD(QuantizedTransConv2d);
};

struct QuantizedAdd {
  Tensor lhs;
  Tensor rhs;
  Tensor lhs_scale;
  Tensor lhs_zero_point;
  Tensor rhs_scale;
  Tensor rhs_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(QuantizedAdd);
};

// Must keep the members of QuantizedAdd: the shared printing and registration templates read both
// records by these names.
struct QuantizedMul {
  Tensor lhs;
  Tensor rhs;
  Tensor lhs_scale;
  Tensor lhs_zero_point;
  Tensor rhs_scale;
  Tensor rhs_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(QuantizedMul);
};

struct Requantize {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(Requantize);
};

struct BiasAdd {
  Tensor data;
  Tensor bias;
  Tensor output;
  RUVO_IR_RECORD(BiasAdd);
};

// The target type is stored nowhere but in output.type.
struct Cast {
  Tensor input;
  Tensor output;
  RUVO_IR_RECORD(Cast);
};

struct Pad {
  Tensor input;
  Padding padding;
  double pad_value = 0.0;
  Tensor output;
  RUVO_IR_RECORD(Pad);
};

// One accelerator act layer: Int32 accumulation, bias, requantisation,
// activation and clamp. act_type is the activation code of the merge pass.
struct ActRegular {
  Tensor input;
  Tensor bias;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  // Whole-number bounds, unlike the float bounds of Clip.
  int32_t clip_min = 0;
  int32_t clip_max = 0;
  double negative_slope = 0.0;
  int32_t act_type = 0;
  // Left out of the printed text, so two layers that differ only here print alike.
  double scale_factor = 0.0;
  RUVO_IR_RECORD(ActRegular);
};

// An act layer that also adds a residual operand (input1).
struct ActResidual {
  Tensor input0;
  Tensor input1;
  Tensor bias0;
  Tensor input0_scale;
  Tensor input0_zero_point;
  Tensor input1_scale;
  Tensor input1_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  int32_t clip_min = 0;
  int32_t clip_max = 0;
  double nagative_slope = 0.0;
  // Printed as 0 or 1 unless the stream has boolalpha set.
  bool add_before_act = false;
  int32_t act_type = 0;
  RUVO_IR_RECORD(ActResidual);
};

// Carries quantization attributes for the input alone; the output has no pair of its own.
struct Upsampling {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  std::string method;
  std::string coordinate_transformation_mode;
  Tensor output;
  RUVO_IR_RECORD(Upsampling);
};

struct UpsamplingFp {
  Tensor input;
  std::string method;
  std::string coordinate_transformation_mode;
  Tensor output;
  RUVO_IR_RECORD(UpsamplingFp);
};

// The model outputs, in order; named "GraphOutputs".
struct OutputNode {
  // There is no single output member, so generic code that reads op.output cannot take this
  // record.
  std::vector<Tensor> outputs;
  RUVO_IR_RECORD(OutputNode);
};

struct MaxPool2d {
  Tensor input;
  int32_t kernel_height = 0;
  int32_t kernel_width = 0;
  Strides strides;
  Padding padding;
  Tensor output;
  RUVO_IR_RECORD(MaxPool2d);
};

struct LeakyReLU {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  // A plain number, not a tensor, so it adds no input to the node.
  double negative_slope = 0.0;
  Tensor output;
  RUVO_IR_RECORD(LeakyReLU);
};

struct SiLU {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  // Belongs to an intermediate result that has no tensor id in this record. Relations therefore
  // lists these two as inputs but forms no pair from them.
  Tensor sigmoid_scale;
  Tensor sigmoid_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(SiLU);
};

struct HSwish {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(HSwish);
};

// Unlike QuantizedConv2d, holds its bias and its output scale and zero point in the same record.
struct Fc {
  Tensor input;
  Tensor weights;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor weight_scale;
  Tensor weight_zero_point;
  Tensor bias;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(Fc);
};

struct AvgPooling2d {
  Tensor input;
  Tensor output;
  RUVO_IR_RECORD(AvgPooling2d);
};

struct Mean {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  RUVO_IR_RECORD(Mean);
};

struct Concatenate {
  // The order matters: Relations names the roles Input_0, Input_1 and so on by position.
  std::vector<Tensor> inputs;
  int32_t axis = 0;
  Tensor output;
  RUVO_IR_RECORD(Concatenate);
};

// Adds no member to its base; the type alone tells it apart from MovingAvgObserver.
struct MinMaxObserver : QuantizerObserver {
  RUVO_IR_RECORD(MinMaxObserver);
};

// The interpreter has no implementation for this observer.
struct MovingAvgObserver : QuantizerObserver {
  RUVO_IR_RECORD(MovingAvgObserver);
};

// reduce_range halves the quantized range (Int8 -64..63, UInt8 0..127).
struct HistogramObserver : QuantizerObserver {
  bool reduce_range = false;
  RUVO_IR_RECORD(HistogramObserver);
};

struct LeakyReLUFp {
  Tensor input;
  double slope = 0.0;
  Tensor output;
  RUVO_IR_RECORD(LeakyReLUFp);
};

struct SiLUFp {
  Tensor input;
  Tensor output;
  RUVO_IR_RECORD(SiLUFp);
};

struct HSwishFp {
  Tensor input;
  Tensor output;
  RUVO_IR_RECORD(HSwishFp);
};

struct HardTanh {
  Tensor input;
  float min_val = 0.0f;
  float max_val = 0.0f;
  Tensor output;
  RUVO_IR_RECORD(HardTanh);
};

#undef RUVO_IR_RECORD

}  // namespace ruvo::ir
