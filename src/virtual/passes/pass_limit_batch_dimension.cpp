/*
 * Shrinks the batch dimension of tensors by a common factor, in two overloads that check the
 * factor first and return the input as it is for factor 1. The module overload passes the output
 * and the inputs of a copied node through one lambda, which skips constants and refuses a batch
 * that does not divide evenly. The graph overload edits just the Var and OutputNode tensors.
 */
#include "virtual/passes/pass_limit_batch_dimension.h"

#include "ir/internal_check.h"
#include "ir/ir_check.h"
#include "ir/relations.h"
#include "virtual/rewrite/constant_node.h"
#include "virtual/rewrite/output_tensor.h"
#include "virtual/rewrite/tensor_input_visitor.h"

namespace ruvo::compile {
namespace {

void CheckFactor(int64_t batch_factor) {
  if (batch_factor <= 0) {
    RUVO_REFUSE("Check failed: batch_factor > 0 (" << batch_factor
                << " vs. 0) Invalid value for batch_factor. Expected >0.");
  }
}

int32_t& BatchOf(ir::Tensor& t) {
  RUVO_CHECK(!t.shape.shape.empty()) << "Tensor " << t.id << " has no batch dimension to divide";
  return t.shape.shape[0];
}

void DivideBatch(ir::Tensor& t, int64_t batch_factor) {
  int32_t& batch = BatchOf(t);
  // Element count and batch must shrink together to stay consistent: {8, 3, 2, 2} with size 96 and
  // factor 4 becomes {2, 3, 2, 2} with size 24.
  batch = static_cast<int32_t>(batch / batch_factor);
  t.shape.size = static_cast<int32_t>(t.shape.size / batch_factor);
}

}  // namespace

ir::InternalModule PassLimitBatchDimension(const ir::InternalModule& mod, int64_t batch_factor) {
  CheckFactor(batch_factor);
  if (batch_factor == 1) return mod;
  CheckSingleFunction(mod);
  const auto& [name, graph] = *mod.functions.begin();
  // Built from the undivided graph and used by id alone, to tell constants from other tensors.
  const Relations rel(graph);

  const auto limit = [&rel, batch_factor](ir::Tensor& t) {
    // The leading dimension of a constant such as a weight is not a batch, so it must stay whole.
    if (OpIsConstant(rel.ops.at(t.id))) return;
    const int64_t batch = BatchOf(t);
    // Checked before dividing, because integer division would silently turn a batch of 6 with
    // factor 4 into 1.
    if (batch % batch_factor != 0) {
      RUVO_REFUSE("Check failed: batch % batch_factor == 0 (" << batch % batch_factor << " vs. 0) Number of batches "
                  << batch << " is not a multiple of batch_factor " << batch_factor);
    }
    DivideBatch(t, batch_factor);
  };
  const TensorInputDataVisitor inputs(limit);

  ir::InternalModule result;
  auto& limited = result.AddFunction(name);
  for (const auto& node : graph.operators) {
    ir::InternalOperator copy = node;
    // Producer and consumers hold separate copies of a tensor, so the output is divided here and
    // the inputs by the visitor below. Leaving one out would make the two ends of an edge disagree
    // on the shape.
    if (ir::Tensor* output = OutputTensorOf(copy)) limit(*output);
    copy.Visit(inputs);
    limited.operators.push_back(std::move(copy));
  }
  return result;
}

ir::Graph PassLimitBatchDimension(const ir::Graph& graph, int64_t batch_factor) {
  CheckFactor(batch_factor);
  if (batch_factor == 1) return graph;
  ir::Graph result;
  result.operators.reserve(graph.operators.size());
  for (const auto& node : graph.operators) {
    ir::Operator copy = node;
    if (auto* var = copy.get<ir::Var>()) DivideBatch(var->output, batch_factor);
    if (auto* out = copy.get<ir::OutputNode>()) {
      // An OutputNode carries a list of tensors, so each of them is divided.
      for (auto& t : out->outputs) DivideBatch(t, batch_factor);
    }
    result.operators.push_back(std::move(copy));
  }
  return result;
}

}  // namespace ruvo::compile
