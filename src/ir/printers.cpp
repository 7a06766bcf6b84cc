/*
 * Turns IR values and nodes into single-line text. A node is visited, PrintVisitor picks the
 * overload for the record it holds, and the pieces go straight to the caller's stream. Records
 * with a stream operator of their own pass through the visitor's template, the others are written
 * by the visitor itself. Shared helpers write the parts that several records have in common, and
 * some leave the parenthesis open so that the caller can add attributes. Depending on the record,
 * scales and zero points appear as bare ids or as whole tensors.
 */
#include "ir/printers.h"

#include <stdexcept>

#include "ir/internal_check.h"

namespace ruvo::ir {
namespace {

// Returns null for a value outside the four cases, which tells the caller to print the number
// instead.
const char* TypeName(DataType type) {
  switch (type) {
    case DataType::UInt8: return "UInt8";
    case DataType::Int8: return "Int8";
    case DataType::Int32: return "Int32";
    case DataType::Float32: return "Float32";
  }
  return nullptr;
}

// ", dilations=[h=1,w1], pad=[...], srides=[...], groups=.., outputChannels=.."
template <typename Conv>
void PrintConvParameters(std::ostream& os, const Conv& op) {
  os << ", dilations=[h=" << op.dilations.h << ",w" << op.dilations.w << "]"
     << ", pad=[t=" << op.padding.top << ",b=" << op.padding.bottom << ",l=" << op.padding.left
     << ",r=" << op.padding.right << "]"
     << ", srides=[h=" << op.strides.h << ",w=" << op.strides.w << "]"
     << ", groups=" << op.groups << ", outputChannels=" << op.outputChannels;
}

// The name is passed in because Conv2d and TransConv2d share one layout and the template cannot
// tell which it got.
template <typename Conv>
std::ostream& PrintConv(std::ostream& os, const char* name, const Conv& op) {
  os << name << "(input=" << op.input.id << ", weights=" << op.weights.id
     << ", output=" << op.output.id;
  PrintConvParameters(os, op);
  return os << ")";
}

template <typename QConv>
std::ostream& PrintQuantizedConv(std::ostream& os, const char* name, const QConv& op) {
  // Parenthesis stays open across the shared parameters, so the scale and zero point ids land
  // inside it.
  os << name << "(input=" << op.input.id << ", weights=" << op.weights.id
     << ", output=" << op.output.id;
  PrintConvParameters(os, op);
  return os << ", input_scale=" << op.input_scale.id
            << ", input_zero_point=" << op.input_zero_point.id
            << ", weight_scale=" << op.weight_scale.id
            << ", weight_zero_point=" << op.weight_zero_point.id << ")";
}

// Needs the lhs, rhs and output member names of QuantizedAdd and QuantizedMul. The operands are
// labelled input and input2, while their attributes keep the lhs and rhs prefixes.
template <typename QBinary>
std::ostream& PrintQuantizedBinary(std::ostream& os, const char* name, const QBinary& op) {
  return os << name << "(input=" << op.lhs.id << ", input2=" << op.rhs.id
            << ", output=" << op.output.id << ", lhs_scale=" << op.lhs_scale.id
            << ", lhs_zero_point=" << op.lhs_zero_point.id << ", rhs_scale=" << op.rhs_scale.id
            << ", rhs_zero_point=" << op.rhs_zero_point.id
            << ", output_scale=" << op.output_scale.id
            << ", output_zero_point=" << op.output_zero_point.id;
}

// All three observers print as MinMaxObserver; their settings are not shown.
std::ostream& PrintObserver(std::ostream& os, const QuantizerObserver& op) {
  return os << "MinMaxObserver(input=" << op.input.id << ", output=" << op.output.id << ")";
}

// Writes the common start of a record and leaves the parenthesis open. With input a and output b,
// Clip gets "Clip(input=a, output=b" from here and appends ", min=0, max=6)" itself.
template <typename Op>
std::ostream& PrintInputOutput(std::ostream& os, const char* name, const Op& op) {
  return os << name << "(input=" << op.input.id << ", output=" << op.output.id;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, DataType type) {
  os << "dtype(";
  if (const char* name = TypeName(type)) {
    os << name;
  } else {
    // The cast selects the integer output; streaming the enum itself would call this same operator
    // again without end.
    os << static_cast<int32_t>(type);
  }
  return os << ")";
}

std::ostream& operator<<(std::ostream& os, QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::PER_TENSOR: return os << "PER_TENSOR";
    case QuantizationMode::PER_CHANNEL: return os << "PER_CHANNEL";
  }
  // No return follows, so this statement must not let control continue past it.
  RUVO_INTERNAL() << "Unknown QuantizationMode: " << static_cast<int32_t>(mode);
}

// The rank comes from its own field, not from the number of dimensions listed. Dimensions 2 and 5
// print as "2x5", and an empty list prints as "[]".
std::ostream& operator<<(std::ostream& os, const Tensor& t) {
  os << "Tensor(id=" << t.id << ", " << t.type << ", shape(rank=" << t.shape.rank
     << ", dimensions=[";
  for (size_t i = 0; i < t.shape.shape.size(); ++i) {
    if (i != 0) os << "x";
    os << t.shape.shape[i];
  }
  return os << "], size=" << t.shape.size << "))";
}

// The record's text is written through the visitor, so the stream may already hold the caller's
// prefix when an empty node throws.
std::ostream& operator<<(std::ostream& os, const InternalOperator& node) {
  node.Visit(PrintVisitor{os});
  return os;
}

std::ostream& operator<<(std::ostream& os, const Clip& op) {
  return PrintInputOutput(os, "Clip", op) << ", min=" << op.min << ", max=" << op.max << ")";
}

std::ostream& operator<<(std::ostream& os, const Quantize& op) {
  // The axis stands behind the closing parenthesis: "Quantize(input=a, output=b, scale=s, zero=z),
  // axis=0".
  return PrintInputOutput(os, "Quantize", op)
         << ", scale=" << op.scale.id << ", zero=" << op.zero_point.id << ")"
         << ", axis=" << op.axis;
}

std::ostream& operator<<(std::ostream& os, const Dequantize& op) {
  return PrintInputOutput(os, "Dequantize", op)
         << ", scale=" << op.input_scale.id << ", zero=" << op.input_zero_point.id << ")";
}

std::ostream& operator<<(std::ostream& os, const Conv2d& op) { return PrintConv(os, "Conv2d", op); }

std::ostream& operator<<(std::ostream& os, const TransConv2d& op) {
  return PrintConv(os, "TransConv2d", op);
}

std::ostream& operator<<(std::ostream& os, const QuantizedConv2d& op) {
  return PrintQuantizedConv(os, "QuantizedConv2d", op);
}

std::ostream& operator<<(std::ostream& os, const QuantizedTransConv2d& op) {
  return PrintQuantizedConv(os, "QuantizedTransConv2d", op);
}

std::ostream& operator<<(std::ostream& os, const Requantize& op) {
  return PrintInputOutput(os, "Requantize", op)
         << ", input_scale=" << op.input_scale.id << ", input_zero_point=" << op.input_zero_point.id
         << ", output_scale=" << op.output_scale.id
         << ", output_zero_point=" << op.output_zero_point.id;
}

std::ostream& operator<<(std::ostream& os, const BiasAdd& op) {
  return os << "BiasAdd(data=" << op.data.id << ", bias=" << op.bias.id
            << ", output=" << op.output.id << ")";
}

std::ostream& operator<<(std::ostream& os, const Cast& op) {
  // The type is cast to an integer, so the text shows the enum's number and not the "dtype(...)"
  // form used inside tensors.
  return PrintInputOutput(os, "Cast", op)
         << ", output dtype=" << static_cast<int32_t>(op.output.type);
}

std::ostream& operator<<(std::ostream& os, const Pad& op) {
  return PrintInputOutput(os, "Pad", op);
}

std::ostream& operator<<(std::ostream& os, const QuantizedAdd& op) {
  return PrintQuantizedBinary(os, "QuantizedAdd", op);
}

std::ostream& operator<<(std::ostream& os, const QuantizedMul& op) {
  return PrintQuantizedBinary(os, "QuantizedMul", op);
}

std::ostream& operator<<(std::ostream& os, const UpsamplingFp& op) {
  // Uses the same name as the quantized Upsampling; the method in place of the input scale tells
  // the two apart in a log.
  return PrintInputOutput(os, "Upsampling", op) << ", method=" << op.method << ")";
}

std::ostream& operator<<(std::ostream& os, const LeakyReLU& op) {
  // Scales and zero points are streamed as whole tensors here, with type and shape, where
  // Requantize prints just their ids. The slope is a plain number.
  return PrintInputOutput(os, "LeakyReLU", op)
         << ", input_scale=" << op.input_scale << ", input_zero_point=" << op.input_zero_point
         << ", output_scale=" << op.output_scale << ", output_zero_point=" << op.output_zero_point
         << ", negative_slope=" << op.negative_slope;
}

std::ostream& operator<<(std::ostream& os, const SiLU& op) {
  return PrintInputOutput(os, "SiLU", op)
         << ", input_scale=" << op.input_scale << ", input_zero_point=" << op.input_zero_point
         << ", sigmoid_scale=" << op.sigmoid_scale
         << ", sigmoid_zero_point=" << op.sigmoid_zero_point << ", output_scale=" << op.output_scale
         << ", output_zero_point=" << op.output_zero_point;
}

std::ostream& operator<<(std::ostream& os, const HSwish& op) {
  return PrintInputOutput(os, "HSwish", op)
         << ", input_scale=" << op.input_scale << ", input_zero_point=" << op.input_zero_point
         << ", output_scale=" << op.output_scale << ", output_zero_point=" << op.output_zero_point;
}

// The output comes before the inputs, and a comma follows each input id, the last one included:
// inputs a and b give "inputs=[a,b,]".
std::ostream& operator<<(std::ostream& os, const Concatenate& op) {
  os << "Concatenate(output=" << op.output.id << ", inputs=[";
  for (const auto& input : op.inputs) os << input.id << ",";
  return os << "], axis=" << op.axis << ")";
}

// Prints under the name "FC". The ids of the weights and the bias and the output attributes do not
// appear, so this text does not show everything the node reads.
std::ostream& operator<<(std::ostream& os, const Fc& op) {
  return PrintInputOutput(os, "FC", op)
         << ", input_scale=" << op.input_scale << ", input_zero_point=" << op.input_zero_point
         << ", weight_scale=" << op.weight_scale << ", weight_zero_point=" << op.weight_zero_point
         << ")";
}

std::ostream& operator<<(std::ostream& os, const AvgPooling2d& op) {
  return PrintInputOutput(os, "AvgPooling2d", op) << ")";
}

std::ostream& operator<<(std::ostream& os, const Mean& op) {
  return PrintInputOutput(os, "Mean", op)
         << ", input_scale=" << op.input_scale << ", input_zero_point=" << op.input_zero_point
         << ", output_scale=" << op.output_scale << ", output_zero_point=" << op.output_zero_point
         << ")";
}

std::ostream& operator<<(std::ostream& os, const OutputNode& op) {
  os << "OutputNode:output ids=";
  // Each id is followed by a comma and a space, so outputs x and y give "OutputNode:output ids=x,
  // y, ".
  for (const auto& output : op.outputs) os << output.id << ", ";
  return os;
}

std::ostream& operator<<(std::ostream& os, const ActRegular& op) {
  // The short keys isc, izp, osc and ozp carry the ids of the input and output scales and zero
  // points. The activation code is not printed, so layers that differ only in it look the same.
  return PrintInputOutput(os, "ActRegular", op)
         << ", bias=" << op.bias.id << ", isc=" << op.input_scale.id
         << ", izp=" << op.input_zero_point.id << ", osc=" << op.output_scale.id
         << ", ozp=" << op.output_zero_point.id << ", clip_min=" << op.clip_min
         << ", clip_max=" << op.clip_max << ", negative_slope=" << op.negative_slope << ")";
}

std::ostream& operator<<(std::ostream& os, const ActResidual& op) {
  // The id shown as input is input0. The residual operand appears only through its scale and zero
  // point, i1sc and i1zp, and its own id is not printed.
  return os << "ActResidual(input=" << op.input0.id << ", output=" << op.output.id
            << ", bias=" << op.bias0.id << ", i0sc=" << op.input0_scale.id
            << ", i0zp=" << op.input0_zero_point.id << ", i1sc=" << op.input1_scale.id
            << ", i1zp=" << op.input1_zero_point.id << ", osc=" << op.output_scale.id
            << ", ozp=" << op.output_zero_point.id << ", clip_min=" << op.clip_min
            << ", clip_max=" << op.clip_max << ", nagative_slope=" << op.nagative_slope
            << ", add_before_act=" << op.add_before_act << ")";
}

// The record is passed on as its QuantizerObserver base without a copy, so the helper sees nothing
// that a derived observer adds.
std::ostream& operator<<(std::ostream& os, const MinMaxObserver& op) {
  return PrintObserver(os, op);
}

std::ostream& operator<<(std::ostream& os, const MovingAvgObserver& op) {
  return PrintObserver(os, op);
}

std::ostream& operator<<(std::ostream& os, const HistogramObserver& op) {
  return PrintObserver(os, op);
}

void PrintVisitor::operator()(const nop::EmptyVariant&) const {
  // Visit also calls the visitor for an empty node, so this overload is where printing such a node
  // ends.
  throw std::logic_error("Found an empty variant");
}

// Prints the whole tensor, so type and shape are visible where a value enters the graph; most
// operator texts refer to their operands by id.
void PrintVisitor::operator()(const Var& op) const { os << "Var(output=" << op.output << ")"; }

void PrintVisitor::operator()(const FloatVecConstant& op) const {
  // Shows the tensor but none of the data, so the line stays short however large the constant is.
  // The two integer constants do the same.
  os << "FloatConstant(output=" << op.output << ")";
}

void PrintVisitor::operator()(const Int32VecConstant& op) const {
  os << "Int32Constant(output=" << op.output << ")";
}

void PrintVisitor::operator()(const Int8VecConstant& op) const {
  os << "Int8Constant(output=" << op.output << ")";
}

void PrintVisitor::operator()(const ReLU& op) const { PrintInputOutput(os, "ReLU", op) << ")"; }

void PrintVisitor::operator()(const AddOp& op) const {
  // Labels match those of the quantized binary operators: lhs is input and rhs is input2.
  os << "Add(input=" << op.lhs.id << ", input2=" << op.rhs.id << ", output=" << op.output.id << ")";
}

void PrintVisitor::operator()(const Upsampling& op) const {
  PrintInputOutput(os, "Upsampling", op)
      << ", input_scale=" << op.input_scale << ", input_zero_point=" << op.input_zero_point;
}

void PrintVisitor::operator()(const MaxPool2d& op) const { PrintInputOutput(os, "MaxPool2d", op); }

void PrintVisitor::operator()(const LeakyReLUFp& op) const {
  // Shares the name "LeakyReLU" with the quantized record; here the key is slope instead of
  // negative_slope and no scales follow.
  PrintInputOutput(os, "LeakyReLU", op) << ", slope=" << op.slope << ")";
}

// The float SiLU and HSwish print as a LeakyReLU without its slope.
void PrintVisitor::operator()(const SiLUFp& op) const {
  PrintInputOutput(os, "LeakyReLU", op) << ")";
}

void PrintVisitor::operator()(const HSwishFp& op) const {
  PrintInputOutput(os, "LeakyReLU", op) << ")";
}

void PrintVisitor::operator()(const HardTanh& op) const {
  PrintInputOutput(os, "HardTanh", op)
      << ", min_val=" << op.min_val << ", max_val=" << op.max_val << ")";
}

}  // namespace ruvo::ir
