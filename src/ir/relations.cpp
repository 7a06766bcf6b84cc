/*
 * Builds lookup tables over a list of nodes: who produces an id, what a node reads, who reads an
 * id, in which role, and with which scale and zero point. There is one record per id, and the
 * tables are filtered views of those records, using the bits in listed to decide which ids they
 * contain. Registering a node takes two steps: its own id is entered first, then the Registrar
 * visits the node and adds its uses. Records point at the nodes rather than copying them, so the
 * nodes must stay in place while the tables are used.
 */
#include "ir/relations.h"

#include <algorithm>

namespace ruvo::compile {

using relations_detail::IdRecord;

// Registers one node's uses of other ids: its inputs, each read's reader
// and role, and the quantisation attributes it names.
struct Relations::Registrar {
  Relations& rel;
  // Kept as a number, not a reference, because registering a use can add records and move the
  // whole vector.
  uint32_t self;  // the record of the node's own id

  // The reference holds only until the next call of Number, which may make the vector grow.
  IdRecord& Record(uint32_t number) { return rel.store_.records[number]; }

  // The number of the record of `tensor`.
  uint32_t Core(const std::string& tensor) {
    // Has to run before any reference to a record is taken, since it may add one.
    const uint32_t read = rel.Number(tensor);
    IdRecord& reader = Record(self);
    // Repeated reads are kept. A node that adds x to itself lists x twice as input, and x lists
    // that node twice as consumer.
    reader.inputs.push_back(tensor);
    reader.listed |= relations_detail::kInputs;
    IdRecord& record = Record(read);
    record.consumers.emplace_back(reader.id);
    record.listed |= relations_detail::kConsumers;
    return read;
  }
  void Register(const std::string& tensor, std::string role) {
    IdRecord& record = Record(Core(tensor));
    // For an addition with x on both sides, the role of x stays "lhs"; the later "rhs" is dropped.
    record.roles.try_emplace(std::string(Record(self).id), std::move(role));  // the first role wins
    record.listed |= relations_detail::kRoles;
  }
  // A scale or zero point is an input like any other and gets a consumer entry, but no role. The
  // extra bit marks the id as a quantization attribute.
  void Attr(const ir::Tensor& tensor) {
    Record(Core(tensor.id)).listed |= relations_detail::kQtzAttrIds;
  }
  // Adds a pair to the tensor it describes and creates no input or consumer link. Pairs
  // accumulate: a tensor described by its producer and by two readers ends up with three, even if
  // they are identical.
  void QtzAttr(const std::string& tensor, const std::string& scale, const std::string& zero_point) {
    IdRecord& record = Record(rel.Number(tensor));
    record.qtz_attrs.emplace_back(scale, zero_point);
    record.listed |= relations_detail::kQtzAttrs;
  }
  void Unary(const ir::Tensor& input) { Register(input.id, "Input"); }
  template <typename QConv>
  void QuantizedConv(const QConv& op);
  template <typename QBinary>
  void QuantizedBinary(const QBinary& op);
  template <typename Act>
  void QuantizedUnary(const Act& op);

