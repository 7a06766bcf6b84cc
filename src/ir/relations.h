#pragma once
// Producer/consumer index of one internal graph, built once: a pass that
// changes the graph builds a new index. Only a graph that grows at its end,
// node by node, extends its index instead. Every pass builds one over the
// whole graph, so it hashes each id once, to one record that every table
// reads. No hash order reaches a result: tables are walked in the order the
// index met their ids, and `SortedOpIds` sorts. The index refers to the
// graph's nodes and their ids instead of copying them: the graph it is built
// over must outlive it unchanged, unless it is handed over as a temporary.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "ir/graph.h"

namespace ruvo::compile {

// Op id of the graph's output node.
inline constexpr const char* kGraphOutputs = "GraphOutputs";

class Relations;

namespace relations_detail {

// Everything the index knows of one id.
struct IdRecord {
  std::string_view id;  // a tensor id of a graph node, or kGraphOutputs
  const ir::InternalOperator* op = nullptr;  // the last node with this id
  std::vector<std::string> inputs;
  std::vector<std::string> consumers;
  std::map<std::string, std::string> roles;
  std::vector<std::pair<std::string, std::string>> qtz_attrs;
  uint8_t listed = 0;  // one bit per table that lists the id
};

enum TableBit : uint8_t {
  kInputs = 1,
  kConsumers = 2,
  kRoles = 4,
  kQtzAttrs = 8,
  kQtzAttrIds = 16,
};

// One table of the index, read like the hashed map it stands for: it lists
// some of the index's ids, each with its value.
class TableBase {
 public:
  size_t count(std::string_view id) const { return Find(id) != nullptr; }

 protected:
  TableBase(const Relations* owner, TableBit bit) : owner_(owner), bit_(bit) {}
  const IdRecord* Find(std::string_view id) const;
  // Throws std::out_of_range, as the map's own lookup would.
  const IdRecord& At(std::string_view id) const;
  const std::vector<IdRecord>& Records() const;
  bool Lists(const IdRecord& record) const { return (record.listed & bit_) != 0; }
  // Whether both list the same ids, and same(ours, theirs) holds for each.
  template <typename Same>
  bool Equal(const TableBase& other, Same&& same) const {
    size_t ours = 0, theirs = 0;
    for (const IdRecord& record : Records()) {
      if (!Lists(record)) continue;
      ++ours;
      const IdRecord* match = other.Find(record.id);
      if (match == nullptr || !same(record, *match)) return false;
    }
    for (const IdRecord& record : other.Records()) theirs += other.Lists(record);
    return ours == theirs;
  }

 private:
  const Relations* owner_;
  TableBit bit_;
};

template <typename Value>
class Table : public TableBase {
 public:
  Table(const Relations* owner, TableBit bit, Value IdRecord::*member)
      : TableBase(owner, bit), member_(member) {}
  const Value& at(std::string_view id) const { return At(id).*member_; }
  // Null when the table does not list `id`.
  const Value* find(std::string_view id) const {
    const IdRecord* record = Find(id);
    return record == nullptr ? nullptr : &(record->*member_);
  }
  // Every listed id with its value, in the order the index first met them.
  template <typename F>
  void ForEach(F&& f) const {
    for (const IdRecord& record : Records()) {
      if (Lists(record)) f(record.id, record.*member_);
    }
  }
  // Equal when both list the same ids with equal values.
  bool operator==(const Table& other) const {
    return Equal(other, [&](const IdRecord& ours, const IdRecord& theirs) {
      return ours.*member_ == theirs.*other.member_;
    });
  }

 private:
  Value IdRecord::*member_;
};

// The table of ids only, with no value.
class IdSet : public TableBase {
 public:
  IdSet(const Relations* owner, TableBit bit) : TableBase(owner, bit) {}
  bool operator==(const IdSet& other) const {
    return Equal(other, [](const IdRecord&, const IdRecord&) { return true; });
  }
};

// Each op id's node, the last of the graph's nodes with that id.
class OpIndex {
 public:
  explicit OpIndex(const Relations* owner) : owner_(owner) {}
  // Throws std::out_of_range when no node has `id`.
  const ir::InternalOperator& at(std::string_view id) const;
  // Null when no node has `id`.
  const ir::InternalOperator* find(std::string_view id) const;
  size_t count(std::string_view id) const { return find(id) != nullptr; }
  size_t size() const;

