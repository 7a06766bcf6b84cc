#pragma once
// Graphs and modules in their external (host, graph file) and internal
// (passes, interpreter, compiler) forms.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/operator_union.h"

namespace ruvo::ir {

using QuantizationMap = std::map<std::string, std::vector<QuantizationParameter>>;

struct Graph {
  std::vector<Operator> operators;
  QuantizationMap qparams;
  int32_t id_counter = 0;  // not stored
};

struct Module {
  std::map<std::string, Graph> functions;
};

struct InternalGraph {
  std::vector<InternalOperator> operators;
  QuantizationMap qparams;
  int32_t id_counter = 0;  // not stored; 0 again after a read

  // Appends a constant node whose output id is `name` followed by the next
  // counter value; ids already in the graph are skipped, so a graph read back
  // from storage never hands out an id twice. Returns the output tensor.
  template <typename T, typename Values>
  Tensor Add(const std::string& name, DataType type, const Shape& shape, Values&& values) {
    Tensor result{type, shape, FreshId(name)};
    operators.emplace_back(T{std::vector(std::forward<Values>(values)), result});
    return result;
  }

  // A one-dimensional Int32 constant named "Int32VecConstant" + counter.
  Tensor AddInt32Vec(const std::vector<int32_t>& values);

  // Output ids of the Var nodes, in node order: the model inputs.
  std::vector<std::string> GetInputs() const;

 private:
  std::string FreshId(const std::string& name);
};

struct InternalModule {
  std::map<std::string, InternalGraph> functions;

  // Inserts an empty graph; throws std::logic_error when the name exists.
  InternalGraph& AddFunction(const std::string& name);
};

}  // namespace ruvo::ir