  void operator()(const nop::EmptyVariant&) {
    throw std::runtime_error("Called operator() on an Empty Variant.");
  }
  // Nodes that read nothing.
  void operator()(const ir::Var&) {}
  // Constants add no uses, yet their ids are still listed with empty inputs, because the producer
  // step has already marked them.
  void operator()(const ir::FloatVecConstant&) {}
  void operator()(const ir::Int32VecConstant&) {}
  void operator()(const ir::Int8VecConstant&) {}
  // With no catch-all overload, a new alternative of the internal union does not compile until its
  // uses are spelled out here.
  void operator()(const ir::ReLU& op);
  void operator()(const ir::AddOp& op);
  void operator()(const ir::Quantize& op);
  void operator()(const ir::Dequantize& op);
  void operator()(const ir::Conv2d& op);
  void operator()(const ir::TransConv2d& op);
  void operator()(const ir::Clip& op);
  void operator()(const ir::QuantizedConv2d& op);
  void operator()(const ir::QuantizedTransConv2d& op);
  void operator()(const ir::QuantizedAdd& op);
  void operator()(const ir::QuantizedMul& op);
  void operator()(const ir::Requantize& op);
  void operator()(const ir::BiasAdd& op);
  void operator()(const ir::Cast& op);
  void operator()(const ir::Pad& op);
  void operator()(const ir::ActRegular& op);
  void operator()(const ir::ActResidual& op);
  void operator()(const ir::Upsampling& op);
  void operator()(const ir::OutputNode& op);
  void operator()(const ir::MaxPool2d& op);
  void operator()(const ir::LeakyReLU& op);
  void operator()(const ir::HSwish& op);
  void operator()(const ir::SiLU& op);
  void operator()(const ir::Fc& op);
  void operator()(const ir::AvgPooling2d& op);
  void operator()(const ir::Mean& op);
  void operator()(const ir::Concatenate& op);
  void operator()(const ir::UpsamplingFp& op);
  void operator()(const ir::MinMaxObserver& op);
  void operator()(const ir::MovingAvgObserver& op);
  void operator()(const ir::HistogramObserver& op);
  void operator()(const ir::LeakyReLUFp& op);
  void operator()(const ir::SiLUFp& op);
  void operator()(const ir::HSwishFp& op);
  void operator()(const ir::HardTanh& op);
};

namespace relations_detail {

const IdRecord* TableBase::Find(std::string_view id) const {
  const IdRecord* record = owner_->Find(id);
  // A record alone is not enough: an id may have been created for another table, in which case
  // this one reports it as absent.
  return record != nullptr && Lists(*record) ? record : nullptr;
}

const IdRecord& TableBase::At(std::string_view id) const {
  const IdRecord* record = Find(id);
  // Uses the exception type and text that libstdc++ gives for a missing key in an unordered map.
  if (record == nullptr) throw std::out_of_range("_Map_base::at");
  return *record;
}

const std::vector<IdRecord>& TableBase::Records() const { return owner_->store_.records; }

const ir::InternalOperator& OpIndex::at(std::string_view id) const {
  const ir::InternalOperator* node = find(id);
  if (node == nullptr) throw std::out_of_range("_Map_base::at");
  return *node;
}

const ir::InternalOperator* OpIndex::find(std::string_view id) const {
  const IdRecord* record = owner_->Find(id);
  // An id that is read but produced by no node has a record with a null op, so both cases give
  // null.
  return record == nullptr ? nullptr : record->op;
}

// Counts distinct ids that have a node, not records and not nodes: two nodes with the same id
// count once.
size_t OpIndex::size() const { return owner_->store_.op_count; }

}  // namespace relations_detail

// The caller keeps ownership, so the graph must outlive these tables and its operators must not be
// moved or reallocated.
Relations::Relations(const ir::InternalGraph& graph) : Relations(graph.operators) {}

// Every node's own id gets its record before any node's uses, so a read of
// an id produced later finds the producer's record.
Relations::Relations(const std::vector<ir::InternalOperator>& nodes) {
  store_.numbers.reserve(nodes.size());
  store_.records.reserve(nodes.size());
  order.reserve(nodes.size());
  // Remembers the record number of each node so that the second pass needs no further lookup by
  // id.
  std::vector<uint32_t> numbers;
  numbers.reserve(nodes.size());
  for (const auto& node : nodes) numbers.push_back(RegisterProducer(node));
  for (size_t i = 0; i < nodes.size(); ++i) RegisterUses(nodes[i], numbers[i]);
}

// The nodes and their ids stay where they are when the graph moves into
// shared storage.
Relations::Relations(ir::InternalGraph&& graph)
    : Relations(static_cast<const ir::InternalGraph&>(graph)) {
  // Shared ownership lets copies of this object keep the same graph alive, and with it the nodes
  // their records point to.
  store_.owned = std::make_shared<const ir::InternalGraph>(std::move(graph));
}

// Copies just the records and the order. The table members find their data through an owner
// pointer, so assigning them too would make them read the other object's records.
Relations& Relations::operator=(const Relations& other) {
  store_ = other.store_;
  order = other.order;
  return *this;
}

// Leaves the table members alone for the same reason as copy assignment.
Relations& Relations::operator=(Relations&& other) noexcept {
  store_ = std::move(other.store_);
  order = std::move(other.order);
  return *this;
}

// A rebuild adds the producer entries of every node before any node's uses,
// but a use only appends to lists and a producer entry only marks the
// tables that list its id, so both orders build the same tables.
void Relations::Append(const ir::InternalOperator& node) { RegisterUses(node, RegisterProducer(node)); }

const IdRecord* Relations::Find(std::string_view id) const {
  // A miss adds nothing, unlike Number. The returned pointer is good only until a new record is
  // added.
  const auto it = store_.numbers.find(id);
  return it == store_.numbers.end() ? nullptr : &store_.records[it->second];
}

uint32_t Relations::Number(std::string_view id) {
  // The new number is the record count before the insertion, so it equals the position of the
  // record appended next: with three records, a new id gets 3. A known id keeps its number.
  const auto [it, made] = store_.numbers.try_emplace(id, static_cast<uint32_t>(store_.records.size()));
  if (made) store_.records.emplace_back().id = id;
  return it->second;
}

// The tables a node lists its own id in: the last node of an id is its op.
uint32_t Relations::RegisterProducer(const ir::InternalOperator& node) {
  const std::string& id = node.Visit(GetTensor{}).id;
  const uint32_t number = Number(id);
  IdRecord& record = store_.records[number];
  // Set even when the node turns out to read nothing and to have no readers, so that a lookup
  // yields an empty list instead of an exception.
  record.listed |= relations_detail::kInputs | relations_detail::kConsumers | relations_detail::kRoles |
                   relations_detail::kQtzAttrs;
  // Must come before the assignment below, as a null op is what shows that the id had no node yet.
  if (record.op == nullptr) ++store_.op_count;
  record.op = &node;
  // Gets an entry for each node, so a repeated id appears repeatedly here while op_count rises
  // once.
  order.push_back(id);
  return number;
}

void Relations::RegisterUses(const ir::InternalOperator& node, uint32_t self) {
  Registrar registrar{*this, self};
  node.Visit(registrar);
}

// Leaves out ids that are merely read or named as attributes. The order is that of string
// comparison, so "10" comes before "9".
std::vector<std::string> Relations::SortedOpIds() const {
  std::vector<std::string> ids;
  ids.reserve(ops.size());
  for (const IdRecord& record : store_.records) {
    if (record.op != nullptr) ids.emplace_back(record.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Relations::ConsumersOf(const ir::InternalOperator& node) const {
  if (node.empty()) throw std::runtime_error("Tried to get the consumers of an empty variant");
  // Returned before the lookup, so an output node has no consumers whether or not it was
  // registered.
  if (node.is<ir::OutputNode>()) return {};
  // Throws std::out_of_range if the node's id is not listed. The result is a copy and may name a
  // reader several times.
  return consumers.at(node.Visit(GetTensor{}).id);
}

// Operators with one operand and no quantization attributes all register a single read in the role
// "Input".
void Relations::Registrar::operator()(const ir::ReLU& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::Clip& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::Cast& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::Pad& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::MaxPool2d& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::AvgPooling2d& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::UpsamplingFp& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::MinMaxObserver& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::MovingAvgObserver& op) {
  Unary(op.input);
}
void Relations::Registrar::operator()(const ir::HistogramObserver& op) {
  Unary(op.input);
}
void Relations::Registrar::operator()(const ir::LeakyReLUFp& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::SiLUFp& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::HSwishFp& op) { Unary(op.input); }
void Relations::Registrar::operator()(const ir::HardTanh& op) { Unary(op.input); }

// Registration order fixes the order of the node's input list: lhs first, then rhs.
void Relations::Registrar::operator()(const ir::AddOp& op) {
  Register(op.lhs.id, "lhs");
  Register(op.rhs.id, "rhs");
}

void Relations::Registrar::operator()(const ir::Quantize& op) {
  Register(op.input.id, "Input");
  Attr(op.scale);
  Attr(op.zero_point);
  // The pair goes to the output, the tensor that holds quantized values; Dequantize gives it to
  // its input instead.
  QtzAttr(op.output.id, op.scale.id, op.zero_point.id);
}

void Relations::Registrar::operator()(const ir::Dequantize& op) {
  Register(op.input.id, "Input");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
}

void Relations::Registrar::operator()(const ir::Conv2d& op) {
  Register(op.input.id, "Input");
  Register(op.weights.id, "Weights");
}

void Relations::Registrar::operator()(const ir::TransConv2d& op) {
  Register(op.input.id, "Input");
  Register(op.weights.id, "Weights");
}

template <typename QConv>
void Relations::Registrar::QuantizedConv(const QConv& op) {
  // Operands come first and attributes after them, so the input list starts with the data and the
  // weights, followed by four attribute ids.
  Register(op.input.id, "Input");
  Register(op.weights.id, "Weights");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  Attr(op.weight_scale);
  Attr(op.weight_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  QtzAttr(op.weights.id, op.weight_scale.id, op.weight_zero_point.id);
}

void Relations::Registrar::operator()(const ir::QuantizedConv2d& op) { QuantizedConv(op); }
void Relations::Registrar::operator()(const ir::QuantizedTransConv2d& op) { QuantizedConv(op); }

template <typename QBinary>
void Relations::Registrar::QuantizedBinary(const QBinary& op) {
  // Yields eight inputs, two operands and six attributes, and one pair each for lhs, rhs and
  // output.
  Register(op.lhs.id, "lhs");
  Register(op.rhs.id, "rhs");
  Attr(op.lhs_scale);
  Attr(op.lhs_zero_point);
  Attr(op.rhs_scale);
  Attr(op.rhs_zero_point);
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  QtzAttr(op.lhs.id, op.lhs_scale.id, op.lhs_zero_point.id);
  QtzAttr(op.rhs.id, op.rhs_scale.id, op.rhs_zero_point.id);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::Registrar::operator()(const ir::QuantizedAdd& op) { QuantizedBinary(op); }
// Registered exactly as QuantizedAdd: the two records hold the same members.
void Relations::Registrar::operator()(const ir::QuantizedMul& op) { QuantizedBinary(op); }

void Relations::Registrar::operator()(const ir::Requantize& op) {
  Register(op.input.id, "Input");
  // Output attributes are registered before input attributes, so position 1 of the input list is
  // the output scale, not the input scale.
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
}

void Relations::Registrar::operator()(const ir::BiasAdd& op) {
  Register(op.data.id, "Data");
  Register(op.bias.id, "Bias");
}

void Relations::Registrar::operator()(const ir::ActRegular& op) {
  Register(op.input.id, "Input");
  Register(op.bias.id, "Bias");
  // After the input and the bias, the output attributes again come first, which puts the output
  // scale at position 2.
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::Registrar::operator()(const ir::ActResidual& op) {
  Register(op.input0.id, "Input0");
  Register(op.input1.id, "Input1");
  Register(op.bias0.id, "Bias0");
  // Here the attributes follow the operand order, with the output last, in contrast to ActRegular.
  // The bias gets a role but no pair.
  Attr(op.input0_scale);
  Attr(op.input0_zero_point);
  Attr(op.input1_scale);
  Attr(op.input1_zero_point);
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  QtzAttr(op.input0.id, op.input0_scale.id, op.input0_zero_point.id);
  QtzAttr(op.input1.id, op.input1_scale.id, op.input1_zero_point.id);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::Registrar::operator()(const ir::Upsampling& op) {
  Register(op.input.id, "Input");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
}

void Relations::Registrar::operator()(const ir::OutputNode& op) {
  // Goes through Core directly, so the outputs gain a consumer but no role for it.
  for (const auto& t : op.outputs) Core(t.id);
}

template <typename Act>
void Relations::Registrar::QuantizedUnary(const Act& op) {
  Register(op.input.id, "Input");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::Registrar::operator()(const ir::LeakyReLU& op) { QuantizedUnary(op); }
void Relations::Registrar::operator()(const ir::HSwish& op) { QuantizedUnary(op); }

void Relations::Registrar::operator()(const ir::SiLU& op) {
  Register(op.input.id, "Input");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  // Listed as inputs without a matching pair, since the sigmoid result has no tensor id to attach
  // one to.
  Attr(op.sigmoid_scale);
  Attr(op.sigmoid_zero_point);
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

void Relations::Registrar::operator()(const ir::Fc& op) {
  Register(op.input.id, "Input");
  Register(op.weights.id, "Weights");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  Attr(op.weight_scale);
  Attr(op.weight_zero_point);
  // Registered after the input and weight attributes, so the bias sits at position 6 of the input
  // list, behind two operands and four attributes.
  Register(op.bias.id, "Bias");
  Attr(op.output_scale);
  Attr(op.output_zero_point);
  QtzAttr(op.input.id, op.input_scale.id, op.input_zero_point.id);
  QtzAttr(op.weights.id, op.weight_scale.id, op.weight_zero_point.id);
  QtzAttr(op.output.id, op.output_scale.id, op.output_zero_point.id);
}

// Mean records its attributes but no pairs.
void Relations::Registrar::operator()(const ir::Mean& op) {
  Register(op.input.id, "Input");
  Attr(op.input_scale);
  Attr(op.input_zero_point);
  Attr(op.output_scale);
  Attr(op.output_zero_point);
}

void Relations::Registrar::operator()(const ir::Concatenate& op) {
  for (size_t i = 0; i < op.inputs.size(); ++i) {
    // The index is part of the role. Inputs a, b, a give a the role "Input_0" and b "Input_1"; the
    // second read of a stays in the input list but does not change its role.
    Register(op.inputs[i].id, "Input_" + std::to_string(i));
  }
}

}  // namespace ruvo::compile