 private:
  const Relations* owner_;
};

}  // namespace relations_detail

using OpIndex = relations_detail::OpIndex;

class Relations {
 public:
  // Throws std::runtime_error on an empty node.
  explicit Relations(const ir::InternalGraph& graph);
  explicit Relations(const std::vector<ir::InternalOperator>& nodes);
  explicit Relations(std::vector<ir::InternalOperator>&&) = delete;
  // Keeps the graph for as long as the index or a copy of it lives.
  explicit Relations(ir::InternalGraph&& graph);
  Relations() = default;
  // The tables below read the index they belong to, so copies and moves
  // take the index's store and leave the tables their own.
  Relations(const Relations& other) : store_(other.store_), order(other.order) {}
  Relations(Relations&& other) noexcept
      : store_(std::move(other.store_)), order(std::move(other.order)) {}
  Relations& operator=(const Relations& other);
  Relations& operator=(Relations&& other) noexcept;
  ~Relations() = default;

  // Indexes `node` as if the index were rebuilt over the graph with `node`
  // appended; `node` must outlive the index. Throws std::runtime_error on an
  // empty node, after which the index must be rebuilt.
  void Append(const ir::InternalOperator& node);

 private:
  friend class relations_detail::TableBase;
  friend class relations_detail::OpIndex;
  struct Registrar;  // a node's uses

  // One record per id, in the order the index first met them: passes walk
  // the graph in order, so the records they read lie close together.
  struct Store {
    std::unordered_map<std::string_view, uint32_t> numbers;
    std::vector<relations_detail::IdRecord> records;
    size_t op_count = 0;
    std::shared_ptr<const ir::InternalGraph> owned;
  };
  Store store_;

 public:
  // The ids of every node, graph outputs included, in graph order.
  std::vector<std::string> order;
  // Op id -> the ids it reads, in the order of its record's fields.
  relations_detail::Table<std::vector<std::string>> inputs{this, relations_detail::kInputs,
                                                           &relations_detail::IdRecord::inputs};
  // Tensor id -> the op ids reading it, once per read.
  relations_detail::Table<std::vector<std::string>> consumers{
      this, relations_detail::kConsumers, &relations_detail::IdRecord::consumers};
  // Tensor id -> reader op id -> the reader's first role for it; the
  // quantisation attributes have no role.
  relations_detail::Table<std::map<std::string, std::string>> roles{
      this, relations_detail::kRoles, &relations_detail::IdRecord::roles};
  // Tensor id -> its (scale, zero point) ids, once per quantised use.
  relations_detail::Table<std::vector<std::pair<std::string, std::string>>> qtz_attrs{
      this, relations_detail::kQtzAttrs, &relations_detail::IdRecord::qtz_attrs};
  // The ids read as quantisation attributes.
  relations_detail::IdSet qtz_attr_ids{this, relations_detail::kQtzAttrIds};
  OpIndex ops{this};

  // The ids of `ops`, each once, in ascending order.
  std::vector<std::string> SortedOpIds() const;

  // Op ids reading the node's output; empty for the output node.
  // Throws std::runtime_error on an empty node, std::out_of_range when unknown.
  std::vector<std::string> ConsumersOf(const ir::InternalOperator& node) const;

 private:
  const relations_detail::IdRecord* Find(std::string_view id) const;
  // The number of `id`'s record, made if the index has none.
  uint32_t Number(std::string_view id);
  // The number of the node's own record.
  uint32_t RegisterProducer(const ir::InternalOperator& node);
  void RegisterUses(const ir::InternalOperator& node, uint32_t self);
};

// Visitor returning a node's output tensor, which lives as long as the node;
// the output node gives an empty tensor named "GraphOutputs". Throws
// std::runtime_error on an empty node.
struct GetTensor {
  const ir::Tensor& operator()(const nop::EmptyVariant&) const {
    throw std::runtime_error("Called operator() on an Empty Variant.");
  }
  const ir::Tensor& operator()(const ir::OutputNode&) const {
    static const ir::Tensor outputs{{}, {}, kGraphOutputs};
    return outputs;
  }
  template <typename Op>
  const ir::Tensor& operator()(const Op& op) const {
    return op.output;
  }
};

// The first value of the constant producing `t` (a scalar scale or zero point).
// Throws std::invalid_argument when the producer is another kind or the
// constant is empty, std::out_of_range when no node produces `t`.
template <typename MT>
auto GetConstantValue(const Relations& rel, const ir::Tensor& t) {
  if (!rel.ops.at(t.id).is<MT>()) {
    throw std::invalid_argument("Check failed: rel.ops.at(t.id).is<MT>() Tensor " + t.id +
                                " is not produced by a constant of the expected kind");
  }
  const auto& data = rel.ops.at(t.id).get<MT>()->data;
  if (data.empty()) throw std::invalid_argument("Constant tensor has no values: " + t.id);
  return data[0];
}

}  // namespace ruvo::compile
