/*
 * Folds constant subgraphs by repeated sweeps over each function. A sweep runs the constants and
 * the nodes fed by constants alone through an interpreter and returns the replacement nodes plus
 * the tensors those nodes read. ExecuteConstants then rebuilds the operator list, swapping in
 * replacements and dropping constants whose read count has reached zero. The counts are taken once
 * per function and carried across sweeps, whereas relations and interpreter are built anew for
 * each one. The operator list must hold producers before their readers.
 */
#include "virtual/passes/pass_fold_constants.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "ir/relations.h"

namespace ruvo::compile {
namespace {

template <typename T>
std::vector<T> ValuesAt(const void* data, const ir::Tensor& t) {
  // The check precedes the cast, which would turn a negative size into a huge unsigned length.
  if (t.shape.size < 0) throw std::logic_error("Negative constant size: " + t.id);
  std::vector<T> values(static_cast<size_t>(t.shape.size));
  // The values are copied because the interpreter that computed them is gone once FoldOnce
  // returns. `data` must hold at least shape.size elements of T.
  std::memcpy(values.data(), data, values.size() * sizeof(T));
  return values;
}

// How often each tensor is read, from the graph the pass received. Sweeps
// only count down, at most once per tensor and sweep.
std::map<std::string, int64_t> ReadCounts(const Relations& rel) {
  std::map<std::string, int64_t> counts;
  // Tensors without readers get an explicit zero, so a later lookup by id finds an entry for each
  // node.
  for (const auto& id : rel.order) counts.try_emplace(id, 0);
  rel.inputs.ForEach([&](std::string_view, const std::vector<std::string>& inputs) {
    for (const auto& in : inputs) ++counts[in];
  });
  return counts;
}

struct Sweep {
  std::map<std::string, ir::InternalOperator> replacements;  // folded id -> its constant
  // A set, so a constant shared by several nodes folded in one sweep is listed once.
  std::set<std::string> read;                                 // inputs of the folded nodes
};

Sweep FoldOnce(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  // The interpreter binds the nodes of `graph` in place; both live for this sweep only.
  execute::interpreter::QtzInterpreter interpreter;
  Sweep sweep;
  for (const auto& node : graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
    const ir::Tensor& output = node.Visit(GetTensor{});
    const auto& inputs = rel.inputs.at(output.id);
    // Holds for an empty input list too, which is how constants get past this test and are loaded.
    // In a chain a -> b, b does not fold in the same sweep as a, because `rel` still shows a as an
    // ordinary operator; b follows in the next sweep.
    const bool foldable = std::all_of(inputs.begin(), inputs.end(), [&rel](const auto& in) {
      return OpIsConstant(rel.ops.at(in));
    });
    if (!foldable) continue;
    // Constants run only to load their values for the nodes after them.
    const void* result = interpreter.RunOnOperator(node);
    if (OpIsConstant(node)) continue;
    sweep.replacements.emplace(output.id, WrapAsConstant(result, output));
    sweep.read.insert(inputs.begin(), inputs.end());
  }
  return sweep;
}

}  // namespace

ir::InternalOperator WrapAsConstant(const void* data, const ir::Tensor& t) {
  switch (t.type) {
    case ir::DataType::Int8:
      return ir::InternalOperator{ir::Int8VecConstant{ValuesAt<int8_t>(data, t), t}};
    case ir::DataType::Int32:
      return ir::InternalOperator{ir::Int32VecConstant{ValuesAt<int32_t>(data, t), t}};
    default:
      throw std::logic_error("Not supported constant type");
  }
}

ir::InternalModule ExecuteConstants(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    ir::InternalGraph working = graph;
    std::map<std::string, int64_t> read_counts = ReadCounts(Relations(working));
    for (;;) {
      const Sweep sweep = FoldOnce(working);
      ir::InternalGraph rebuilt;
      rebuilt.operators.reserve(working.operators.size());
      for (auto& node : working.operators) {
        // The id is copied out first because the node may be moved from further down.
        const std::string id = node.Visit(GetTensor{}).id;
        // The count drops only for tensors read by nodes folded in this sweep. A constant with one
        // reader goes from 1 to 0 and is left out; one that still has reads outstanding is kept
        // for them.
        if (sweep.read.count(id) != 0 && --read_counts.at(id) == 0) continue;
        const auto replacement = sweep.replacements.find(id);
        rebuilt.operators.push_back(replacement == sweep.replacements.end()
                                        ? std::move(node)
                                        : replacement->second);
      }
      working = std::move(rebuilt);
      // Tested after the rebuild, which is harmless in the last sweep: with nothing folded,
      // nothing was read, and the nodes are moved across unchanged.
      if (sweep.replacements.empty()) break;
    }
    result.AddFunction(name).operators = std::move(working.operators);
  }
  return result;
}

}  // namespace ruvo::compile
