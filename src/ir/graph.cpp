/*
 * Gives new nodes ids that are free within their graph, lists a graph's inputs and adds named
 * functions to a module. New constants get their id from FreshId, which gathers the taken ids anew
 * on each call.
 */
#include "ir/graph.h"

#include <set>
#include <stdexcept>
#include <type_traits>

namespace ruvo::ir {
namespace {

// Output ids of every node; the output node has none of its own.
std::set<std::string> OutputIds(const std::vector<InternalOperator>& operators) {
  std::set<std::string> ids;
  for (const auto& node : operators) {
    node.Visit([&ids](const auto& op) {
      using T = std::decay_t<decltype(op)>;
      // The test must be if constexpr: the insert would not compile for alternatives without an
      // output member.
      if constexpr (!std::is_same_v<T, nop::EmptyVariant> && !std::is_same_v<T, OutputNode>) {
        ids.insert(op.output.id);
      }
    });
  }
  return ids;
}

}  // namespace

std::string InternalGraph::FreshId(const std::string& name) {
  const std::set<std::string> taken = OutputIds(operators);
  std::string id;
  do {
    // With the counter at 0 and "c0" taken, name "c" tries c0, then returns c1 and leaves the
    // counter at 2.
    id = name + std::to_string(id_counter++);
  } while (taken.count(id) != 0);
  return id;
}

Tensor InternalGraph::AddInt32Vec(const std::vector<int32_t>& values) {
  const auto n = static_cast<int32_t>(values.size());
  return Add<Int32VecConstant>("Int32VecConstant", DataType::Int32, Shape{{n}, 1, n}, values);
}

std::vector<std::string> InternalGraph::GetInputs() const {
  std::vector<std::string> inputs;
  for (const auto& node : operators) {
    if (const auto* var = node.get<Var>()) inputs.push_back(var->output.id);
  }
  return inputs;
}

InternalGraph& InternalModule::AddFunction(const std::string& name) {
  auto [it, inserted] = functions.try_emplace(name);
  if (!inserted) throw std::logic_error("Function already exists in this Module: " + name);
  // The reference stays valid as more functions are added, since std::map does not move its
  // elements.
  return it->second;
}

}  // namespace ruvo::ir
