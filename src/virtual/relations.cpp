/*
 * Builds the lookup tables that tell which node produces a tensor, which ops read it and in which
 * role, and which scale and zero point go with it. RegisterProducer creates the entries for a
 * node's output id; visiting the node with the index itself then picks the operator() of its kind,
 * which records what the node reads. An op is known by the id of its output tensor, so an id found
 * in `consumers` can be looked up again as a tensor or an op. Uses are appended, so the sequence
 * of calls in an overload fixes the positions in `inputs`.
 */
#include "virtual/relations.h"

#include <algorithm>

namespace ruvo::compile {

// The entries a node owns as producer: the last node of an id is its op.
void Relations::RegisterProducer(const ir::InternalOperator& node) {
  const std::string& id = node.Visit(GetTensor{}).id;
  // try_emplace leaves an existing entry alone, so a repeated id, or a tensor whose readers were
  // appended before it, keeps its lists. Only the `ops` pointer is overwritten.
  inputs.try_emplace(id);
  consumers.try_emplace(id);
  roles.try_emplace(id);
  ops.nodes_[id] = &node;
  qtz_attrs.try_emplace(id);
  // A repeated id is pushed again, so `order` has one entry per node and can be longer than `ops`.
  order.push_back(id);
}

Relations::Relations(const ir::InternalGraph& graph) : Relations(graph.operators) {}

// Two passes: producers first, then uses. The index stores the addresses of the vector's elements,
// so a reallocation of `nodes` would leave `ops` dangling.
Relations::Relations(const std::vector<ir::InternalOperator>& nodes) {
  const size_t n = nodes.size();
  consumers.reserve(n);
  inputs.reserve(n);
  ops.nodes_.reserve(n);
  roles.reserve(n);
  qtz_attrs.reserve(n);
  order.reserve(n);
  for (const auto& node : nodes) RegisterProducer(node);
  for (const auto& node : nodes) node.Visit(*this);
}

// The nodes stay where they are when the graph moves into shared storage.
Relations::Relations(ir::InternalGraph&& graph)
    : Relations(static_cast<const ir::InternalGraph&>(graph)) {
  // The tables were filled through a const reference, so the graph is still whole here and can be
  // moved. Copies of the index share this one graph, which keeps their `ops` pointers valid too.
  owned_ = std::make_shared<const ir::InternalGraph>(std::move(graph));
}

// A rebuild adds the producer entries of every node before any node's uses,
// but a use only appends to lists and a producer entry only creates an empty
// one where none exists, so both orders build the same maps.
void Relations::Append(const ir::InternalOperator& node) {
  RegisterProducer(node);
  node.Visit(*this);
}

// Records one use in both directions. Nothing is deduplicated: an AddOp "y" with "x" on both sides
// gives inputs["y"] = {"x", "x"} and consumers["x"] = {"y", "y"}. A tensor without a producer also
// gets a `consumers` entry here, though none in `ops`.
void Relations::RegisterCore(const std::string& op, const std::string& tensor) {
  inputs[op].push_back(tensor);
  consumers[tensor].push_back(op);
}

// Roles are kept per tensor and then per op, so an op that reads the same tensor twice keeps one
// role while `inputs` lists both uses.
void Relations::Register(const std::string& op, const std::string& tensor,
                         const std::string& role) {
  RegisterCore(op, tensor);
  roles[tensor].try_emplace(op, role);  // the first role of an op wins
}

// A tensor can gather several pairs, one from its producer and one from each quantized reader, in
// the order the nodes are visited. Equal pairs are not merged.
void Relations::RegisterQtzAttr(const std::string& tensor, const std::string& scale,
                                const std::string& zero_point) {
  qtz_attrs[tensor].emplace_back(scale, zero_point);
}

// A scale or zero point counts as an ordinary input and consumer but gets no role. Code that walks
// `inputs` therefore meets these ids beside the data and can tell them apart by `qtz_attr_ids`.
void Relations::RegisterAttr(const std::string& op, const ir::Tensor& tensor) {
  RegisterCore(op, tensor.id);
  qtz_attr_ids.insert(tensor.id);
}

void Relations::RegisterUnary(const std::string& op, const ir::Tensor& input) {
  Register(op, input.id, "Input");
}

std::vector<std::string> Relations::SortedOpIds() const {
  std::vector<std::string> ids;
  ids.reserve(ops.size());
  for (const auto& entry : ops.nodes_) ids.push_back(entry.first);
  // Strings compare character by character, so "10" comes before "9".
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The copy returned can hold an op id more than once, and holds "GraphOutputs" when the tensor is
// a graph output. The empty check comes first because GetTensor would throw with a less telling
// message.
std::vector<std::string> Relations::ConsumersOf(const ir::InternalOperator& node) const {
  if (node.empty()) throw std::runtime_error("Tried to get the consumers of an empty variant");
  if (node.is<ir::OutputNode>()) return {};
  return consumers.at(node.Visit(GetTensor{}).id);
}

// The constructors and Append meet an empty node earlier, in GetTensor; this overload answers a
// direct visit.
void Relations::operator()(const nop::EmptyVariant&) {
  throw std::runtime_error("Called operator() on an Empty Variant.");
}

// The one-input kinds from here to HardTanh record a single use in the role "Input" and no
// quantisation attributes.
void Relations::operator()(const ir::ReLU& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::Clip& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::Cast& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::Pad& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::MaxPool2d& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::AvgPooling2d& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::UpsamplingFp& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::MinMaxObserver& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::MovingAvgObserver& op) {
  RegisterUnary(op.output.id, op.input);
}
void Relations::operator()(const ir::HistogramObserver& op) {
  RegisterUnary(op.output.id, op.input);
}
void Relations::operator()(const ir::LeakyReLUFp& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::SiLUFp& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::HSwishFp& op) { RegisterUnary(op.output.id, op.input); }
void Relations::operator()(const ir::HardTanh& op) { RegisterUnary(op.output.id, op.input); }

void Relations::operator()(const ir::AddOp& op) {
  Register(op.output.id, op.lhs.id, "lhs");
  Register(op.output.id, op.rhs.id, "rhs");
}

// The pair is filed under the output, since the scale and zero point describe the tensor this op
// produces. Dequantize files its pair under the input instead.
void Relations::operator()(const ir::Quantize& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.scale);
  RegisterAttr(id, op.zero_point);
  RegisterQtzAttr(op.output.id, op.scale.id, op.zero_point.id);
}

void Relations::operator()(const ir::Dequantize& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
}

// Only the input and weights are recorded, with no bias and no pairs.
void Relations::operator()(const ir::Conv2d& op) {
  Register(op.output.id, op.input.id, "Input");
  Register(op.output.id, op.weights.id, "Weights");
}

void Relations::operator()(const ir::TransConv2d& op) {
  Register(op.output.id, op.input.id, "Input");
  Register(op.output.id, op.weights.id, "Weights");
}

// Shared by the two quantized convolutions, whose members have the same names. Pairs go to the
// input and the weights but not to the output, whose quantisation this op does not record.
template <typename QConv>
void Relations::RegisterQuantizedConv(const QConv& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  Register(id, op.weights.id, "Weights");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterAttr(id, op.weight_scale);
  RegisterAttr(id, op.weight_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  RegisterQtzAttr(op.weights.id, op.weight_scale.id, op.weight_zero_point.id);
}

void Relations::operator()(const ir::QuantizedConv2d& op) { RegisterQuantizedConv(op); }
void Relations::operator()(const ir::QuantizedTransConv2d& op) { RegisterQuantizedConv(op); }

// Gives `inputs` eight entries: both operands, then scale and zero point of lhs, rhs and output.
// When lhs and rhs are the same tensor, it receives two pairs.
template <typename QBinary>
void Relations::RegisterQuantizedBinary(const QBinary& op) {
  const auto& id = op.output.id;
  Register(id, op.lhs.id, "lhs");
  Register(id, op.rhs.id, "rhs");
  RegisterAttr(id, op.lhs_scale);
  RegisterAttr(id, op.lhs_zero_point);
  RegisterAttr(id, op.rhs_scale);
  RegisterAttr(id, op.rhs_zero_point);
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterQtzAttr(op.lhs.id, op.lhs_scale.id, op.lhs_zero_point.id);
  RegisterQtzAttr(op.rhs.id, op.rhs_scale.id, op.rhs_zero_point.id);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::operator()(const ir::QuantizedAdd& op) { RegisterQuantizedBinary(op); }
// Registered exactly as QuantizedAdd: the two records hold the same members.
void Relations::operator()(const ir::QuantizedMul& op) { RegisterQuantizedBinary(op); }

// The output's attributes are registered before the input's, so `inputs` reads input, output
// scale, output zero point, input scale, input zero point. RegisterQuantizedUnary uses the
// opposite order.
void Relations::operator()(const ir::Requantize& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
}

void Relations::operator()(const ir::BiasAdd& op) {
  Register(op.output.id, op.data.id, "Data");
  Register(op.output.id, op.bias.id, "Bias");
}

// The bias sits at position 1 and gets a role but no pair; the output's attributes precede the
// input's, as in Requantize.
void Relations::operator()(const ir::ActRegular& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  Register(id, op.bias.id, "Bias");
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

// Positions 0 to 2 hold the two inputs and the bias; the six attributes follow.
void Relations::operator()(const ir::ActResidual& op) {
  const auto& id = op.output.id;
  Register(id, op.input0.id, "Input0");
  Register(id, op.input1.id, "Input1");
  Register(id, op.bias0.id, "Bias0");
  RegisterAttr(id, op.input0_scale);
  RegisterAttr(id, op.input0_zero_point);
  RegisterAttr(id, op.input1_scale);
  RegisterAttr(id, op.input1_zero_point);
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterQtzAttr(op.input0.id, op.input0_scale.id, op.input0_zero_point.id);
  RegisterQtzAttr(op.input1.id, op.input1_scale.id, op.input1_zero_point.id);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

// Only the input has a pair; one for the output can come only from the ops that read it.
void Relations::operator()(const ir::Upsampling& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
}

// Uses the id that GetTensor gives the output node, so these uses land in the entry
// RegisterProducer made. They carry no role, so `roles` does not show that a tensor is a graph
// output; `consumers` does.
void Relations::operator()(const ir::OutputNode& op) {
  for (const auto& t : op.outputs) RegisterCore(kGraphOutputs, t.id);
}

template <typename Act>
void Relations::RegisterQuantizedUnary(const Act& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::operator()(const ir::LeakyReLU& op) { RegisterQuantizedUnary(op); }
void Relations::operator()(const ir::HSwish& op) { RegisterQuantizedUnary(op); }

// The sigmoid scale and zero point are recorded as attributes but form no pair, since no tensor of
// this op is registered for them.
void Relations::operator()(const ir::SiLU& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterAttr(id, op.sigmoid_scale);
  RegisterAttr(id, op.sigmoid_zero_point);
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

// The bias is registered after the input and weight attributes, so it stands at position 6 of
// `inputs`, not 2.
void Relations::operator()(const ir::Fc& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  Register(id, op.weights.id, "Weights");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterAttr(id, op.weight_scale);
  RegisterAttr(id, op.weight_zero_point);
  Register(id, op.bias.id, "Bias");
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
  RegisterQtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  RegisterQtzAttr(op.weights.id, op.weight_scale.id, op.weight_zero_point.id);
  RegisterQtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

// Mean records its attributes but no pairs.
void Relations::operator()(const ir::Mean& op) {
  const auto& id = op.output.id;
  Register(id, op.input.id, "Input");
  RegisterAttr(id, op.input_scale);
  RegisterAttr(id, op.input_zero_point);
  RegisterAttr(id, op.output_scale);
  RegisterAttr(id, op.output_zero_point);
}

// Roles number the inputs from 0. With inputs {a, b, a}, a keeps "Input_0" and b gets "Input_1";
// "Input_2" is never stored, though `inputs` still lists a twice.
void Relations::operator()(const ir::Concatenate& op) {
  for (size_t i = 0; i < op.inputs.size(); ++i) {
    Register(op.output.id, op.inputs[i].id, "Input_" + std::to_string(i));
  }
}

}  // namespace ruvo::compile
