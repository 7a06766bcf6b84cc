#pragma once
// A float interpreter around one node whose operands are constants, read
// back in NCHW order after a run.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/op_binders.h"
#include "support/interpreter_graphs.h"

namespace ruvo::test {

class OneNodeGraph {
 public:
  OneNodeGraph() { graph_.operators.emplace_back(ir::Var{MakeTensor("unused", {1, 1, 1, 1})}); }

  template <typename T>
  ir::Tensor Constant(const std::string& id, std::vector<int32_t> dims, std::vector<T> values,
                      ir::DataType type = ir::DataType::Float32) {
    const ir::Tensor t = MakeTensor(id, std::move(dims), type);
    if constexpr (std::is_same_v<T, float>) {
      graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    } else {
      graph_.operators.emplace_back(ir::Int32VecConstant{std::move(values), t});
    }
    return t;
  }

  // Adds the node and runs the graph once; returns the node's array.
  template <typename T = float, typename Op>
  std::vector<T> Run(const Op& op) {
    graph_.operators.emplace_back(op);
    graph_.operators.emplace_back(ir::OutputNode{{op.output}});
    auto interpreter = std::make_unique<execute::interpreter::F32Interpreter>(graph_, "f");
    interpreter->BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
    float unused = 0.0f;
    std::vector<T> nhwc(static_cast<size_t>(op.output.shape.size));
    interpreter->Run({&unused, nhwc.data()});
    const auto view = interpreter->GetInterpreterBuffer(op.output.id);
    const T* data = static_cast<const T*>(view->data);
    return std::vector<T>(data, data + view->size);
  }

 private:
  ir::InternalGraph graph_;
};

}  // namespace ruvo::test
