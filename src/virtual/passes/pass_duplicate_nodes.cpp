#include "virtual/passes/pass_duplicate_nodes.h"

#include <map>
#include <string>

#include "ir/internal_check.h"
#include "ir/relations.h"
#include "virtual/rewrite/output_tensor.h"

namespace ruvo::compile {
namespace {

// Next copy number per shared tensor id, for one function.
using CopyCounter = std::map<std::string, int32_t>;

// State one function's duplicators share: the input graph's index (built
// before any copy, so every original consumer counts), the copy numbers and
// the graph under construction.
struct DuplicationContext {
  const Relations rel;
  CopyCounter counter;
  ir::InternalGraph& out;
};

template <typename Producer>
class NodeDuplicator {
 public:
  explicit NodeDuplicator(DuplicationContext& ctx) : ctx_(ctx) {}

  // Points `t` at a fresh copy of its producer when that is a Producer that
  // two or more nodes read.
  void RunDuplication(ir::Tensor& t) const {
    if (!CheckForDuplication(t.id)) return;
    const ir::InternalOperator producer = ctx_.rel.ops.at(t.id);
    const int32_t n = ctx_.counter[t.id]++;
    t.id += "_dup" + std::to_string(n);
    MakeDuplicatedNode(producer, t);
  }

 private:
  bool CheckForDuplication(const std::string& id) const {
    if (!ctx_.rel.ops.at(id).is<Producer>()) return false;
    return ctx_.rel.consumers.at(id).size() >= 2;
  }

  // The copy keeps the producer's inputs and values; its output is the
  // consumer's renamed tensor.
  void MakeDuplicatedNode(const ir::InternalOperator& op, const ir::Tensor& output) const {
    RUVO_CHECK(op.is<Producer>());
    ir::InternalOperator copy = op;
    *OutputTensorOf(copy) = output;
    ctx_.out.operators.push_back(std::move(copy));
  }

  DuplicationContext& ctx_;
};

void DuplicateQuantized(ir::InternalOperator& node, DuplicationContext& ctx) {
  const NodeDuplicator<ir::Pad> pad(ctx);
  const NodeDuplicator<ir::Int32VecConstant> bias(ctx);
  if (auto* conv = node.get<ir::QuantizedConv2d>()) pad.RunDuplication(conv->input);
  if (auto* pool = node.get<ir::MaxPool2d>()) pad.RunDuplication(pool->input);
  if (auto* add = node.get<ir::BiasAdd>()) bias.RunDuplication(add->bias);
}

void DuplicateFloat(ir::InternalOperator& node, DuplicationContext& ctx) {
  const NodeDuplicator<ir::FloatVecConstant> constant(ctx);
  if (auto* conv = node.get<ir::Conv2d>()) constant.RunDuplication(conv->weights);
  if (auto* add = node.get<ir::BiasAdd>()) constant.RunDuplication(add->bias);
}

template <typename Duplicate>
ir::InternalModule DuplicateNodes(const ir::InternalModule& mod, Duplicate duplicate) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    DuplicationContext ctx{Relations(graph), {}, result.AddFunction(name)};
    ctx.out.operators.reserve(graph.operators.size());
    for (const auto& node : graph.operators) {
      ir::InternalOperator copy = node;
      duplicate(copy, ctx);
      ctx.out.operators.push_back(std::move(copy));
    }
  }
  return result;
}

}  // namespace

ir::InternalModule PassDuplicateNodes(const ir::InternalModule& mod) {
  return DuplicateNodes(mod, DuplicateQuantized);
}

ir::InternalModule PassDuplicateNodesF32(const ir::InternalModule& mod) {
  return DuplicateNodes(mod, DuplicateFloat);
}

}  // namespace ruvo::compile
