/*
 * Gives libnop an ordered member list for each operator record, from which it generates the
 * writing, the reading and the size of that record. A list may name members that are themselves
 * structures, such as the tensors and paddings laid out in stored_types.h, and encoding recurses
 * into them. The closing lines tie both unions to encodings defined out of line, which store an
 * index and then hand over to the held record's list.
 */
#pragma once
// Stored layout of the operator records and of both operator unions. Each
// record is a libnop structure of its members in the order listed here; that
// order is part of every stored format. Two records store a member out of its
// declared place: ActResidual stores input1 fifth, HistogramObserver stores
// reduce_range before output. A node is a libnop variant (index -1 is empty).

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/operator_union.h"
#include "ir/stored_types.h"
#include "ir/variant_encoding.h"

namespace ruvo::ir {

NOP_EXTERNAL_STRUCTURE(Var, output);
// A structure stores its member count and values but no type name. These three constants have the
// same list, so the union's index is what tells a reader which one follows.
NOP_EXTERNAL_STRUCTURE(FloatVecConstant, data, output);
NOP_EXTERNAL_STRUCTURE(Int32VecConstant, data, output);
NOP_EXTERNAL_STRUCTURE(Int8VecConstant, data, output);
NOP_EXTERNAL_STRUCTURE(ReLU, input, output);
NOP_EXTERNAL_STRUCTURE(AddOp, lhs, rhs, output);
NOP_EXTERNAL_STRUCTURE(Quantize, input, scale, zero_point, axis, output);
NOP_EXTERNAL_STRUCTURE(Dequantize, input, input_scale, input_zero_point, output);
// Swapping two members of one type still compiles and reads, but exchanges their values in data
// already stored.
NOP_EXTERNAL_STRUCTURE(Conv2d, dilations, padding, strides, groups, outputChannels, input, weights,
                       output);
NOP_EXTERNAL_STRUCTURE(TransConv2d, dilations, padding, strides, groups, outputChannels, input,
                       weights, output);
NOP_EXTERNAL_STRUCTURE(Clip, min, max, input, output);
// The four quantisation members come between weights and output, so output is twelfth here and
// eighth in Conv2d. libnop checks the stored member count on reading, so neither record reads as
// the other.
NOP_EXTERNAL_STRUCTURE(QuantizedConv2d, dilations, padding, strides, groups, outputChannels, input,
                       weights, input_scale, input_zero_point, weight_scale, weight_zero_point,
                       output);
NOP_EXTERNAL_STRUCTURE(QuantizedTransConv2d, dilations, padding, strides, groups, outputChannels,
                       input, weights, input_scale, input_zero_point, weight_scale,
                       weight_zero_point, output);
NOP_EXTERNAL_STRUCTURE(QuantizedAdd, lhs, rhs, lhs_scale, lhs_zero_point, rhs_scale, rhs_zero_point,
                       output_scale, output_zero_point, output);
NOP_EXTERNAL_STRUCTURE(QuantizedMul, lhs, rhs, lhs_scale, lhs_zero_point, rhs_scale, rhs_zero_point,
                       output_scale, output_zero_point, output);
NOP_EXTERNAL_STRUCTURE(Requantize, input, input_scale, input_zero_point, output_scale,
                       output_zero_point, output);
NOP_EXTERNAL_STRUCTURE(BiasAdd, data, bias, output);
NOP_EXTERNAL_STRUCTURE(Cast, input, output);
NOP_EXTERNAL_STRUCTURE(Pad, input, padding, pad_value, output);
// The output is seventh of twelve members, with the activation settings after it, so code handling
// the bytes cannot take the last member for the output.
NOP_EXTERNAL_STRUCTURE(ActRegular, input, bias, input_scale, input_zero_point, output_scale,
                       output_zero_point, output, clip_min, clip_max, negative_slope, act_type,
                       scale_factor);
// Each name must match the struct's own spelling, since the macro refers to the member by it.
// Names are not stored: renaming a member in both places leaves the bytes unchanged.
NOP_EXTERNAL_STRUCTURE(ActResidual, input0, bias0, input0_scale, input0_zero_point, input1,
                       input1_scale, input1_zero_point, output_scale, output_zero_point, output,
                       clip_min, clip_max, nagative_slope, add_before_act, act_type);
NOP_EXTERNAL_STRUCTURE(Upsampling, input, input_scale, input_zero_point, method,
                       coordinate_transformation_mode, output);
NOP_EXTERNAL_STRUCTURE(UpsamplingFp, input, method, coordinate_transformation_mode, output);
// The one node here that lists outputs instead of a single output, which is why GetTensor has a
// separate overload for it.
NOP_EXTERNAL_STRUCTURE(OutputNode, outputs);
NOP_EXTERNAL_STRUCTURE(MaxPool2d, input, kernel_height, kernel_width, strides, padding, output);
NOP_EXTERNAL_STRUCTURE(LeakyReLU, input, input_scale, input_zero_point, output_scale,
                       output_zero_point, negative_slope, output);
NOP_EXTERNAL_STRUCTURE(SiLU, input, input_scale, input_zero_point, sigmoid_scale,
                       sigmoid_zero_point, output_scale, output_zero_point, output);
NOP_EXTERNAL_STRUCTURE(HSwish, input, input_scale, input_zero_point, output_scale,
                       output_zero_point, output);
NOP_EXTERNAL_STRUCTURE(Fc, input, weights, input_scale, input_zero_point, weight_scale,
                       weight_zero_point, bias, output_scale, output_zero_point, output);
NOP_EXTERNAL_STRUCTURE(AvgPooling2d, input, output);
NOP_EXTERNAL_STRUCTURE(Mean, input, input_scale, input_zero_point, output_scale, output_zero_point,
                       output);
NOP_EXTERNAL_STRUCTURE(Concatenate, inputs, axis, output);
// The observers list the members they inherit from QuantizerObserver.
NOP_EXTERNAL_STRUCTURE(MinMaxObserver, input, target, mode, scheme, dtype, output);
NOP_EXTERNAL_STRUCTURE(MovingAvgObserver, input, target, mode, scheme, dtype, output);
// Seven members against six for the other two observers, so the count check keeps them apart.
NOP_EXTERNAL_STRUCTURE(HistogramObserver, input, target, mode, scheme, dtype, reduce_range, output);
NOP_EXTERNAL_STRUCTURE(LeakyReLUFp, input, slope, output);
NOP_EXTERNAL_STRUCTURE(SiLUFp, input, output);
NOP_EXTERNAL_STRUCTURE(HSwishFp, input, output);
NOP_EXTERNAL_STRUCTURE(HardTanh, input, min_val, max_val, output);

}  // namespace ruvo::ir

// These specialisations take the place of libnop's own variant template. A source that encodes a
// union must see them first, or it would instantiate that template instead.
RUVO_OUT_OF_LINE_VARIANT_ENCODING(ruvo::ir::Operator)
RUVO_OUT_OF_LINE_VARIANT_ENCODING(ruvo::ir::InternalOperator)
